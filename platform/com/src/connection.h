// One connection to another process: requests and replies both ways over one
// Unix-domain socket, one frame after the other.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "com/remote.h"
#include "com/wire.h"
#include "frame.h"

namespace vxl {
namespace com {
namespace remoting {

using wire::Reader;
using wire::Writer;

// A call waiting for its reply. Shared with the reader, which wakes the caller
// after it has let go of the connection's lock: the caller then does not wake
// only to wait for that lock.
// A caller may also be handed the reading of the connection (`lead`): it then
// reads the socket itself until its own reply comes.
struct Pending {
  bool done = false;
  bool lead = false;
  Frame body;
  size_t offset = 0;
  std::condition_variable cv;
};

// The call time-out of this thread's calls (CallTimeoutScope), -1: none of its own.
extern thread_local long t_call_timeout_ms;
// Requests sent by this process.
extern std::atomic<uint64_t> g_requests_sent;
// The id of the next connection made.
extern std::atomic<uint64_t> g_next_conn;

class Connection;
using ConnPtr = std::shared_ptr<Connection>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(int fd) : fd_(fd), id_(g_next_conn++) {
    // A peer that takes no bytes for a whole call time-out is given up; a read
    // within a frame waits as long at most.
    if (unsigned ms = CallTimeout()) {
      struct timeval tv {};
      tv.tv_sec = ms / 1000;
      tv.tv_usec = (ms % 1000) * 1000;
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  uint64_t id() const { return id_; }
  uint64_t peer_id() const { return peer_id_; }
  const std::string& peer_endpoint() const { return peer_endpoint_; }
  bool dead() const { return dead_.load(); }
  // Whether the other side has closed the connection, seen on the socket at once
  // (before a reader takes the end of the stream and marks the connection dead).
  bool PeerGone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
  }

  void Start(const std::string& my_endpoint);
  bool WaitHello(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return hello_ || dead_; }) && hello_ && !dead_;
  }
  bool Send(uint8_t kind, uint64_t call, const std::string& payload);
  // A serve whose values, when released after its reply, may run an object's own
  // code: the serving reader takes the reading back only after that (see ReaderLoop).
  static void TakeBackAfterReply();
  // The same for a message whose large bytes are given by reference.
  bool Send(uint8_t kind, uint64_t call, const Writer& payload);
  // A request and its reply body; kDeadPeer when the connection ends first,
  // RPC_E_TIMEOUT when no reply comes within the call time-out.
  HRESULT Request(uint8_t kind, const Writer& payload, std::string* reply);
  // The same with the reply left in its frame: its body starts at `offset`.
  HRESULT Request(uint8_t kind, const Writer& payload, Frame* reply, size_t* offset);
  void Close() { ::shutdown(fd_, SHUT_RDWR); }
  // The connection whose request this thread serves now (ServeLoop), else null.
  static Connection* Served();
  // The request served on this thread waits for its server's own turn: its serving place
  // goes to the next queued request meanwhile (LendPlace), and is taken again, over the
  // limit if need be, when the wait ends (ReturnPlace).
  void LendPlace();
  void ReturnPlace();

