#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "pipe/pipe.h"
#include "win/env_number.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "frame.h"
#include "internal.h"
#include "rpc/rpc.h"
#include "win/endpoints.h"
#include "win/peer_access.h"
#include "win/runtime_root.h"

namespace vxl {
namespace rpc {

struct Binding {
  std::string protseq;
  std::string network_address;
  std::string endpoint;
  std::mutex mu;
  int fd = -1;
  uint32_t next_call = 1;
  unsigned long authn_level = 0;
  unsigned long authn_service = 0;
  // The memory file that carries large request bodies over a Unix socket, kept
  // for the next call (the server is done with it once its reply is in).
  int body_fd = -1;
  size_t body_size = 0;
  // Calls whose requests went out without their caller waiting (PostRaw): their
  // replies come first on the connection and are read and dropped by its next call.
  std::vector<uint32_t> unread;
  // Bytes of replies read ahead: a small reply comes with its header in one read, and
  // replies that came together (a posted call's and the next one's) in one read too.
  uint8_t ahead[4096];
  size_t ahead_at = 0, ahead_n = 0;

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    unread.clear();
    ahead_at = ahead_n = 0;
    // A call that failed may leave the server still reading the memory file.
    DropBodyFile();
  }
  void DropBodyFile() {
    if (body_fd >= 0) ::close(body_fd);
    body_fd = -1;
    body_size = 0;
  }
};

// ---------------------------------------------------------------------------
// Identifiers.

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool Uuid::Parse(const std::string& text, Uuid* out) {
  if (text.size() != 36) return false;
  Uuid u;
  size_t k = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    u.bytes[k++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  *out = u;
  return true;
}

std::string Uuid::ToString() const {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[bytes[i] >> 4];
    s += hex[bytes[i] & 15];
  }
  return s;
}

bool Uuid::operator==(const Uuid& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
bool Uuid::operator<(const Uuid& o) const { return std::memcmp(bytes, o.bytes, 16) < 0; }

Interface::Interface(const char* text, uint16_t maj, uint16_t min) : major(maj), minor(min) {
  if (!Uuid::Parse(text ? text : "", &uuid)) std::abort();  // a fault of the program's own table
}

// ---------------------------------------------------------------------------
// Settings.

namespace {
std::atomic<size_t> g_max_frame{0};

size_t EnvNumber(const char* name, size_t fallback) {
  return static_cast<size_t>(vxl::EnvNumber(name, static_cast<long long>(fallback), 1, std::numeric_limits<long long>::max()));
}
}  // namespace

size_t MaxFrameSize() {
  size_t v = g_max_frame.load();
  if (v) return v;
  return EnvNumber("VXL_RPC_MAX_FRAME", size_t(128) << 20);
}

void SetMaxFrameSize(size_t bytes) { g_max_frame.store(bytes); }

unsigned CallTimeoutMs() {
  size_t v = EnvNumber("VXL_RPC_CALL_TIMEOUT_MS", 600000);
  return static_cast<unsigned>(v > 0x7FFFFFFF ? 0x7FFFFFFF : v);
}

namespace {
thread_local long t_call_timeout_ms = -1;  // -1: no scope
thread_local bool t_timed_out = false;
}  // namespace

CallTimeoutScope::CallTimeoutScope(unsigned milliseconds) : previous_(t_call_timeout_ms) {
  t_call_timeout_ms = static_cast<long>(std::min<unsigned>(milliseconds, 0x7FFFFFFF));
}
CallTimeoutScope::~CallTimeoutScope() { t_call_timeout_ms = previous_; }

unsigned ThreadCallTimeoutMs() {
  return t_call_timeout_ms >= 0 ? static_cast<unsigned>(t_call_timeout_ms) : CallTimeoutMs();
}

bool LastCallTimedOut() { return t_timed_out; }

std::string EndpointMapFolder() { return RootPath("var/run/rpc/epmap"); }

bool PeerUidAllowed(uint32_t uid) { return vxl::UidAllowed(uid); }

// ---------------------------------------------------------------------------
// Protocol sequences and endpoints.

namespace internal {

std::string CanonicalProtseq(const std::string& name) {
  std::string n;
  for (char c : name) n += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (n == "ncalrpc" || n == "lpc") return "ncalrpc";
  if (n == "ncacn_np" || n == "np") return "ncacn_np";
  if (n == "ncacn_ip_tcp" || n == "tcp") return "ncacn_ip_tcp";
  return std::string();
}

bool ParsePort(const std::string& endpoint, uint16_t* port) {
  if (endpoint.empty() || endpoint.size() > 5) return false;
  unsigned v = 0;
  for (char c : endpoint) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

std::string LocalSocketPath(const std::string& protseq, const std::string& endpoint) {
  if (protseq != "ncacn_np") return EndpointSocketPath(EndpointKind::kLocalRpc, endpoint);
  std::string path;  // named pipes: the pipe layer's one rule; empty when the name has no socket
  return PipeSocketPath(endpoint, &path) ? path : std::string();
}

std::string MapFile(const Uuid& uuid, uint16_t major) {
  return EndpointMapFolder() + "/" + uuid.ToString() + "-v" + std::to_string(major);
}

bool EndpointText(const std::string& s) {
  if (s.empty() || s.size() > 200) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c == 0x7F) return false;
  return true;
}

}  // namespace internal

using internal::CanonicalProtseq;

namespace {

bool LocalHost(const std::string& a) {
  return a.empty() || a == "127.0.0.1" || a == "localhost" || a == ".";
}

RPC_STATUS Resolve(Binding* b, const Interface& iface) {
  const std::string file = internal::MapFile(iface.uuid, iface.major);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536 ||
      !PeerUidAllowed(static_cast<uint32_t>(st.st_uid)))
    return EPT_S_NOT_REGISTERED;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string protseq, endpoint;
    unsigned minor = 0;
    if (!(ls >> protseq >> endpoint >> minor)) continue;
    if (protseq != b->protseq || minor < iface.minor || !internal::EndpointText(endpoint)) continue;
    if (b->protseq == "ncacn_ip_tcp") {
      uint16_t port = 0;
      if (!internal::ParsePort(endpoint, &port)) continue;
    }
    b->endpoint = endpoint;
    return RPC_S_OK;
  }
  return EPT_S_NOT_REGISTERED;
}

RPC_STATUS Connect(Binding* b) {
  if (b->protseq == "ncacn_ip_tcp") {
    uint16_t port = 0;
    if (!internal::ParsePort(b->endpoint, &port)) return RPC_S_INVALID_ENDPOINT_FORMAT;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RPC_S_OUT_OF_RESOURCES;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return RPC_S_SERVER_UNAVAILABLE;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    b->fd = fd;
    return RPC_S_OK;
  }
  const std::string path = internal::LocalSocketPath(b->protseq, b->endpoint);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return RPC_S_SERVER_UNAVAILABLE;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_OUT_OF_RESOURCES;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return RPC_S_SERVER_UNAVAILABLE;
  }
  uint32_t uid = 0;
  if (!frame::PeerUid(fd, &uid) || !PeerUidAllowed(uid)) {  // a server of a foreign account
    ::close(fd);
    return RPC_S_ACCESS_DENIED;
  }
  b->fd = fd;
  return RPC_S_OK;
}

