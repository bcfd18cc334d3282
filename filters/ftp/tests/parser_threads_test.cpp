// The parser's threads at work: keep-alive sends from its own thread, driven by a
// timer thread, while the data thread scans and delivers (run under
// ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "ftp_parser.h"

namespace {

// Runs the parser against in-memory peers and compares the bytes that reach the client with the
// expected ones. ThreadTimer calls its listeners from a thread of its own, and World stands in for
// both connections and both event sinks, collecting output under one mutex. The first test feeds a
// download in pieces with keep-alive set and slow event callbacks; the second hands over a whole
// download before the 150 reply, with a client that blocks until that reply arrives. The data
// threads are joined before the results are compared.
class ThreadTimer : public FTP::ParserTimerIfc {
 public:
  ThreadTimer() : thread_([this] { Run(); }) {}
  ~ThreadTimer() override {
    // The flag must be set before the join, or Run would never leave its loop.
    stop_ = true;
    thread_.join();
  }
  std::uint32_t AddListener(FTP::TimerListener* l, std::int32_t ticks, bool) override {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // Ids start at 1, since the counter is raised before use. The countdown starts at the full
    // period.
    entries_[++next_] = {l, ticks, ticks};
    return next_;
  }
  void RemoveListener(std::uint32_t id) override {
    std::lock_guard<std::recursive_mutex> lk(mu_);  // waits for a tick that calls the entry
    entries_.erase(id);
  }

 private:
  void Run() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::recursive_mutex> lk(mu_);
      // Callbacks run with mu_ held. With ticks = 3, left goes 3, 2, 1, 0, so the listener is
      // called on every third pass; a period of zero or less never fires.
      for (auto& [id, e] : entries_)
        if (e.period > 0 && --e.left == 0) {
          e.left = e.period;
          e.listener->OnTimerEvent(id);
        }
    }
  }
  struct Entry {
    FTP::TimerListener* listener;
    std::int32_t period, left;
  };
  // Recursive, so a callback on the timer thread can call AddListener without deadlocking on the
  // lock Run already holds.
  std::recursive_mutex mu_;
  std::map<std::uint32_t, Entry> entries_;
  std::uint32_t next_ = 0;
  std::atomic<bool> stop_{false};
  // Declared last: the thread starts in the constructor and uses the lock, map and flag at once,
  // so they must be built before it.
  std::thread thread_;
};

struct World : FTP::FTPConnection, FTP::FTPParserEvents, FTP::FTPDataConnection, FTP::FTPDataEvents {
  std::mutex mu;
  std::string toClient, data;
  void SendRequest(const char*, std::uint32_t) override {}
  void SendResponse(const char* d, std::uint32_t n) override {
    std::lock_guard<std::mutex> lk(mu);
    toClient.append(d, n);
  }
  void OnSwitchToActiveMode(FTP::FTPParser*, const std::string&, std::uint32_t) override {}
  void OnSwitchToPassiveMode(FTP::FTPParser*, const std::string&, std::uint32_t) override {}
  void SendData(const char* d, std::uint32_t n) override {
    std::lock_guard<std::mutex> lk(mu);
    data.append(d, n);
  }
  bool OnFile(FTP::FTPParser*, const std::string&, const std::string&, std::uint64_t, bool) override { return Wait(); }
  bool OnData(FTP::FTPParser*, const std::string&, const char*, std::uint64_t, bool) override { return Wait(); }
  // Holds a callback for 30 ms while the timer sleeps about 1 ms per pass, leaving room for many
  // ticks during one event.
  bool Wait() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return true;
  }
};

