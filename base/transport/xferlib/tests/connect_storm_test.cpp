// Many clients connecting and going again at once, most before their login
// is through, against a transfer server in another process and in this one.
// A client that hangs in Connect or Disconnect stops the test with a report
// instead of leaving it to the runner's time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"
#include "xferpeer/xferpeer.h"

using namespace QVN::TRANSFERLIB;
using namespace std::chrono_literals;
using xferpeer::ScriptedClient;
using xferpeer::ScriptedServer;

namespace {

Settings Fast() {
  Settings s;
  s.tickMs = 50;
  s.requestTimeoutTicks = 100;
  s.keepAliveTicks = 20;
  s.reconnectDelayMs = 100;
  s.logSink = [](const char*) {};  // thousands of cut sessions: not worth a line each
  return s;
}

// The client that checks the server after a storm: it tries once (a session that ends
// in its handshake is not made again), so its handshake and login may take as long as
// the check waits. Under a sanitizer on a loaded machine the server's answer to them
// can take longer than the storm clients' 5 s.
Settings AfterStormSettings() {
  Settings s = Fast();
  s.requestTimeoutTicks = 500;  // 25 s
  return s;
}

std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

// Aborts the process when the storm has made no progress for a long while:
// a hang then shows as a failure with the stacks in the core, not as a
// time-out of the whole test program.
class StallGuard {
 public:
  explicit StallGuard(std::atomic<int>& progress, std::chrono::seconds limit)
      : progress_(progress), thread_([this, limit] { Watch(limit); }) {}
  ~StallGuard() {
    done_ = true;
    thread_.join();
  }

 private:
  void Watch(std::chrono::seconds limit) {
    int last = progress_.load();
    auto since = std::chrono::steady_clock::now();
    while (!done_.load()) {
      std::this_thread::sleep_for(100ms);
      const int now = progress_.load();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > limit) {
        std::fprintf(stderr, "connect storm: no progress for %lld s after %d rounds; aborting\n",
                     static_cast<long long>(limit.count()), now);
        std::abort();
      }
    }
  }

  std::atomic<int>& progress_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// threads clients, each connecting and disconnecting rounds times; every
// tenth round waits for the login first.
void Storm(const std::string& address, int threads, int rounds, bool login) {
  std::atomic<int> progress{0};
  StallGuard guard(progress, 60s);
  std::vector<std::unique_ptr<ScriptedClient>> clients;
  for (int t = 0; t < threads; ++t) {
    ScriptedClient::Options o;
    o.name = "Flicker" + std::to_string(t);
    o.settings = Fast();
    clients.push_back(std::make_unique<ScriptedClient>(o));
  }
  std::vector<std::thread> workers;
  std::atomic<int> authorized{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ScriptedClient& c = *clients[t];
      for (int i = t; i < rounds; i += threads) {
        c.Connect(address, login ? "admin" : "", login ? "secret" : "");
        if (login && i % 10 == 0 && c.WaitState(Authorized, 10s)) ++authorized;
        c.Disconnect();
        ++progress;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(progress.load(), rounds);
  if (login) {
    EXPECT_GT(authorized.load(), 0);
  }
  clients.clear();
  ++progress;
}

// Counts what a client reports; nothing else.
struct QuietEvents : ClientEvents {
  void OnRequest(Connection*, std::uint64_t, const char*, std::uint32_t, const char*, const char*) override {}
  void OnResponse(Connection*, std::uint64_t, const char*, std::uint32_t, const char*, std::uint32_t) override {}
  void OnSimpleData(Connection*, const char*, std::uint32_t, const char*) override {}
  void OnStateChanged(Client*, std::uint32_t newState, std::uint32_t) override {
    if (newState == ConnectFailed) ++failed;
  }
  std::atomic<int> failed{0};
};

}  // namespace

TEST(XferConnectStorm, ClientsRetryingAnAddressNobodyListensOnAreLetGoAtAnyMoment) {
  // Clients of one factory (as a server that connects back to its peers
  // makes them) connect where nothing listens, retry every few milliseconds
  // and are disconnected and released at random moments of that cycle.
  testkit::TempRoot root;
  const std::string address = Address(testkit::FreePort());
  Settings s = Fast();
  s.reconnectDelayMs = 2;
  Factory* factory = CreateFactory(s);
  ASSERT_NE(factory, nullptr);
  std::atomic<int> progress{0};
  QuietEvents events;
  {
    StallGuard guard(progress, 60s);
    std::vector<std::thread> workers;
    const int threads = 8;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::minstd_rand random(static_cast<unsigned>(t + 1));
        for (int i = t; i < 1000; i += threads) {
          Client* c = nullptr;
          ASSERT_EQ(factory->CreateClient("Notify", &events, &c, nullptr), 0u);
          EXPECT_EQ(c->Connect(address.c_str()), 0u);
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
          c->Disconnect();
          c->Release();
          ++progress;
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  EXPECT_EQ(progress.load(), 1000);
  EXPECT_GT(events.failed.load(), 0);
  factory->Release();
}

TEST(XferConnectStorm, ThousandConnectsAgainstAServerProcess) {
  testkit::TempRoot root;
  const int port = testkit::FreePort();
  testkit::Process server;
  testkit::Process::Options o;
  o.args = {"--listen", Address(port), "--name", "KVD", "--user", "admin", "--password", "secret"};
  o.env = {{"VXL_XFER_TICK_MS", "50"}, {"VXL_XFER_KEEPALIVE_TICKS", "20"}};
  ASSERT_TRUE(server.Start(testkit::BuildFile("xferpeer_server"), o));
  ASSERT_TRUE(testkit::WaitFor([&] { return server.Output().find("listening") != std::string::npos; }, 30s))
      << server.Output();

  Storm(Address(port), 8, 1000, true);

  // The server is still whole: a new client logs in and is answered.
  ScriptedClient::Options co;
  co.name = "AfterStorm";
  co.settings = AfterStormSettings();
  ScriptedClient after(co);
  ASSERT_EQ(after.Connect(Address(port), "admin", "secret"), 0u);
  ASSERT_TRUE(after.WaitState(Authorized, 30s));
  EXPECT_EQ(after.Call("ping").data, "re:ping");
  EXPECT_TRUE(server.Running());
}

TEST(XferConnectStorm, ThousandConnectsAgainstAServerInProcess) {
  testkit::TempRoot root;
  const int port = testkit::FreePort();
  ScriptedServer::Options so;
  so.name = "KVD";
  so.settings = Fast();
  ScriptedServer server(so);
  ASSERT_EQ(server.Start(Address(port)), 0u);

  // Without credentials: the sessions end between handshake and login.
  Storm(Address(port), 6, 1000, false);

  ASSERT_TRUE(testkit::WaitFor([&] { return server.Sessions() == 0; }, 30s)) << server.Sessions();
  ScriptedClient::Options co;
  co.name = "AfterStorm";
  co.settings = AfterStormSettings();
  ScriptedClient after(co);
  ASSERT_EQ(after.Connect(Address(port), "admin", "secret"), 0u);
  ASSERT_TRUE(after.WaitState(Authorized, 30s));
  EXPECT_EQ(after.Call("ping").data, "re:ping");
}