void PutLE(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One request frame as pieces to write: its header and prefix (into `head`, which
// holds kHeaderSize + kRequestPrefix bytes), then the coded request with the
// caller's pieces where they belong, from where they lie. The frame's length.
size_t RequestPieces(uint8_t* head, uint32_t call_id, const Interface& iface, uint16_t procnum,
                     const std::vector<uint8_t>& request, const std::vector<OutsidePiece>& pieces,
                     std::vector<iovec>* out) {
  size_t outside = 0;
  for (auto& p : pieces) outside += p.size;
  const size_t body = frame::kRequestPrefix + request.size() + outside;
  PutLE(head, frame::kMagic, 4);
  PutLE(head + 4, static_cast<uint32_t>(body), 4);
  head[8] = frame::kRequest;
  head[9] = 0;
  PutLE(head + 10, 0, 2);
  PutLE(head + 12, call_id, 4);
  std::memcpy(head + 16, iface.uuid.bytes, 16);
  PutLE(head + 32, iface.major, 2);
  PutLE(head + 34, iface.minor, 2);
  PutLE(head + 36, procnum, 2);
  PutLE(head + 38, 0, 2);
  out->push_back({head, frame::kHeaderSize + frame::kRequestPrefix});
  size_t at = 0;
  auto coded = [&](size_t to) {
    if (to > at) out->push_back({const_cast<uint8_t*>(request.data()) + at, to - at});
    at = to;
  };
  for (auto& p : pieces) {
    coded(p.offset);
    if (p.size) out->push_back({const_cast<uint8_t*>(p.data), p.size});
  }
  coded(request.size());
  return frame::kHeaderSize + body;
}

// The request frame on the socket, in one gathered write; false (the connection
// closed) when it could not be written.
bool SendOnSocket(Binding* b, uint32_t call_id, const Interface& iface, uint16_t procnum,
                  const std::vector<uint8_t>& request, const std::vector<OutsidePiece>& pieces = {}) {
  uint8_t head[frame::kHeaderSize + frame::kRequestPrefix];
  std::vector<iovec> parts;
  parts.reserve(2 + 2 * pieces.size());
  const size_t length = RequestPieces(head, call_id, iface, procnum, request, pieces, &parts);
  if (frame::WriteAllV(b->fd, parts.data(), parts.size()) == length) return true;
  b->Close();
  return false;
}

// Memory files larger than this are not kept for the next call.
constexpr size_t kKeptBodyFile = size_t(4) << 20;

// The request's body into the binding's memory file and its header with the file's
// descriptor on the socket: 1 sent, 0 the socket failed, -1 no memory file could be
// made or written (the frame then goes on the socket).
int SendInMemoryFile(Binding* b, uint32_t call_id, const Interface& iface, uint16_t procnum,
                     const std::vector<uint8_t>& request, const std::vector<OutsidePiece>& pieces) {
  size_t outside = 0;
  for (auto& p : pieces) outside += p.size;
  const size_t length = frame::kRequestPrefix + request.size() + outside;
  if (b->body_fd < 0) {
    int fd = ::memfd_create("vxl-rpc-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
      ::close(fd);
      return -1;
    }
    b->body_fd = fd;
    b->body_size = 0;
  }
  if (b->body_size < length) {
    if (::ftruncate(b->body_fd, static_cast<off_t>(length)) != 0) {
      b->DropBodyFile();
      return -1;
    }
    b->body_size = length;
  }
  std::vector<uint8_t> head;
  head.reserve(frame::kHeaderSize + frame::kRequestPrefix);
  frame::AppendHeader(&head, frame::kRequest, call_id, length, frame::kBodyInMemory);
  head.insert(head.end(), iface.uuid.bytes, iface.uuid.bytes + 16);
  frame::PutU16(&head, iface.major);
  frame::PutU16(&head, iface.minor);
  frame::PutU16(&head, procnum);
  frame::PutU16(&head, 0);
  // The prefix, then the coded request with the caller's pieces where they belong.
  std::vector<iovec> parts;
  parts.push_back({head.data() + frame::kHeaderSize, frame::kRequestPrefix});
  size_t at = 0;
  auto coded = [&](size_t to) {
    if (to > at) parts.push_back({const_cast<uint8_t*>(request.data()) + at, to - at});
    at = to;
  };
  for (auto& p : pieces) {
    coded(p.offset);
    if (p.size) parts.push_back({const_cast<uint8_t*>(p.data), p.size});
  }
  coded(request.size());
  size_t written = 0;
  while (written < length) {
    size_t skip = written;
    std::vector<iovec> left;
    for (auto& part : parts) {
      if (skip >= part.iov_len) {
        skip -= part.iov_len;
        continue;
      }
      left.push_back({static_cast<uint8_t*>(part.iov_base) + skip, part.iov_len - skip});
      skip = 0;
      if (left.size() == IOV_MAX) break;
    }
    ssize_t w = ::pwritev(b->body_fd, left.data(), static_cast<int>(left.size()), static_cast<off_t>(written));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      b->DropBodyFile();
      return -1;
    }
    written += static_cast<size_t>(w);
  }
  const bool sent = frame::WriteWithDescriptor(b->fd, head.data(), frame::kHeaderSize, b->body_fd);
  if (b->body_size > kKeptBodyFile) {
    // Our descriptor goes; the server's copy of it keeps the file until it has read it.
    b->DropBodyFile();
  }
  return sent ? 1 : 0;
}

}  // namespace

