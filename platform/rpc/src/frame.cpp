/*
 * Builds and checks the frames of a call and moves bytes over sockets, carrying on after short
 * transfers and interrupted system calls. ParseHeader works on header bytes already read; the
 * length and flags it yields tell how much body there is and whether it follows on the socket or
 * lies in a passed file. For such a file, ReadWithDescriptor takes the descriptor along with the
 * bytes and BodyMapping makes the body readable in place. The socket helpers keep nothing between
 * calls, while a BodyMapping may hold its mapping from one request to the next.
 */
#include "frame.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace vxl {
namespace rpc {
namespace frame {

void PutU16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would run
  // into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The fields add up to kHeaderSize: 4 + 4 + 1 + 1 + 2 + 4 = 16. ParseHeader reads them at these
// same offsets, so the two must change together.
void AppendHeader(std::vector<uint8_t>* out, Type type, uint32_t call_id, size_t body_length, uint8_t flags) {
  PutU32(out, kMagic);
  PutU32(out, static_cast<uint32_t>(body_length));
  out->push_back(type);
  out->push_back(flags);
  PutU16(out, 0);
  PutU32(out, call_id);
}

// Reads 16 bytes without a size to check against, so the caller must hold a whole header. The
// fields of h are filled before the checks and count only when the result is RPC_S_OK.
RPC_STATUS ParseHeader(const uint8_t* b, size_t max_body, Header* h) {
  if (GetU32(b) != kMagic) return RPC_X_BAD_STUB_DATA;
  h->length = GetU32(b + 4);
  h->type = b[8];
  h->flags = b[9];
  h->call_id = GetU32(b + 12);
  // The flags are compared as a whole value, not bit by bit, so kBodyInMemory together with an
  // unknown bit is refused too.
  if ((h->flags != 0 && !(h->flags == kBodyInMemory && h->type == kRequest)) || GetU16(b + 10) != 0)
    return RPC_X_BAD_STUB_DATA;
  if (h->type != kRequest && h->type != kReply && h->type != kFault) return RPC_X_BAD_STUB_DATA;
  if (h->length > max_body) return RPC_X_BAD_STUB_DATA;
  // Guarantees that the prefix is there; the parameters may be empty, which gives a length of
  // exactly 24.
  if (h->type == kRequest && h->length < kRequestPrefix) return RPC_X_BAD_STUB_DATA;
  if (h->type == kFault && h->length != 4) return RPC_X_BAD_STUB_DATA;
  return RPC_S_OK;
}

// Takes the UUID at 0, then four 16-bit fields at 16, 18, 20 and 22; the parameters start at byte
// 24.
RPC_STATUS ParseRequestPrefix(const uint8_t* body, size_t size, RequestPrefix* p) {
  if (size < kRequestPrefix) return RPC_X_BAD_STUB_DATA;
  std::memcpy(p->uuid.bytes, body, 16);
  p->major = GetU16(body + 16);
  p->minor = GetU16(body + 18);
  p->procnum = GetU16(body + 20);
  if (GetU16(body + 22) != 0) return RPC_X_BAD_STUB_DATA;
  return RPC_S_OK;
}

std::vector<uint8_t> MakeRequest(uint32_t call_id, const Interface& iface, uint16_t procnum,
                                 const std::vector<uint8_t>& params) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + kRequestPrefix + params.size());
  // The body length counts the prefix: 10 bytes of parameters give a length of 34 and a frame of
  // 50 bytes.
  AppendHeader(&out, kRequest, call_id, kRequestPrefix + params.size());
  out.insert(out.end(), iface.uuid.bytes, iface.uuid.bytes + 16);
  PutU16(&out, iface.major);
  PutU16(&out, iface.minor);
  PutU16(&out, procnum);
  PutU16(&out, 0);
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

std::vector<uint8_t> MakeReply(uint32_t call_id, const std::vector<uint8_t>& results) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + results.size());
  AppendHeader(&out, kReply, call_id, results.size());
  out.insert(out.end(), results.begin(), results.end());
  return out;
}

