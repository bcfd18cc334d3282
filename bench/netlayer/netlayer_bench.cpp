// Transport benchmarks over loopback. Each benchmark measures the same
// exchange over plain blocking sockets first and reports the library's
// figure as a ratio to it ("ratio" > 1 means the library does better for
// rates, worse for latency).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "netlayer/tli.h"

using namespace QVN::TLI;
using Clock = std::chrono::steady_clock;

namespace {

std::string Frame(std::size_t payload) {
  std::string f(payload + 4, 'p');
  // The length counts its own four bytes and is written with the highest byte first. A payload of
  // 64 gives 68, so the frame starts 00 00 00 44 in hex.
  const std::uint32_t n = static_cast<std::uint32_t>(payload + 4);
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f;
}

class Bytes : public Packet {
 public:
  explicit Bytes(std::string b) : b_(std::move(b)) {}
  // The counts are fixed and never delete the object, because the benchmark owns it on the stack.
  // It has to outlive its sends, so the benchmarks wait for the server's byte count or for the
  // echoes before it goes out of scope.
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  const unsigned char* GetData() override { return reinterpret_cast<const unsigned char*>(b_.data()); }
  std::uint32_t GetSize() override { return static_cast<std::uint32_t>(b_.size()); }

 private:
  std::string b_;
};

// ---- plain blocking sockets ------------------------------------------------

int Listener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back. The caller
  // owns the returned descriptor.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  ::listen(fd, 1024);
  return fd;
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Turns off the delay that gathers small writes. Otherwise a small frame could wait for an
  // acknowledgement and distort the latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n) {
    // send may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a signal that ends the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, char* p, std::size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    // A return of 0 means that the peer has closed. The result is false even if part of the n
    // bytes had already arrived.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Reads one frame (length prefix first) into buf; false at the end.
bool ReadFrame(int fd, std::string& buf) {
  unsigned char h[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(h), 4)) return false;
  const std::uint32_t n = (h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
  // buf receives the whole frame with its prefix, so the echo server can send it back unchanged.
  // For a length of 68 it is sized to 68 and 64 more bytes are read. The length must be at least
  // 4, as Frame makes it.
  buf.resize(n);
  std::memcpy(&buf[0], h, 4);
  return ReadAll(fd, &buf[4], n - 4);
}

// Plain: sends count frames one way; returns MB/s.
double PlainThroughput(std::size_t payload, int count) {
  int port = 0;
  const int lfd = Listener(port);
  // The socket is already listening, so the client can connect before this thread reaches accept.
  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    std::string buf;
    for (int i = 0; i < count && ReadFrame(fd, buf); ++i) {
    }
    ::close(fd);
  });
  const int fd = Dial(port);
  const std::string f = Frame(payload);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) WriteAll(fd, f.data(), f.size());
  // Joined before the clock is read, so the time runs until the server has read the frames and not
  // just until the kernel has buffered them.
  server.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  ::close(lfd);
  return static_cast<double>(f.size()) * count / secs / 1e6;
}

// Plain: count round trips of one small frame; returns microseconds each.
double PlainRoundTrip(std::size_t payload, int count) {
  int port = 0;
  const int lfd = Listener(port);
  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    // Needed on this side too, since the option Dial sets covers only the client's writes.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf;
    while (ReadFrame(fd, buf)) WriteAll(fd, buf.data(), buf.size());
    ::close(fd);
  });
  const int fd = Dial(port);
  const std::string f = Frame(payload);
  std::string buf;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    WriteAll(fd, f.data(), f.size());
    ReadFrame(fd, buf);
  }
  // Taken before the close and the join. Closing fd then ends the server's ReadFrame loop, so the
  // join has to come after it.
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / count;
  ::close(fd);
  server.join();
  ::close(lfd);
  return us;
}

// Plain: connect, accept, close; returns connections per second.
double PlainConnections(int count) {
  int port = 0;
  const int lfd = Listener(port);
  std::thread server([&] {
    // Connections are served one by one, and each waits for the client to close first. The closed
    // connection then lingers on the client's side.
    for (int i = 0; i < count; ++i) {
      int fd = ::accept(lfd, nullptr, nullptr);
      char c;
      ::recv(fd, &c, 1, 0);  // until the client closes
      ::close(fd);
    }
  });
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = Dial(port);
    ::close(fd);
  }
  // The clock stops only when the server has finished with the last connection, so the rate covers
  // accepting and closing as well as connecting.
  server.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(lfd);
  return count / secs;
}

// ---- the library -----------------------------------------------------------

// Server side: counts bytes, optionally echoes every frame.
class Server : public AcceptorEvents, public ConnectionEvents {
 public:
  explicit Server(Factory* f, bool echo) : echo_(echo) {
    f->CreateAcceptor(this, &acceptor_);
    // A plain socket finds a free port and is closed again so that the acceptor can take it.
    // Another process may grab the port in between, in which case Listen fails and the loop tries
    // a new one.
    for (;;) {
      int p = 0;
      ::close(Listener(p));
      port = p;
      if (acceptor_->Listen("127.0.0.1:" + std::to_string(port)) == 0) break;
    }
  }
  ~Server() override {
    acceptor_->Release();
  }
  void OnAccept(Acceptor*, Connection* c) override {
    // The peer counts as logged in: frames of any allowed size, as after a login.
    c->SetTrusted();
    c->SetEvents(this, nullptr);
    // Counted after the handlers are set, so a thread released by WaitAccepted finds the
    // connection ready.
    accepted.fetch_add(1);
    // The counter changes outside the lock, but the lock is taken before notifying. Without it, a
    // waiter that had just tested the old count and was not yet asleep could miss the wakeup.
    std::lock_guard<std::mutex> l(m);
    cv.notify_all();
  }
  void OnPacket(Connection* c, Packet* p) override {
    if (echo_) c->Send(p);
    // The size must include the four prefix bytes, because the sender adds up whole frames. If it
    // did not, WaitBytes would never reach its target.
    bytes.fetch_add(p->GetSize());
    std::lock_guard<std::mutex> l(m);
    cv.notify_all();
  }
  void OnDisconnect(Connection*) override {}
  void WaitBytes(std::uint64_t n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return bytes.load() >= n; });
  }
  void WaitAccepted(std::uint64_t n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return accepted.load() >= n; });
  }

  int port = 0;
  std::atomic<std::uint64_t> bytes{0}, accepted{0};
  std::mutex m;
  std::condition_variable cv;

 private:
  bool echo_;
  Acceptor* acceptor_ = nullptr;
};