namespace {

// The settings one call goes by, read once for it.
struct Limits {
  size_t max_frame = MaxFrameSize();
  int timeout_ms = ThreadCallTimeoutMs() ? static_cast<int>(ThreadCallTimeoutMs()) : -1;
};

// The checks before a request goes out (caller holds the binding's lock): the
// pieces in order, the endpoint resolved, the frame within the limit, a connection
// that the server closed since made again.
RPC_STATUS Prepare(Binding* b, const Interface& iface, const std::vector<uint8_t>& request,
                   const std::vector<OutsidePiece>& pieces, const Limits& lim) {
  for (size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].offset > request.size() || (i && pieces[i].offset < pieces[i - 1].offset))
      return RPC_S_INVALID_ARG;
  size_t outside = 0;
  for (auto& p : pieces) outside += p.size;
  if (b->endpoint.empty()) {
    RPC_STATUS st = Resolve(b, iface);
    if (st != RPC_S_OK) return st;
  }
  if (request.size() + outside + frame::kRequestPrefix > lim.max_frame) return RPC_X_BAD_STUB_DATA;
  // (With replies of posted calls still to come the socket may have bytes to read:
  // then only a connection the other side has shut down is given up.)
  // Bytes read ahead that no posted call's reply accounts for are such bytes too.
  if (b->fd >= 0 && (b->unread.empty() ? b->ahead_n > b->ahead_at || frame::PeerClosed(b->fd)
                                       : frame::PeerHungUp(b->fd)))
    b->Close();
  if (b->fd < 0) {
    RPC_STATUS st = Connect(b);
    if (st != RPC_S_OK) return st;
  }
  return RPC_S_OK;
}