std::vector<uint8_t> MakeFault(uint32_t call_id, RPC_STATUS status) {
  std::vector<uint8_t> out;
  AppendHeader(&out, kFault, call_id, 4);
  PutU32(&out, static_cast<uint32_t>(status));
  return out;
}

// On false, part of the data may already be sent, so the stream can stand in the middle of a frame
// and cannot carry another one.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

size_t WriteAllV(int fd, const iovec* pieces, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].iov_len;
  // Where the next byte comes from: piece `at`, `skip` bytes into it.
  size_t at = 0, skip = 0, sent = 0;
  // At most 16 pieces go into one sendmsg; the list is rebuilt each round from `at` and `skip`, so
  // longer lists take further rounds.
  iovec cur[16];
  while (sent < total) {
    // Steps over pieces that are fully sent. With pieces of 10 and 20 bytes and 15 sent, `skip`
    // falls from 15 to 5 and `at` becomes 1, so the next round starts 5 bytes into the second
    // piece. Empty pieces are passed as well.
    while (at < count && skip >= pieces[at].iov_len) {
      skip -= pieces[at].iov_len;
      ++at;
    }
    size_t n = 0;
    for (size_t i = at; i < count && n < sizeof cur / sizeof cur[0]; ++i) {
      const size_t off = i == at ? skip : 0;
      if (pieces[i].iov_len > off) cur[n++] = {static_cast<uint8_t*>(pieces[i].iov_base) + off, pieces[i].iov_len - off};
    }
    msghdr m{};
    m.msg_iov = cur;
    m.msg_iovlen = n;
    ssize_t k = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      break;
    }
    sent += static_cast<size_t>(k);
    skip += static_cast<size_t>(k);
  }
  return sent;
}

namespace {

// Waits for bytes to read until the deadline (no deadline when timeout_ms < 0): 1 when they may
// be there (an interrupted wait included), -1 at the deadline, 0 on an error.
int WaitReadable(int fd, int timeout_ms, std::chrono::steady_clock::time_point deadline) {
  int wait = -1;
  if (timeout_ms >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The time left is cut to whole milliseconds, so less than one counts as the deadline reached.
    if (left <= 0) return -1;
    wait = static_cast<int>(left);
  }
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, wait);
  // After an interruption the caller tries its read again and, if nothing is there, returns here
  // with only the time that is left.
  if (r < 0) return errno == EINTR ? 1 : 0;
  return r == 0 ? -1 : 1;
}

}  // namespace

// `need` must not exceed `size`: a full buffer would make recv return 0, which reads as the end of
// the stream.
int ReadAtLeast(int fd, uint8_t* data, size_t size, size_t need, int timeout_ms, bool look_first, size_t* got) {
  *got = 0;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  if (look_first) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return -1;
    if (r < 0) return 0;
  }
  while (*got < need) {
    // Asks for all the free room, not just what is needed: with need 16, size 4096 and 40 bytes
    // waiting, *got becomes 40. The extra 24 are gone from the socket, so the caller must use
    // them.
    ssize_t n = ::recv(fd, data + *got, size - *got, MSG_DONTWAIT);
    if (n > 0) {
      *got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    const int ready = WaitReadable(fd, timeout_ms, deadline);
    if (ready <= 0) return ready;
  }
  return 1;
}

int ReadAll(int fd, uint8_t* data, size_t size, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole read, so a peer that sends a byte now and then cannot stretch
  // it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  while (size > 0) {
    // What has arrived is taken at once; the wait comes only when nothing has.
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    const int ready = WaitReadable(fd, timeout_ms, deadline);
    // Bytes taken before a time-out are not reported, so the caller cannot resume the read later.
    if (ready <= 0) return ready;
  }
  return 1;
}

