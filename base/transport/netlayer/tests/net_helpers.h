// Helpers of the transport tests: event recorders and raw loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "netlayer/tli.h"

namespace nltest {

using namespace std::chrono_literals;

// Waits on a condition guarded by the mutex; generous, ends early.
template <class Pred>
bool WaitUntil(std::mutex& m, std::condition_variable& cv, Pred pred,
               std::chrono::milliseconds timeout = 20s) {
  std::unique_lock<std::mutex> lock(m);
  // The predicate runs with the mutex held, so it must not lock it again. It is tested before the
  // first wait, so an event that came earlier is not missed, and the result is its value at the
  // end, also after a timeout.
  return cv.wait_for(lock, timeout, pred);
}

// Puts a big-endian size in front that counts its own four bytes: a payload of 3 bytes starts with
// 00 00 00 07.
inline std::string Frame(const std::string& payload) {
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size() + 4);
  std::string f;
  f.push_back(static_cast<char>(n >> 24));
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  return f + payload;
}

// A frame to send through Connection::Send.
class BytesPacket : public QVN::TLI::Packet {
 public:
  explicit BytesPacket(std::string bytes) : bytes_(std::move(bytes)) {}
  // The counts are constants and Release frees nothing. The test owns the object, often on its
  // stack, and must keep it alive as long as a connection may still use it.
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  const unsigned char* GetData() override {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  std::uint32_t GetSize() override { return static_cast<std::uint32_t>(bytes_.size()); }

 private:
  std::string bytes_;
};

// Records the frames and disconnects of any number of connections.
class Recorder : public QVN::TLI::ConnectionEvents {
 public:
  void OnPacket(QVN::TLI::Connection* c, QVN::TLI::Packet* p) override {
    // Callbacks may come on other threads than the waiting test, so the records are guarded by m.
    std::lock_guard<std::mutex> lock(m);
    // The bytes are copied, so a recorded frame stays readable after the packet is gone. frames
    // and from grow together: from[i] is the connection that delivered frames[i].
    frames.emplace_back(reinterpret_cast<const char*>(p->GetData()), p->GetSize());
    from.push_back(c);
    cv.notify_all();
  }
  void OnDisconnect(QVN::TLI::Connection* c) override {
    std::lock_guard<std::mutex> lock(m);
    // The pointer is stored without a reference. Use it for comparison, unless something else
    // keeps the connection alive.
    disconnected.push_back(c);
    cv.notify_all();
  }
  // Counts all frames since the recorder was made, not just those after the call, so a second wait
  // must ask for the sum.
  bool WaitFrames(std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(20)) {
    return WaitUntil(m, cv, [&] { return frames.size() >= n; }, t);
  }
  bool WaitDisconnects(std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(20)) {
    return WaitUntil(m, cv, [&] { return disconnected.size() >= n; }, t);
  }
  std::size_t FrameCount() {
    std::lock_guard<std::mutex> lock(m);
    return frames.size();
  }
  std::size_t DisconnectCount() {
    std::lock_guard<std::mutex> lock(m);
    return disconnected.size();
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> frames;
  std::vector<QVN::TLI::Connection*> from;
  std::vector<QVN::TLI::Connection*> disconnected;
};

// Keeps every accepted connection (one reference each) and records it.
class AcceptSink : public QVN::TLI::AcceptorEvents {
 public:
  explicit AcceptSink(Recorder* recorder) : recorder_(recorder) {}
  ~AcceptSink() override { ReleaseAll(); }
  void OnAccept(QVN::TLI::Acceptor*, QVN::TLI::Connection* c) override {
    std::lock_guard<std::mutex> lock(m);
    // The recorder is attached before accepted is raised, so once WaitAccepted returns, that
    // connection already has its recorder.
    if (recorder_) c->SetEvents(recorder_, nullptr);
    // With keep off, a connection is counted but not stored, so At finds nothing for it although
    // accepted has grown.
    if (keep) {
      c->AddRef();
      connections.push_back(c);
    }
    ++accepted;
    cv.notify_all();
  }
  bool WaitAccepted(std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(20)) {
    return WaitUntil(m, cv, [&] { return accepted >= n; }, t);
  }
  // The sink keeps its reference; the caller gets a borrowed pointer that ends with ReleaseAll. An
  // index out of range gives null.
  QVN::TLI::Connection* At(std::size_t i) {
    std::lock_guard<std::mutex> lock(m);
    return i < connections.size() ? connections[i] : nullptr;
  }
  void ReleaseAll() {
    std::vector<QVN::TLI::Connection*> all;
    {
      std::lock_guard<std::mutex> lock(m);
      // The list is emptied under the lock, but the connections are called without it, so a
      // callback that needs m cannot deadlock. A second call, such as the one from the destructor,
      // finds nothing left to release.
      all.swap(connections);
    }
    for (auto* c : all) {
      // Events are detached before the reference is given up, since the recorder belongs to the
      // test and may be destroyed next.
      c->SetEvents(nullptr, nullptr);
      c->Release();
    }
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<QVN::TLI::Connection*> connections;
  std::size_t accepted = 0;
  bool keep = true;

 private:
  // Not owned; may be null, and then accepted connections get no event receiver from here.
  Recorder* recorder_;
};

class ConnectSink : public QVN::TLI::ConnectorEvents {
 public:
  explicit ConnectSink(Recorder* recorder) : recorder_(recorder) {}
  ~ConnectSink() override { ReleaseConnection(); }
  void OnConnect(QVN::TLI::Connector*, QVN::TLI::Connection* c) override {
    std::lock_guard<std::mutex> lock(m);
    // A null connection leaves the field null, but the call is still counted. WaitCall therefore
    // ends on success and failure alike, and the test looks at connection to tell them apart.
    if (c) {
      if (recorder_) c->SetEvents(recorder_, nullptr);
      c->AddRef();
      connection = c;
    }
    ++calls;
    cv.notify_all();
  }
  bool WaitCall(std::chrono::milliseconds t = std::chrono::seconds(20)) {
    return WaitUntil(m, cv, [&] { return calls > 0; }, t);
  }
  void ReleaseConnection() {
    QVN::TLI::Connection* c;
    {
      std::lock_guard<std::mutex> lock(m);
      // Taken out under the lock and released outside it, which also makes repeated calls
      // harmless.
      c = connection;
      connection = nullptr;
    }
    if (c) {
      c->SetEvents(nullptr, nullptr);
      c->Release();
    }
  }