// The connection's next `size` bytes: those read ahead first, then the socket's. A
// large part goes straight into place; a small one is read through the buffer, with
// as many of the following bytes as have come. Returns as frame::ReadAll.
int ReadIn(Binding* b, uint8_t* data, size_t size, int timeout_ms) {
  const size_t have = std::min(size, b->ahead_n - b->ahead_at);
  std::memcpy(data, b->ahead + b->ahead_at, have);
  b->ahead_at += have;
  if (b->ahead_at == b->ahead_n) b->ahead_at = b->ahead_n = 0;
  data += have;
  size -= have;
  if (size == 0) return 1;
  if (size >= sizeof b->ahead / 2) return frame::ReadAll(b->fd, data, size, timeout_ms);
  // Nothing is left ahead: the reply is looked for, then read with what came with it.
  size_t got = 0;
  const int r = frame::ReadAtLeast(b->fd, b->ahead, sizeof b->ahead, size, timeout_ms, true, &got);
  if (r != 1) return r;
  std::memcpy(data, b->ahead, size);
  b->ahead_at = size;
  b->ahead_n = got;
  if (b->ahead_at == b->ahead_n) b->ahead_at = b->ahead_n = 0;
  return 1;
}

// Reads and drops the replies of posted calls, which come before the reply of the
// request just sent. A connection that does not bring them whole is closed: the
// server serves a connection's requests in order, so it never read that request
// (1727, made again by a caller's retry on a new connection).
RPC_STATUS DropUnread(Binding* b, const Limits& lim) {
  if (b->unread.empty()) return RPC_S_OK;
  std::vector<uint32_t> ids;
  ids.swap(b->unread);
  const int timeout = lim.timeout_ms;
  for (uint32_t id : ids) {
    uint8_t hb[frame::kHeaderSize];
    frame::Header h;
    int r = b->fd >= 0 ? ReadIn(b, hb, sizeof hb, timeout) : 0;
    bool ok = r == 1 && frame::ParseHeader(hb, lim.max_frame, &h) == RPC_S_OK && h.call_id == id &&
              h.type != frame::kRequest;
    if (ok && h.length) {
      std::vector<uint8_t> body(h.length);
      r = ReadIn(b, body.data(), body.size(), timeout);
      ok = r == 1;
    }
    if (r < 0) t_timed_out = true;
    if (!ok) {
      b->Close();
      return RPC_S_CALL_FAILED_DNE;
    }
  }
  return RPC_S_OK;
}