bool WriteWithDescriptor(int fd, const uint8_t* data, size_t size, int passed) {
  // On a stream socket a descriptor has to travel with at least one byte of data.
  if (size == 0) return false;
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<uint8_t*>(data), size};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // Copied with memcpy because CMSG_DATA is not promised to be aligned for an int.
  std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // The rest goes by plain send, so the descriptor is not passed a second time.
  return WriteAll(fd, data + n, size - static_cast<size_t>(n));
}

// *passed can hold an open descriptor even when the result is 0, if the stream ended after it
// came; the caller must close it in that case too.
int ReadWithDescriptor(int fd, uint8_t* data, size_t size, int* passed) {
  *passed = -1;
  while (size > 0) {
    char control[CMSG_SPACE(4 * sizeof(int))];
    iovec iov{data, size};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // Received descriptors are close-on-exec from the start, so a program started by another
    // thread does not inherit them.
    ssize_t n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&m) : nullptr; c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The length without its header gives the number of descriptors: 8 bytes of payload are two
      // 4-byte ints.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int got = -1;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (*passed < 0)
          *passed = got;
        else
          ::close(got);
      }
    }
    if (n <= 0) return 0;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 1;
}

namespace {
// Mappings up to this size are kept for the connection's next request.
constexpr size_t kKeptMapping = size_t(4) << 20;
}  // namespace

const uint8_t* BodyMapping::Map(int passed, size_t length) {
  struct stat st {};
  if (passed < 0 || length == 0 || ::fstat(passed, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < length)
    return nullptr;
  // Without the seal the sender could shrink the file under the mapping.
  const int seals = ::fcntl(passed, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) return nullptr;
  // The kept mapping keeps its file in existence, so the same device and inode numbers mean the
  // same file. It serves again only if it covers the new length.
  if (data_ && dev_ == static_cast<uint64_t>(st.st_dev) && ino_ == static_cast<uint64_t>(st.st_ino) &&
      size_ >= length)
    return static_cast<const uint8_t*>(data_);
  // Comes before the new mapping, so a failed mmap leaves the object empty. Pointers from an
  // earlier Map end here.
  Release();
  const size_t size = static_cast<size_t>(st.st_size);
  // The whole file is mapped, not just `length`, so a longer body in the same file can reuse it:
  // after 100 KiB of a 1 MiB file, 300 KiB needs no new mapping. MAP_SHARED lets a kept mapping
  // show what the caller writes for its next request. The mapping outlasts the closing of the
  // descriptor.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, passed, 0);
  if (p == MAP_FAILED) return nullptr;
  data_ = p;
  size_ = size;
  dev_ = static_cast<uint64_t>(st.st_dev);
  ino_ = static_cast<uint64_t>(st.st_ino);
  return static_cast<const uint8_t*>(data_);
}

void BodyMapping::Done() {
  // A mapping of exactly 4 MiB is still kept. The pointer from Map must not be used after this
  // call, as the mapping may be gone.
  if (size_ > kKeptMapping) Release();
}

// Can be called repeatedly. The device and inode stay behind, but Map looks at data_ first, so
// they match nothing.
void BodyMapping::Release() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int r = ::poll(&p, 1, 0);
  // A poll that fails, by an interruption for example, counts as still open.
  if (r <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    // Data nobody asked for, or the end of the stream: either way the
    // connection is no use for the next call.
    return true;
  }
  return false;
}

bool PeerHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  // POLLERR, POLLHUP and POLLNVAL are reported without being asked for; POLLIN is left out, so
  // waiting replies do not wake the poll.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL));
}

bool PeerUid(int fd, uint32_t* uid) {
  struct ucred cred {};
  // The kernel recorded these credentials when the connection was made; they do not follow a later
  // change of uid in the peer.
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = static_cast<uint32_t>(cred.uid);
  return true;
}

}  // namespace frame
}  // namespace rpc
}  // namespace vxl
