// Transfer sessions against the raw transport connection and a plain TCP
// socket pair, all on loopback in one run:
//   - round trip of a small request (p50, p99), one caller;
//   - requests per second with 1 and 16 concurrent callers (the 16 callers
//     share one session or one transport connection; plain TCP gives each
//     caller a socket of its own);
//   - throughput of a 10 MB message echoed back.
// Each figure is printed with its ratio to the two baselines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"
#include "netlayer/tli.h"
#include "xferlib/transfer.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One caller's exchange: send `data`, wait for the echo.
using Call = std::function<bool(const std::string& data, std::string* reply)>;

// A transport under test: makes a caller (which may share one connection).
struct Subject {
  virtual ~Subject() {}
  // In the two subjects that share a connection, the returned function captures the subject
  // itself, so the subject must outlive its callers.
  virtual Call MakeCaller() = 0;
};

// ---------------------------------------------------------------- plain TCP

bool WriteAll(int fd, const char* p, std::size_t n) {
  // send may take only part of the data, so this goes on until all n bytes are handed over; n = 0
  // succeeds without a call. MSG_NOSIGNAL turns a closed peer into an error return instead of a
  // SIGPIPE.
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
// Reads exactly n bytes. A peer that closes, even in the middle of a frame, makes recv return 0
// and the result false.
bool ReadAll(int fd, char* p, std::size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
// Header and payload leave in one gathered send (the best plain code, not two
// sends per message); only a partial send is continued.
bool SendFrame(int fd, const std::string& d) {
  // The prefix counts the payload alone: a 64-byte request has the prefix 64 and takes 68 bytes on
  // the wire. The raw transport's frames count their header too.
  std::uint32_t len = htonl(static_cast<std::uint32_t>(d.size()));
  iovec iov[2] = {{&len, 4}, {const_cast<char*>(d.data()), d.size()}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  ssize_t w = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
  if (w < 0) return false;
  std::size_t sent = static_cast<std::size_t>(w);
  // With 2 bytes sent, the other 2 header bytes go first and then the whole payload. With 34 sent,
  // the header is out and the payload continues at offset 30. With all 68 sent, the last WriteAll
  // gets a length of 0 and returns true.
  if (sent < 4) {
    if (!WriteAll(fd, reinterpret_cast<char*>(&len) + sent, 4 - sent)) return false;
    sent = 4;
  }
  return WriteAll(fd, d.data() + (sent - 4), d.size() - (sent - 4));
}
// Counterpart of SendFrame. The string is resized to the announced length, so a buffer reused
// between calls keeps its memory; a length of 0 yields an empty string and true.
bool ReadFrame(int fd, std::string* d) {
  std::uint32_t len;
  if (!ReadAll(fd, reinterpret_cast<char*>(&len), 4)) return false;
  d->resize(ntohl(len));
  return ReadAll(fd, &(*d)[0], d->size());
}

// Blocking echo server; every caller has its own socket (the best case).
struct PlainTcp : Subject {
  int listen_fd;
  int port;
  // The first entry is the accept thread, the rest are one echo thread per accepted socket. The
  // destructor depends on this order.
  std::vector<std::thread> threads;
  std::vector<int> fds;
  // Guards fds and threads while the accept thread adds to them.
  std::mutex lock;
  PlainTcp() {
    port = testkit::FreePort();
    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd, 64);
    threads.emplace_back([this] {
      for (;;) {
        int c = ::accept(listen_fd, nullptr, nullptr);
        if (c < 0) return;
        // Without this, small replies could be held back by Nagle's algorithm, which would distort
        // the round trip.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> g(lock);
        fds.push_back(c);
        // Echoes until the peer closes or the destructor shuts the socket down. The thread does
        // not close the socket itself; the number stays valid in fds until the destructor closes
        // it.
        threads.emplace_back([c] {
          std::string d;
          while (ReadFrame(c, &d) && SendFrame(c, d)) {
          }
        });
      }
    });
  }
  // Shutting down the listening socket makes the blocked accept return, and shutting down the
  // others ends the blocked reads. The sockets are closed only after the joins, so no number is
  // reused while a thread still works with it.
  ~PlainTcp() override {
    ::shutdown(listen_fd, SHUT_RDWR);
    ::close(listen_fd);
    {
      std::lock_guard<std::mutex> g(lock);
      for (int f : fds) ::shutdown(f, SHUT_RDWR);
    }
    // The accept thread is the one that adds to threads, so it has to end before the loop walks
    // over the rest.
    threads.front().join();
    for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
    for (int f : fds) ::close(f);
  }
  Call MakeCaller() override {
    auto fd = std::make_shared<int>(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The owner of the socket: it is closed when the last copy of the returned function is gone.
    // The fd variable above only carries the number.
    std::shared_ptr<int> holder(new int(*fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    return [holder](const std::string& d, std::string* r) { return SendFrame(*holder, d) && ReadFrame(*holder, r); };
  }
};

// ---------------------------------------------------------------- waiters by id

// Each caller waits on a slot of its own, with a lock of its own, so that an
// answer wakes only the caller it is for and the woken caller does not queue
// for a lock the answering thread takes again for the next answer (with one
// shared lock or condition, 16 callers would cost the harness more than what
// it measures).
struct Waiters {
  // done is the condition, not the wake-up itself, so an answer that arrives before its caller
  // waits is kept here and found at once.
  struct Slot {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::string data;
  };
  std::mutex lock;  // the map only
  std::map<std::uint64_t, std::shared_ptr<Slot>> slots;
  // Finds or creates the slot. Either side may come first, the caller or the answer, so both go
  // through here.
  std::shared_ptr<Slot> SlotFor(std::uint64_t id) {
    std::lock_guard<std::mutex> g(lock);
    auto& s = slots[id];
    if (!s) s = std::make_shared<Slot>();
    return s;
  }
  // Stores the answer and wakes its caller. The local shared_ptr keeps the slot alive for
  // notify_one even if the caller has already taken the data and erased the map entry.
  void Complete(std::uint64_t id, std::string data) {
    auto s = SlotFor(id);
    {
      std::lock_guard<std::mutex> g(s->lock);
      s->data = std::move(data);
      s->done = true;
    }
    s->cv.notify_one();
  }
  // Waits up to 30 seconds and returns false if no answer came, leaving *out as it was. The slot's
  // lock is released before the map's is taken, so the two are never held together.
  bool Wait(std::uint64_t id, std::string* out) {
    auto s = SlotFor(id);
    bool ok;
    {
      std::unique_lock<std::mutex> g(s->lock);
      ok = s->cv.wait_for(g, 30s, [&] { return s->done; });
      // Swapping hands over the payload without copying it, which matters for the 10 MB message.
      if (ok) out->swap(s->data);
    }
    std::lock_guard<std::mutex> g(lock);
    slots.erase(id);
    return ok;
  }
};

// ---------------------------------------------------------------- raw transport

struct Frame : QVN::TLI::Packet {
  std::string bytes;
  // Starts at 1 for whoever created the frame; the object deletes itself when the count reaches 0.
  std::atomic<int> refs{1};
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override {
    // Kept in a local variable because the member no longer exists after the delete.
    int n = --refs;
    if (n == 0) delete this;
    return n;
  }
  const unsigned char* GetData() override { return reinterpret_cast<const unsigned char*>(bytes.data()); }
  std::uint32_t GetSize() override { return static_cast<std::uint32_t>(bytes.size()); }
};

// Frames are [len][u64 id][payload]; the server sends every frame back.
struct RawTransport : Subject, QVN::TLI::AcceptorEvents, QVN::TLI::ConnectorEvents, QVN::TLI::ConnectionEvents {
  QVN::TLI::Factory* factory = GetQVNTLIFactory();
  QVN::TLI::Acceptor* acceptor = nullptr;
  QVN::TLI::Connector* connector = nullptr;
  std::mutex lock;
  std::condition_variable cv;
  QVN::TLI::Connection* client = nullptr;
  std::vector<QVN::TLI::Connection*> accepted;
  // Shared by all callers, and atomic so that two threads sending at the same time never get the
  // same id.
  std::atomic<std::uint64_t> next{1};
  std::mutex send_lock;
  Waiters waiters;

  // Listens before it connects, then waits until OnConnect has stored the client connection, so
  // the callers made later always have one to send on.
  RawTransport() {
    const std::string address = "127.0.0.1:" + std::to_string(testkit::FreePort());
    factory->CreateAcceptor(this, &acceptor);
    acceptor->Listen(address);
    factory->CreateConnector(this, &connector);
    connector->Connect(address);
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return client != nullptr; });
  }
  // Pairs each AddRef from OnAccept and OnConnect with a Release, and clears the event target
  // first because it is this object. The factory goes last, after everything made with it.
  ~RawTransport() override {
    {
      std::lock_guard<std::mutex> g(lock);
      for (auto* c : accepted) {
        c->SetEvents(nullptr, nullptr);
        c->Release();
      }
    }
    client->SetEvents(nullptr, nullptr);
    client->Release();
    connector->Release();
    acceptor->Release();
    factory->Release();
  }
  void OnAccept(QVN::TLI::Acceptor*, QVN::TLI::Connection* c) override {
    // The pointer is kept beyond the callback, so it needs a reference of its own.
    c->AddRef();
    c->SetEvents(this, nullptr);
    std::lock_guard<std::mutex> g(lock);
    accepted.push_back(c);
  }
  void OnConnect(QVN::TLI::Connector*, QVN::TLI::Connection* c) override {
    c->AddRef();
    c->SetEvents(this, nullptr);
    std::lock_guard<std::mutex> g(lock);
    client = c;
    cv.notify_all();
  }
  void OnPacket(QVN::TLI::Connection* c, QVN::TLI::Packet* p) override {
    // Both ends of the connection report to this one handler; the pointer tells them apart. The
    // server side sends the same packet object back, without copying it.
    if (c != client) {
      c->Send(p);  // the server side echoes
      return;
    }
    std::uint64_t id;
    // The id sits after the 4 length bytes and the payload after 12. memcpy avoids an unaligned
    // read, and no byte swap is needed because the same process wrote the id.
    std::memcpy(&id, p->GetData() + 4, 8);
    waiters.Complete(id, std::string(reinterpret_cast<const char*>(p->GetData()) + 12, p->GetSize() - 12));
  }
  void OnDisconnect(QVN::TLI::Connection*) override {}

  Call MakeCaller() override {
    return [this](const std::string& d, std::string* r) {
      auto* f = new Frame;
      const std::uint64_t id = next++;
      // The length covers the 12 header bytes as well: a 64-byte request gives 76.
      std::uint32_t len = htonl(static_cast<std::uint32_t>(d.size() + 12));
      f->bytes.append(reinterpret_cast<char*>(&len), 4).append(reinterpret_cast<const char*>(&id), 8).append(d);
      client->Send(f);
      // Gives up the reference the frame was created with; from here on f must not be touched.
      f->Release();
      return waiters.Wait(id, r);
    };
  }
};

// ---------------------------------------------------------------- transfer sessions

using namespace QVN::TRANSFERLIB;

// Server and client of one session in the same object: the server side answers in OnRequest, the
// client side completes its waiters in OnResponse.
struct Sessions : Subject, ServerEvents, ServerWorkerEvents, ClientEvents {
  Factory* factory = GetQVNTLFactory();
  Server* server = nullptr;
  Client* client = nullptr;
  std::mutex lock;
  std::condition_variable cv;
  // The state last reported by OnStateChanged, guarded by lock.
  std::uint32_t state = 0;
  Waiters waiters;

  // Starts the server before the client connects, then blocks without a time limit until the
  // client reports Authorized. Measurements thus never include the login.
  Sessions() {
    const std::string address = "127.0.0.1:" + std::to_string(testkit::FreePort());
    factory->CreateServer("KVD", this, &server, nullptr);
    server->Start(address.c_str());
    factory->CreateClient("MSLibrary", this, &client, nullptr);
    client->Connect(address.c_str(), "u", "p");
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return state == Authorized; });
  }
  ~Sessions() override {
    client->Disconnect();
    client->Release();
    server->Stop();
    server->Release();
    factory->Release();
  }
  // Registers this object for the worker's events as well, which is how OnRequest comes to be
  // called.
  void OnConnect(Server*, ServerWorker* w) override { w->SetEvents(this, nullptr); }
  void OnDisconnect(Server*, ServerWorker*, std::uint32_t) override {}
  bool OnAuthorize(ServerWorker*, const char*, const char*, const char*, std::uint32_t) override { return true; }
  // Echoes the payload under the same id, addressed to the sender, so that the client can match it
  // to its waiting caller.
  void OnRequest(Connection* c, std::uint64_t id, const char* d, std::uint32_t n, const char*, const char* sender) override {
    c->SendResponse(id, d, n, sender, 0);
  }
  void OnResponse(Connection*, std::uint64_t id, const char* d, std::uint32_t n, const char*, std::uint32_t) override {
    // The bytes are copied into a string because the waiting caller reads them on another thread,
    // after this callback.
    waiters.Complete(id, std::string(d, n));
  }
  void OnSimpleData(Connection*, const char*, std::uint32_t, const char*) override {}
  void OnStateChanged(Client*, std::uint32_t s, std::uint32_t) override {
    std::lock_guard<std::mutex> g(lock);
    state = s;
    cv.notify_all();
  }
  Call MakeCaller() override {
    return [this](const std::string& d, std::string* r) {
      std::uint64_t seq = 0;
      // SendRequest supplies the id in seq, so the response may arrive before Wait is called; the
      // slot made by Complete covers that. A refused request returns false without waiting.
      if (client->SendRequest(d.data(), static_cast<std::uint32_t>(d.size()), "KVD", "MSLibrary", &seq) != 0) return false;
      return waiters.Wait(seq, r);
    };
  }
};

// ---------------------------------------------------------------- measurements

struct Latency {
  double p50_us, p99_us;
};

Latency MeasureLatency(Subject& s, int rounds) {
  Call call = s.MakeCaller();
  std::string req(64, 'q'), reply;
  // Unmeasured calls first, so that connection start-up and first allocations do not show in the
  // percentiles.
  for (int i = 0; i < 50; ++i) call(req, &reply);
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    call(req, &reply);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 2000 rounds these are entries 1000 and 1980 of the sorted times. rounds must be at least
  // 1, or there is nothing to index.
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Runs one thread per caller for the given span and divides finished calls by the time taken.
double MeasureRate(Subject& s, int callers, std::chrono::milliseconds span) {
  std::vector<Call> calls;
  // Callers are made before the threads start, so plain TCP's connects stay out of the measured
  // time.
  for (int i = 0; i < callers; ++i) calls.push_back(s.MakeCaller());
  std::atomic<bool> stop{false};
  std::atomic<long> count{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      std::string req(64, 'q'), reply;
      while (!stop) {
        // A caller whose call fails stops for good; the others go on, so a failure shows as a
        // lower rate.
        if (!calls[i](req, &reply)) break;
        ++count;
      }
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& t : threads) t.join();
  // The clock is read after the joins, so the calls still running at the stop are counted together
  // with their time.
  return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

double MeasureLarge(Subject& s, int rounds) {
  Call call = s.MakeCaller();
  std::string req(10u << 20, 'L'), reply;
  // One unmeasured round lets buffers grow to the 10 MB size first.
  call(req, &reply);
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) call(req, &reply);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Five rounds move 2 x 5 x 10 = 100 MB, so half a second gives 200 MB/s.
  return 2.0 * rounds * req.size() / (1 << 20) / secs;  // both directions, MB/s
}

}  // namespace

int main(int argc, char** argv) {
  // One 10 MB frame must pass the raw transport too.
  QVN::TLI::Settings t;
  // Reads the current settings, changes two limits and writes all of them back, before any subject
  // is created. 64 MB leaves ample room for the 10 MB payload and its header.
  GetQVNTLISettings(&t);
  t.maxFrameSize = 64u << 20;
  t.maxUntrustedFrameSize = 64u << 20;
  SetQVNTLISettings(&t);
  if (argc > 1) {
    // For a profiler: one measurement of the sessions alone, repeated.
    Sessions xfer;
    const std::string only = argv[1];
    for (int i = 0; i < 5; ++i) {
      if (only == "p50") std::printf("p50 %.1f us\n", MeasureLatency(xfer, 5000).p50_us);
      else if (only == "x16") std::printf("x16 %.0f req/s\n", MeasureRate(xfer, 16, 1000ms));
      else if (only == "10mb") std::printf("10 MB %.1f MB/s\n", MeasureLarge(xfer, 5));
      else {
        std::fprintf(stderr, "usage: xferlib_bench [p50|x16|10mb]\n");
        return 2;
      }
    }
    return 0;
  }
  // All three exist for the whole run but are measured one after another, so an idle subject adds
  // its threads but no traffic.
  PlainTcp tcp;
  RawTransport raw;
  Sessions xfer;
  // The order matters below: entries 0 and 1 are the baselines, entry 2 is the one being judged.
  Subject* subjects[] = {&tcp, &raw, &xfer};
  const char* names[] = {"plain tcp", "netlayer", "xferlib"};

  std::printf("%-10s %10s %10s %12s %12s %12s\n", "", "p50 us", "p99 us", "req/s x1", "req/s x16", "10MB MB/s");
  double p50[3], p99[3], r1[3], r16[3], big[3];
  for (int i = 0; i < 3; ++i) {
    Latency l = MeasureLatency(*subjects[i], 2000);
    p50[i] = l.p50_us;
    p99[i] = l.p99_us;
    r1[i] = MeasureRate(*subjects[i], 1, 1000ms);
    r16[i] = MeasureRate(*subjects[i], 16, 1000ms);
    big[i] = MeasureLarge(*subjects[i], 5);
    std::printf("%-10s %10.1f %10.1f %12.0f %12.0f %12.1f\n", names[i], p50[i], p99[i], r1[i], r16[i], big[i]);
  }
  std::printf("\nxferlib as a ratio (time: lower is better; rates: higher is better)\n");
  std::printf("%-14s %10s %10s %12s %12s %12s\n", "baseline", "p50", "p99", "req/s x1", "req/s x16", "10MB");
  for (int b = 0; b < 2; ++b) {
    // Each figure of entry 2 is divided by the baseline's: a p50 of 60 us against 40 us prints
    // 1.50, which is slower, while 1.50 in a rate column is faster.
    std::printf("%-14s %10.2f %10.2f %12.2f %12.2f %12.2f\n", b ? "vs netlayer" : "vs plain tcp", p50[2] / p50[b],
                p99[2] / p99[b], r1[2] / r1[b], r16[2] / r16[b], big[2] / big[b]);
  }
  std::printf("(req/s x16: 16 callers on one session against 16 plain sockets, one each)\n");
  std::printf("\ngoals against plain tcp        ratio     goal\n");
  // The goals are only printed; a missed one does not change the exit code.
  std::printf("round trip p50                %6.2f   <= 1.30 %s\n", p50[2] / p50[0],
              p50[2] / p50[0] <= 1.3 ? "met" : "not met");
  std::printf("10 MB echo                    %6.2f   >= 0.80 %s\n", big[2] / big[0],
              big[2] / big[0] >= 0.8 ? "met" : "not met");
  std::printf("16 callers                    %6.2f   >= 0.50 %s\n", r16[2] / r16[0],
              r16[2] / r16[0] >= 0.5 ? "met" : "not met");
  return 0;
}