uint32_t NextCallId(Binding* b) {
  const uint32_t call_id = b->next_call++;
  if (b->next_call == 0) b->next_call = 1;
  return call_id;
}

// Whether a request's body crosses in the memory file (a large one over a Unix socket).
bool UsesMemoryFile(const Binding* b, const std::vector<uint8_t>& request, const std::vector<OutsidePiece>& pieces) {
  size_t outside = 0;
  for (auto& p : pieces) outside += p.size;
  return b->protseq != "ncacn_ip_tcp" && request.size() + outside + frame::kRequestPrefix >= frame::kMemoryBodyMin;
}

// One request frame out: a large body in the memory file, else on the socket.
RPC_STATUS Send(Binding* b, uint32_t call_id, const Interface& iface, uint16_t procnum,
                const std::vector<uint8_t>& request, const std::vector<OutsidePiece>& pieces) {
  int sent = -1;
  if (UsesMemoryFile(b, request, pieces)) {
    // A large body crosses in a memory file that the server maps, not through the socket.
    sent = SendInMemoryFile(b, call_id, iface, procnum, request, pieces);
    if (sent == 0) {
      b->Close();
      return RPC_S_CALL_FAILED_DNE;
    }
  }
  if (sent < 0 && !SendOnSocket(b, call_id, iface, procnum, request, pieces)) return RPC_S_CALL_FAILED_DNE;
  return RPC_S_OK;
}

// The reply frame of one call: its stub data, or the fault's status.
RPC_STATUS Receive(Binding* b, uint32_t call_id, std::vector<uint8_t>* reply, const Limits& lim) {
  if (b->fd < 0) return RPC_S_CALL_FAILED;  // the connection went while the request was sent
  const int timeout = lim.timeout_ms;
  uint8_t hb[frame::kHeaderSize];
  if (const int r = ReadIn(b, hb, sizeof hb, timeout); r != 1) {
    if (r < 0) t_timed_out = true;
    b->Close();
    return RPC_S_CALL_FAILED;
  }
  frame::Header h;
  RPC_STATUS st = frame::ParseHeader(hb, lim.max_frame, &h);
  if (st == RPC_S_OK && (h.call_id != call_id || h.type == frame::kRequest)) st = RPC_X_BAD_STUB_DATA;
  if (st != RPC_S_OK) {
    b->Close();  // the stream cannot be trusted any further
    return st;
  }
  std::vector<uint8_t> body(h.length);
  if (h.length) {
    if (const int r = ReadIn(b, body.data(), body.size(), timeout); r != 1) {
      if (r < 0) t_timed_out = true;
      b->Close();
      return RPC_S_CALL_FAILED;
    }
  }
  if (h.type == frame::kFault) {
    RPC_STATUS fault = static_cast<RPC_STATUS>(static_cast<int32_t>(frame::GetU32(body.data())));
    if (fault == RPC_S_OK) fault = RPC_S_PROTOCOL_ERROR;
    if (fault == RPC_X_BAD_STUB_DATA || fault == RPC_S_ACCESS_DENIED) b->Close();
    return fault;
  }
  if (reply) reply->swap(body);
  return RPC_S_OK;
}

}  // namespace

RPC_STATUS CallRaw(RPC_BINDING_HANDLE b, const Interface& iface, uint16_t procnum,
                   const std::vector<uint8_t>& request, std::vector<uint8_t>* reply,
                   const std::vector<OutsidePiece>& pieces) {
  t_timed_out = false;
  if (!b) return RPC_S_INVALID_BINDING;
  std::lock_guard<std::mutex> lk(b->mu);
  const Limits lim;
  RPC_STATUS st = Prepare(b, iface, request, pieces, lim);
  if (st != RPC_S_OK) return st;
  const uint32_t call_id = NextCallId(b);
  st = Send(b, call_id, iface, procnum, request, pieces);
  if (st == RPC_S_OK) st = DropUnread(b, lim);
  if (st != RPC_S_OK) return st;
  return Receive(b, call_id, reply, lim);
}