 private:
  struct Queued {
    uint8_t kind;
    uint64_t call;
    Frame body;
  };
  friend class Watcher;
  enum class Read { kOk, kEnded, kTimedOut };
  static void Head(char* head, uint8_t kind, uint64_t call, size_t payload);
  // Writes the pieces as one frame, whole, before any other frame. `holding`: the
  // caller holds the reading without reading; should the write have to wait, the
  // reading is handed on first.
  bool SendIov(const struct iovec* iov, size_t count, bool holding = false);
  // A payload over one frame as kPart frames, all before any other frame.
  bool SendParts(uint8_t kind, uint64_t call, const struct iovec* pieces, size_t count, size_t total,
                 bool holding = false);
  // For a reply: whether the serving reader takes the reading back now, before the
  // reply goes out (see ReaderLoop).
  bool TakeBackForReply(uint8_t kind);
  // A thread of the reader pool that holds the reading: reads until the
  // connection ends, until it has handed a reply to its caller (callers read for
  // themselves then), or until it takes a request to serve itself; while it
  // serves, the watcher or a caller reads, and it reads on afterwards unless one
  // of them still does.
  void ReaderLoop();
  // A caller that holds the reading: reads until its own reply comes, handing
  // everything else on, then hands the reading on.
  HRESULT Lead(uint64_t call, bool timed, std::chrono::steady_clock::time_point deadline,
               Frame* reply, size_t* offset);
  // One frame (or the frames of one message); with `deadline`, waits no longer
  // than that for its bytes.
  Read ReadFrame(Frame* body, const std::chrono::steady_clock::time_point* deadline);
  // The rest of a message of several frames whose first is in `body`.
  Read ReadParts(Frame* body, const std::chrono::steady_clock::time_point* deadline);
  // `wait`: the bytes are not expected there yet (a caller's reply).
  Read ReadFull(void* p, size_t n, const std::chrono::steady_clock::time_point* deadline, bool wait);
  // Bytes read ahead of the frame being read (a small frame comes with its
  // header in one read); only the holder of the reading touches them.
  Read FillAhead(size_t need, const std::chrono::steady_clock::time_point* deadline);
  // How one frame's reads wait: `wait` looks for bytes (until the deadline, or
  // without one for as long as it takes) before it reads.
  struct ReadWait {
    const std::chrono::steady_clock::time_point* deadline;
    bool wait;
  };
  ReadWait BeginRead(const std::chrono::steady_clock::time_point* deadline, bool wait) const;
  // One read of at most `n` bytes; `within`: part of the frame was read.
  Read ReadSome(char* p, size_t n, ReadWait& w, bool within, size_t* got);
  size_t Ahead() const { return ahead_n_ - ahead_at_; }
  // Takes a frame other than the reader's own awaited reply. kServe: the reader
  // is to serve the request itself (`may_serve`; it holds a serving place then).
  enum class Took { kDone, kBroken, kServe };
  Took Take(Frame& body, bool may_serve);
  // The holder of the reading lets go of it: to a caller waiting for its reply,
  // else to the watcher, which starts a reader when bytes come.
  void HandOnReading();
  // Takes the reading back when no one holds it.
  bool TakeBackReading();
  // The serving reader after its serve: reads on when it took the reading back
  // before its reply (and still holds it), else takes it back when no one holds it.
  bool KeepReading();
  // The holder that does not read lets go of the reading (a write must wait, or
  // this thread's own call reads for itself).
  void LetGoOfHeldReading();
  // The watcher's part: looks for bytes only while no thread reads (under mu_).
  bool WatchLocked();
  void UnwatchLocked();
  void OnDead();
  // Marks the connection ended and wakes everyone waiting on it.
  void SetDead();
  // Takes a request of the peer: served at once while the connection has a
  // serving thread to spare, else queued; never blocks the reader, which must go
  // on reading the replies to our own calls and the end of the connection.
  // True when the reader is to serve it itself (it holds a serving place then).
  bool Dispatch(uint8_t kind, uint64_t call, Frame& body, bool may_serve);
  // One serving thread of this connection: the request given, then the queue.
  void ServeLoop(uint8_t kind, uint64_t call, Frame body);

  int fd_;
  uint64_t id_;
  uint64_t peer_id_ = 0;
  uint32_t peer_pid_ = 0;
  std::string peer_endpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hello_ = false;
  std::atomic<bool> dead_{false};
  uint64_t next_call_ = 1;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  // The reading (under mu_): held by one thread at a time, else watched.
  bool reading_ = true;   // a reader is started with the connection
  bool watched_ = false;  // the watcher is asked to report bytes
  bool watchable_ = false;
  char ahead_[16384];
  size_t ahead_at_ = 0, ahead_n_ = 0;
  // The connection lives until it has ended (the reading may be no thread's).
  ConnPtr keep_;
  std::mutex write_mu_;
  // Serving (under mu_).
  unsigned serving_ = 0;
  std::deque<Queued> queue_;
  size_t queued_bytes_ = 0;
};

}  // namespace remoting
}  // namespace com
}  // namespace vxl