// Client side: one connection; counts echoed frames.
class Client : public ConnectorEvents, public ConnectionEvents {
 public:
  Client(Factory* f, int port) {
    f->CreateConnector(this, &connector_);
    connector_->Connect("127.0.0.1:" + std::to_string(port));
    std::unique_lock<std::mutex> l(m_);
    // The constructor returns only after OnConnect has run, whether or not it brought a
    // connection.
    cv_.wait(l, [&] { return done_; });
  }
  ~Client() override {
    if (connection) {
      // Events are detached before the reference is dropped, so that the connection no longer
      // points at an object that is going away.
      connection->SetEvents(nullptr, nullptr);
      connection->Release();
    }
    connector_->Release();
  }
  void OnConnect(Connector*, Connection* c) override {
    std::lock_guard<std::mutex> l(m_);
    if (c) {
      // Takes a reference of its own so that the connection can be used after the callback. The
      // destructor gives it back.
      c->AddRef();
      c->SetEvents(this, nullptr);
      connection = c;
    }
    // Set for a null connection as well, or a failed attempt would leave the constructor waiting
    // forever.
    done_ = true;
    cv_.notify_all();
  }
  void OnPacket(Connection*, Packet*) override {
    std::lock_guard<std::mutex> l(m_);
    ++echoes_;
    cv_.notify_all();
  }
  void OnDisconnect(Connection*) override {}
  void WaitEchoes(std::uint64_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return echoes_ >= n; });
  }

  Connection* connection = nullptr;

 private:
  Connector* connector_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  // A plain integer is enough, because it is read and written only under m_.
  std::uint64_t echoes_ = 0;
};

void BM_FramedThroughput(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  // Sends about 64 MiB whatever the frame size: 986895 frames for a payload of 64, 4095 for 16384
  // and 63 for 1 MiB.
  const double plain = PlainThroughput(payload, static_cast<int>((64u << 20) / (payload + 4)));
  Factory* factory = GetQVNTLIFactory();
  double mbps = 0;
  {
    // The inner block destroys the client and then the server before the factory they came from is
    // released.
    Server server(factory, false);
    Client client(factory, server.port);
    Bytes frame(Frame(payload));
    std::uint64_t sent = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
      client.connection->Send(&frame);
      sent += frame.GetSize();
    }
    // Send can return before the data has arrived, so the clock runs until the server has counted
    // it all. The library's own bytes per second covers only the loop and can come out higher than
    // the MB/s counter.
    server.WaitBytes(sent);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    mbps = static_cast<double>(sent) / secs / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(sent));
  }
  factory->Release();
  state.counters["MB/s"] = mbps;
  state.counters["plain MB/s"] = plain;
  state.counters["ratio"] = mbps / plain;
}
BENCHMARK(BM_FramedThroughput)->Arg(64)->Arg(16384)->Arg(1 << 20)->UseRealTime();

void BM_RoundTrip(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  const double plain = PlainRoundTrip(payload, 5000);
  Factory* factory = GetQVNTLIFactory();
  double us = 0;
  {
    Server server(factory, true);
    Client client(factory, server.port);
    Bytes frame(Frame(payload));
    std::uint64_t n = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
      client.connection->Send(&frame);
      // Waits for the running total of echoes, so just one frame is under way at a time and the
      // mean is a true round trip.
      client.WaitEchoes(++n);
    }
    us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  }
  factory->Release();
  state.counters["us"] = us;
  state.counters["plain us"] = plain;
  state.counters["ratio"] = us / plain;
}
BENCHMARK(BM_RoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

void BM_ConnectionsPerSecond(benchmark::State& state) {
  const double plain = PlainConnections(2000);
  Factory* factory = GetQVNTLIFactory();
  double rate = 0;
  {
    Server server(factory, false);
    std::uint64_t n = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
      // Building the client waits for the connection, and its destructor runs at the end of the
      // pass, so both belong to the measured time.
      Client client(factory, server.port);
      // The client may see the connection before the server does. Waiting for the total keeps the
      // two in step, so each pass covers one connection on both sides.
      server.WaitAccepted(++n);
    }
    rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  factory->Release();
  state.counters["conn/s"] = rate;
  state.counters["plain conn/s"] = plain;
  state.counters["ratio"] = rate / plain;
  // The goal is half the plain rate: at 20000 plain connections per second, 10000 or more counts
  // as met. The label only reports and does not fail the run.
  state.SetLabel(rate >= 0.5 * plain ? "goal: ratio >= 0.50, met" : "goal: ratio >= 0.50, not met");
}
// As many connections as the baseline makes: every one leaves a closed
// connection behind for a minute, and runs that leave tens of thousands
// measure the system's search for a free local port instead.
BENCHMARK(BM_ConnectionsPerSecond)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