TEST(ParserThreads, KeepAliveAndDeliveryNeverInterleaveOrRepeat) {
  // Outlives the parsers of both rounds, which hold a pointer to it.
  ThreadTimer timer;
  for (std::uint32_t type : {0u, 1u}) {
    World w;
    FTP::ParserSettings s;
    s.scanningType = type;
    s.maxFwdDataPerc = 0;
    s.keepAliveTimeout = 1;
    s.keepAliveDataChunk = 100;
    s.maxMemBuffer = 3000;
    s.dataAccumulationTime = 0;
    FTP::ParserEnvironment env;
    env.timer = &timer;
    auto* p = new FTP::FTPParser(&w, &w, s, {"127.0.0.1", "127.0.0.1"}, env);
    p->Impl().Attach(&w, &w, nullptr);
    std::string file;
    // Ten pieces of 500 bytes follow; 500 % 26 is 6, so each starts at a different letter and a
    // swapped or repeated piece changes the result.
    for (int i = 0; i < 5000; ++i) file += static_cast<char>('a' + i % 26);
    const std::string retr = "RETR f\r\n", size = "213 5000\r\n", opening = "150 ok\r\n";
    p->Impl().OnClientCommand(retr.data(), retr.size());
    p->ProcessResponse(size.data(), size.size());
    p->ProcessResponse(opening.data(), opening.size());
    std::thread dataThread([&] {
      for (std::size_t off = 0; off < file.size(); off += 500) p->Impl().OnDataChannelData(file.data() + off, 500);
    });
    dataThread.join();
    // Comes after the join, so the close is reported only once the last piece has been handed
    // over.
    p->Impl().OnDataConnectionClosed(&w, &w);
    p->Release();
    std::lock_guard<std::mutex> lk(w.mu);
    EXPECT_EQ(w.data, file) << type;
    // The 213 reply must not show up here, and the final reply must appear exactly once although
    // the test feeds none.
    EXPECT_EQ(w.toClient, opening + FTP::kTransferComplete) << type;
  }
}

// A client that reads the download only once it has the server's 1xx (as lftp does): the
// data side, sending a download that came whole before that reply, waits for the client;
// the 1xx still reaches it, ahead of the final reply.
struct WaitingClient : World {
  std::condition_variable cv;
  bool timedOut = false;
  // Atomic because the test thread polls it without taking mu.
  std::atomic<bool> sending{false};
  void SendData(const char* d, std::uint32_t n) override {
    sending = true;
    std::unique_lock<std::mutex> lk(mu);
    // Waiting releases mu, which lets SendResponse append the reply. The predicate also covers a
    // reply that came earlier, and the limit turns a deadlock into a failed test.
    if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return toClient.find("150") != std::string::npos; }))
      timedOut = true;
    data.append(d, n);
  }
  void SendResponse(const char* d, std::uint32_t n) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      toClient.append(d, n);
    }
    cv.notify_all();
  }
  bool OnData(FTP::FTPParser*, const std::string&, const char*, std::uint64_t, bool) override { return true; }
};

TEST(ParserThreads, ThePreliminaryReplyPassesWhileTheDataSideSendsTheDownload) {
  WaitingClient w;
  FTP::ParserSettings s;
  s.maxFwdDataPerc = 0;
  s.dataChunkSize = 100;
  FTP::ParserEnvironment env;
  auto* p = new FTP::FTPParser(&w, &w, s, {"127.0.0.1", "127.0.0.1"}, env);
  p->Impl().Attach(&w, &w, nullptr);
  const std::string file(1000, 'f');
  const std::string retr = "RETR f\r\n", size = "213 1000\r\n", opening = "150 ok\r\n";
  p->Impl().OnClientCommand(retr.data(), retr.size());
  p->ProcessResponse(size.data(), size.size());
  // All 1000 bytes announced by the 213 reply go in with one call, before any 150.
  std::thread dataThread([&] { p->Impl().OnDataChannelData(file.data(), file.size()); });
  // The data side holds the download's lock while it sends; the 1xx does not wait for it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!w.sending && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  // Tells a send that really began from a loop that ran out of time.
  EXPECT_TRUE(w.sending);
  EXPECT_FALSE(p->ProcessResponse(opening.data(), opening.size()));
  dataThread.join();
  p->Release();
  std::lock_guard<std::mutex> lk(w.mu);
  EXPECT_FALSE(w.timedOut);
  EXPECT_EQ(w.data, file);
  EXPECT_EQ(w.toClient, opening + FTP::kTransferComplete);
}

}  // namespace
