// Frames of the call layer and the socket helpers both sides use.
//
// Every frame is a 16-byte header and a body:
//   u32 magic "VRPC", u32 body length, u8 type, u8 flags, u16 reserved (0), u32 call id
// Request body: the interface UUID (16 bytes), u16 major, u16 minor, u16 procedure,
// u16 reserved, then the parameters. Reply body: the results. Fault body: u32 status.
//
// Flags are 0, except on a request over a Unix socket whose body is large: with
// kBodyInMemory the body does not follow the header on the socket, it is the
// start of a memory file (memfd) whose descriptor comes with the header's bytes
// (SCM_RIGHTS). The file must be sealed against shrinking and hold at least the
// body's length, so that the server can map it and read it in place.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rpc/rpc.h"

namespace vxl {
namespace rpc {
namespace frame {

constexpr uint32_t kMagic = 0x43505256u;  // "VRPC" read as little-endian
constexpr size_t kHeaderSize = 16;
constexpr size_t kRequestPrefix = 24;

enum Type : uint8_t { kRequest = 0, kReply = 2, kFault = 3 };
constexpr uint8_t kBodyInMemory = 1;
// Request bodies from this size on go in a memory file over Unix sockets.
constexpr size_t kMemoryBodyMin = 64 * 1024;

struct Header {
  uint32_t length = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t call_id = 0;
};

struct RequestPrefix {
  Uuid uuid;
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t procnum = 0;
};

void PutU16(std::vector<uint8_t>* out, uint16_t v);
void PutU32(std::vector<uint8_t>* out, uint32_t v);
uint16_t GetU16(const uint8_t* p);
uint32_t GetU32(const uint8_t* p);

void AppendHeader(std::vector<uint8_t>* out, Type type, uint32_t call_id, size_t body_length, uint8_t flags = 0);
// 0 for a sound header; 1783 for a wrong magic, type or flags (kBodyInMemory only on a
// request), or a body above max_body.
RPC_STATUS ParseHeader(const uint8_t* bytes, size_t max_body, Header* h);
// 0 for a request body that holds its prefix; 1783 otherwise.
RPC_STATUS ParseRequestPrefix(const uint8_t* body, size_t size, RequestPrefix* p);

std::vector<uint8_t> MakeRequest(uint32_t call_id, const Interface& iface, uint16_t procnum,
                                 const std::vector<uint8_t>& params);
std::vector<uint8_t> MakeReply(uint32_t call_id, const std::vector<uint8_t>& results);
std::vector<uint8_t> MakeFault(uint32_t call_id, RPC_STATUS status);

// Socket helpers. Writes ignore SIGPIPE.
bool WriteAll(int fd, const uint8_t* data, size_t size);
// Writes the pieces in order, gathered; the number of bytes written (all of them, or
// as many as went before the connection failed).
size_t WriteAllV(int fd, const iovec* pieces, size_t count);
// Reads at least `need` bytes, and as many more as have come, up to `size`; *got is the
// count. Returns as ReadAll. With `look_first` (bytes not expected yet) the socket is
// looked at before the first read: a thread asleep in a read of a Unix socket is also
// woken each time the peer takes bytes this side wrote, and sleeps again.
int ReadAtLeast(int fd, uint8_t* data, size_t size, size_t need, int timeout_ms, bool look_first, size_t* got);
// 1 read, 0 end of stream or error, -1 time-out (timeout_ms < 0 waits without limit).
int ReadAll(int fd, uint8_t* data, size_t size, int timeout_ms);
// Writes all bytes; the descriptor goes with the first of them.
bool WriteWithDescriptor(int fd, const uint8_t* data, size_t size, int passed);
// ReadAll without a time-out that also takes a descriptor sent with the bytes: *passed is
// the first one received (-1 none); any others are closed.
int ReadWithDescriptor(int fd, uint8_t* data, size_t size, int* passed);
// The mapping of a caller's memory file. A connection keeps it for its next request
// while the caller sends the same file again (a caller keeps its file): mapping and
// unmapping on every call would stop every thread of the process each time.
class BodyMapping {
 public:
  BodyMapping() = default;
  BodyMapping(const BodyMapping&) = delete;
  BodyMapping& operator=(const BodyMapping&) = delete;
  ~BodyMapping() { Release(); }
  // The first `length` bytes of the passed file (which the caller closes after), once it
  // is checked to be a regular file sealed against shrinking and long enough; null otherwise.
  const uint8_t* Map(int passed, size_t length);
  // After the call: a large mapping is not kept.
  void Done();
  void Release();

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};
// True when the peer has closed the connection (or it failed), looked at without waiting.
bool PeerClosed(int fd);
// Whether the other side has shut the connection down; bytes waiting to be read
// (replies still to come) do not count.
bool PeerHungUp(int fd);
// The uid of the peer of a Unix socket; false when it cannot be learned.
bool PeerUid(int fd, uint32_t* uid);

}  // namespace frame
}  // namespace rpc
}  // namespace vxl