  std::mutex m;
  std::condition_variable cv;
  QVN::TLI::Connection* connection = nullptr;
  int calls = 0;

 private:
  Recorder* recorder_;
};

// Reference holder for objects of the library.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  // Takes over the reference the caller already has, without an AddRef. Copying is deleted because
  // two holders would release the same reference twice.
  explicit Ref(T* x) : p(x) {}
  Ref(const Ref&) = delete;
  ~Ref() { Reset(); }
  void Reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T* operator->() const { return p; }
  // For functions that return an object through a pointer argument. Use it on an empty holder:
  // what it held before is overwritten, not released.
  T** Out() { return &p; }
};

// A plain blocking loopback socket.
class RawSocket {
 public:
  RawSocket() = default;
  ~RawSocket() { Close(); }
  RawSocket(const RawSocket&) = delete;
  // The source is left with -1, so its destructor does not close the descriptor that now belongs
  // to the new object.
  RawSocket(RawSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  bool Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without TCP_NODELAY the kernel may hold back small writes and join them, which would blur
    // tests that send a frame in pieces.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Write(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return where SIGPIPE would otherwise end the test process.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads exactly n bytes; false on end of stream or error.
  bool ReadExact(std::size_t n, std::string& out) {
    // out has length n even when the read fails, so its contents count only if the result is true.
    out.resize(n);
    std::size_t off = 0;
    while (off < n) {
      ssize_t r = ::recv(fd_, &out[off], n - off, 0);
      if (r <= 0) return false;
      off += static_cast<std::size_t>(r);
    }
    return true;
  }
  // True when the peer ends the stream (or resets it) within the time.
  bool WaitClosed(std::chrono::seconds t = std::chrono::seconds(20)) {
    // The receive timeout stays on the socket, so later reads on it are limited too. Zero seconds
    // would mean no limit at all.
    timeval tv{static_cast<long>(t.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0) return true;
      // Data still arriving is read and thrown away until the end of the stream. A timeout shows
      // up as another errno and gives false.
      if (r < 0) return errno == ECONNRESET || errno == EPIPE;
    }
  }
  void Reset() {
    // Linger switched on with zero seconds makes close drop unsent data and send a reset, so the
    // peer sees an aborted connection and not an orderly end.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Collects the transport's log lines.
struct LogLines {
  static std::mutex& M() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Sink(const char* line) {
    std::lock_guard<std::mutex> lock(M());
    Lines().emplace_back(line);
  }
  static bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(M());
    for (auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace nltest