RPC_STATUS PostRaw(RPC_BINDING_HANDLE b, const Interface& iface, uint16_t procnum,
                   const std::vector<uint8_t>& request) {
  if (!b) return RPC_S_INVALID_BINDING;
  std::lock_guard<std::mutex> lk(b->mu);
  RPC_STATUS st = Prepare(b, iface, request, {}, Limits());
  if (st != RPC_S_OK) return st;
  const uint32_t call_id = NextCallId(b);
  st = Send(b, call_id, iface, procnum, request, {});
  if (st != RPC_S_OK) return st;
  b->unread.push_back(call_id);
  return RPC_S_OK;
}

RPC_STATUS CallRawPair(RPC_BINDING_HANDLE b, const Interface& iface, uint16_t first_procnum,
                       const std::vector<uint8_t>& first_request, std::vector<uint8_t>* first_reply,
                       const std::vector<OutsidePiece>& first_pieces, uint16_t second_procnum,
                       const std::vector<uint8_t>& second_request, std::vector<uint8_t>* second_reply,
                       RPC_STATUS* second_status) {
  RPC_STATUS ignored = RPC_S_OK;
  RPC_STATUS& second = second_status ? *second_status : ignored;
  second = RPC_S_CALL_FAILED_DNE;
  t_timed_out = false;
  if (!b) return second = RPC_S_INVALID_BINDING;
  std::lock_guard<std::mutex> lk(b->mu);
  const Limits lim;
  RPC_STATUS st = Prepare(b, iface, first_request, first_pieces, lim);
  if (st == RPC_S_OK && second_request.size() + frame::kRequestPrefix > lim.max_frame) st = RPC_X_BAD_STUB_DATA;
  if (st != RPC_S_OK) return second = st;
  const uint32_t first_id = NextCallId(b);
  const uint32_t second_id = NextCallId(b);
  // The second request goes out before the first reply is read: the server
  // serves a connection's requests in order, so it comes right after the first.
  bool second_sent = false;
  if (UsesMemoryFile(b, first_request, first_pieces)) {
    st = Send(b, first_id, iface, first_procnum, first_request, first_pieces);
    if (st != RPC_S_OK) return second = st;
    second_sent = b->fd >= 0 && SendOnSocket(b, second_id, iface, second_procnum, second_request);
  } else {
    // Both frames on the socket: one gathered write.
    uint8_t heads[2][frame::kHeaderSize + frame::kRequestPrefix];
    std::vector<iovec> parts;
    parts.reserve(4 + 2 * first_pieces.size());
    const size_t first_length =
        RequestPieces(heads[0], first_id, iface, first_procnum, first_request, first_pieces, &parts);
    const size_t length =
        first_length + RequestPieces(heads[1], second_id, iface, second_procnum, second_request, {}, &parts);
    const size_t written = frame::WriteAllV(b->fd, parts.data(), parts.size());
    second_sent = written == length;
    if (!second_sent) b->Close();
    if (written < first_length) return second = RPC_S_CALL_FAILED_DNE;
  }
  st = DropUnread(b, lim);
  if (st != RPC_S_OK) return second = st;
  st = Receive(b, first_id, first_reply, lim);
  if (!second_sent) {
    second = RPC_S_CALL_FAILED_DNE;
  } else if (b->fd < 0) {
    second = RPC_S_CALL_FAILED;  // the connection went with the first reply
  } else {
    second = Receive(b, second_id, second_reply, lim);
  }
  return st;
}

bool GetBindingInfo(RPC_BINDING_HANDLE b, BindingInfo* info) {
  if (!b || !info) return false;
  std::lock_guard<std::mutex> lk(b->mu);
  info->protseq = b->protseq;
  info->network_address = b->network_address;
  info->endpoint = b->endpoint;
  info->connected = b->fd >= 0;
  return true;
}

}  // namespace rpc
}  // namespace vxl

// ---------------------------------------------------------------------------
// The binding calls.

using vxl::rpc::Binding;

namespace {

char* Dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

std::string Text(RPC_CSTR s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

}  // namespace

RPC_STATUS RpcStringBindingComposeA(RPC_CSTR, RPC_CSTR ProtSeq, RPC_CSTR NetworkAddr, RPC_CSTR Endpoint,
                                    RPC_CSTR, RPC_CSTR* StringBinding) {
  if (!StringBinding) return RPC_S_INVALID_ARG;
  *StringBinding = nullptr;
  std::string s = Text(ProtSeq) + ":" + Text(NetworkAddr);
  std::string ep = Text(Endpoint);
  if (!ep.empty()) {
    s += '[';
    for (char c : ep) {
      if (c == '\\' || c == '[' || c == ']') s += '\\';
      s += c;
    }
    s += ']';
  }
  char* p = Dup(s);
  if (!p) return RPC_S_OUT_OF_MEMORY;
  *StringBinding = reinterpret_cast<RPC_CSTR>(p);
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(RPC_CSTR* String) {
  if (String) {
    std::free(*String);
    *String = nullptr;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFromStringBindingA(RPC_CSTR StringBinding, RPC_BINDING_HANDLE* out) {
  if (!out) return RPC_S_INVALID_ARG;
  *out = nullptr;
  std::string s = Text(StringBinding);
  // An object UUID may stand first: "uuid@protseq:...".
  size_t at = s.find('@');
  size_t colon = s.find(':');
  if (at != std::string::npos && (colon == std::string::npos || at < colon)) s.erase(0, at + 1);
  colon = s.find(':');
  if (colon == std::string::npos) return RPC_S_INVALID_STRING_BINDING;
  std::string protseq = vxl::rpc::internal::CanonicalProtseq(s.substr(0, colon));
  if (protseq.empty()) return RPC_S_PROTSEQ_NOT_SUPPORTED;
  std::string rest = s.substr(colon + 1);
  std::string address, endpoint;
  size_t open = rest.find('[');
  address = rest.substr(0, open);
  if (open != std::string::npos) {
    bool closed = false;
    size_t i = open + 1;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '\\' && i + 1 < rest.size()) {
        endpoint += rest[++i];
      } else if (c == ']') {
        closed = true;
        break;
      } else {
        endpoint += c;
      }
    }
    if (!closed || i + 1 != rest.size()) return RPC_S_INVALID_STRING_BINDING;
    // Options after a comma inside the brackets are not used.
    size_t comma = endpoint.find(',');
    if (comma != std::string::npos) endpoint.erase(comma);
  }
  if (!vxl::rpc::LocalHost(address)) return RPC_S_INVALID_NET_ADDR;
  if (!endpoint.empty()) {
    if (!vxl::rpc::internal::EndpointText(endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
    uint16_t port = 0;
    if (protseq == "ncacn_ip_tcp" && !vxl::rpc::internal::ParsePort(endpoint, &port))
      return RPC_S_INVALID_ENDPOINT_FORMAT;
  }
  auto* b = new (std::nothrow) Binding;
  if (!b) return RPC_S_OUT_OF_MEMORY;
  b->protseq = protseq;
  b->network_address = address;
  b->endpoint = endpoint;
  *out = b;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* Binding) {
  if (!Binding || !*Binding) return RPC_S_INVALID_BINDING;
  (*Binding)->Close();
  delete *Binding;
  *Binding = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcEpResolveBinding(RPC_BINDING_HANDLE b, RPC_IF_HANDLE IfSpec) {
  if (!b) return RPC_S_INVALID_BINDING;
  if (!IfSpec) return RPC_S_INVALID_ARG;
  std::lock_guard<std::mutex> lk(b->mu);
  if (!b->endpoint.empty()) return RPC_S_OK;
  return vxl::rpc::Resolve(b, *IfSpec);
}

RPC_STATUS RpcBindingSetAuthInfoExA(RPC_BINDING_HANDLE b, RPC_CSTR, unsigned long AuthnLevel,
                                    unsigned long AuthnSvc, void*, unsigned long, RPC_SECURITY_QOS*) {
  if (!b) return RPC_S_INVALID_BINDING;
  std::lock_guard<std::mutex> lk(b->mu);
  b->authn_level = AuthnLevel;
  b->authn_service = AuthnSvc;
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtEnableIdleCleanup() { return RPC_S_OK; }
