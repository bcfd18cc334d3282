// Sessions between a client and a server: in one process through the
// scripted peers, and across two processes with xferpeer_server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "testkit/testkit.h"
#include "xferpeer/xferpeer.h"

using namespace QVN::TRANSFERLIB;
using namespace std::chrono_literals;
using xferpeer::Message;
using xferpeer::ScriptedClient;
using xferpeer::ScriptedServer;

namespace {

// Ticks of 100 ms: a request times out after 4 s, a silent session is probed
// every 0.5 s.
Settings Fast() {
  Settings s;
  s.tickMs = 100;
  s.requestTimeoutTicks = 40;
  s.keepAliveTicks = 5;
  s.reconnectDelayMs = 300;
  return s;
}

std::map<std::string, std::string> FastEnv() {
  return {{"VXL_XFER_TICK_MS", "100"},
          {"VXL_XFER_TIMEOUT_TICKS", "40"},
          {"VXL_XFER_KEEPALIVE_TICKS", "5"},
          {"VXL_XFER_RECONNECT_MS", "300"}};
}

std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

ScriptedServer::Options ServerOptions(Settings s = Fast()) {
  ScriptedServer::Options o;
  o.name = "KVD";
  o.user = "admin";
  o.password = "secret";
  o.settings = s;
  return o;
}

ScriptedClient::Options ClientOptions(Settings s = Fast()) {
  ScriptedClient::Options o;
  o.name = "MSLibrary";
  o.settings = s;
  return o;
}

// The scripted server in a child process.
class PeerProcess {
 public:
  PeerProcess(int port, std::vector<std::string> extra = {}) : port_(port), extra_(std::move(extra)) {}
  void Start() {
    testkit::Process::Options o;
    o.args = {"--listen", Address(port_), "--name", "KVD", "--user", "admin", "--password", "secret"};
    o.args.insert(o.args.end(), extra_.begin(), extra_.end());
    o.env = FastEnv();
    ASSERT_TRUE(process_.Start(testkit::BuildFile("xferpeer_server"), o));
    ASSERT_TRUE(testkit::WaitFor([&] { return process_.Output().find("listening") != std::string::npos; }, 20s))
        << process_.Output();
  }
  void Stop() { process_.Stop(); }
  testkit::Process& process() { return process_; }

 private:
  int port_;
  std::vector<std::string> extra_;
  testkit::Process process_;
};

}  // namespace

class XferTwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testkit::FreePort();
    peer_ = std::make_unique<PeerProcess>(port_, std::vector<std::string>{"--silence", "hold", "--echo-simple", "ack:"});
    peer_->Start();
  }
  testkit::TempRoot root_;
  int port_ = 0;
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(XferTwoProcesses, HandshakeLoginRequestsAndOneWayData) {
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized)) << "states seen: " << c.States().size();
  EXPECT_EQ(c.States(), (std::vector<std::uint32_t>{Connecting, Handshaked, Authorized}));
  EXPECT_STREQ(c.client()->GetPeerName(), "KVD");
  EXPECT_EQ(std::string(c.client()->GetRemoteAddress()), Address(port_));
  EXPECT_NE(std::string(c.client()->GetLocalAddress()).find("127.0.0.1:"), std::string::npos);

  Message r = c.Call("ping");
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.data, "re:ping");
  EXPECT_EQ(r.recipient, "MSLibrary");

  ASSERT_EQ(c.SendSimpleData("note"), 0u);
  ASSERT_TRUE(c.WaitReceived(2));
  auto got = c.Received();
  EXPECT_EQ(got[1].kind, Message::kSimpleData);
  EXPECT_EQ(got[1].data, "ack:note");

  // A second Connect while the attempt's connector exists is refused.
  EXPECT_EQ(c.client()->Connect(Address(port_).c_str()), kAlreadyConnecting);
}

TEST_F(XferTwoProcesses, TenMegabytesTravelInFragmentsBothWays) {
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  std::string big(10u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  Message r = c.Call(big, 60s);
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(r.data.size(), big.size() + 3);
  EXPECT_TRUE(r.data.compare(3, std::string::npos, big) == 0);
}

TEST_F(XferTwoProcesses, UnansweredRequestIsAnsweredOnceByTheWatchdog) {
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t seq = c.Request("hold");
  ASSERT_NE(seq, 0u);
  Message r;
  ASSERT_TRUE(c.WaitResponse(seq, &r, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3500ms);
  EXPECT_EQ(r.result, kResponseTimedOut);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(r.recipient, "MSLibrary");
  // The session goes on, and no second answer follows.
  EXPECT_EQ(c.Call("after").data, "re:after");
  EXPECT_EQ(c.AnswersFor(seq), 1u);
  EXPECT_EQ(c.State(), Authorized);
}

TEST_F(XferTwoProcesses, KeepAliveHoldsAnIdleSession) {
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  // Longer than the request time-out and many probe periods.
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(c.States().back(), Authorized);
  EXPECT_EQ(c.Call("still").data, "re:still");
}

TEST_F(XferTwoProcesses, ServerStopFailsWaitingRequestsAndClientReconnects) {
  // A request time-out far beyond the wait below.
  Settings slow = Fast();
  slow.requestTimeoutTicks = 600;
  ScriptedClient c(ClientOptions(slow));
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  const std::uint64_t seq = c.Request("hold");
  std::this_thread::sleep_for(200ms);
  const auto stop = std::chrono::steady_clock::now();
  peer_->Stop();
  ASSERT_TRUE(c.WaitState(Disconnected));
  Message r;
  ASSERT_TRUE(c.WaitResponse(seq, &r, 10s));
  EXPECT_EQ(r.result, kResponseTimedOut);
  // At once, not after the request time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s);
  EXPECT_EQ(c.client()->SendSimpleData("x", 1, "KVD"), kNotConnected);

  // With the server down, attempts fail and are retried.
  c.Disconnect();
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Reconnecting));
  peer_ = std::make_unique<PeerProcess>(port_);
  peer_->Start();
  ASSERT_TRUE(c.WaitState(Authorized, 30s));
  auto states = c.States();
  EXPECT_NE(std::find(states.begin(), states.end(), ConnectFailed), states.end());
  EXPECT_EQ(c.Call("back").data, "re:back");
}

TEST_F(XferTwoProcesses, RefusedLoginIsStateFourAndItsDataIsIgnored) {
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "wrong"), 0u);
  ASSERT_TRUE(c.WaitState(AuthorizationFailed));
  Message r = c.Call("ping");
  EXPECT_EQ(r.result, kResponseTimedOut);
  EXPECT_EQ(c.State(), AuthorizationFailed);
}

// ---------------------------------------------------------------- one process

class XferOneProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testkit::FreePort();
    server_ = std::make_unique<ScriptedServer>(ServerOptions());
    ASSERT_EQ(server_->Start(Address(port_)), 0u);
  }
  void TearDown() override { server_.reset(); }
  testkit::TempRoot root_;
  int port_ = 0;
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(XferOneProcess, AnswersInAnyOrderReachTheirCallers) {
  server_->AnswerInBatches(8);
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 8; ++i) seqs.push_back(c.Request("q" + std::to_string(i)));
  for (int i = 0; i < 8; ++i) {
    Message r;
    ASSERT_TRUE(c.WaitResponse(seqs[i], &r));
    EXPECT_EQ(r.data, "re:q" + std::to_string(i));
    EXPECT_EQ(r.result, 0u);
  }
  // Last asked, first answered.
  auto got = c.Received();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front().id, seqs.back());
}

// Small messages may leave on the sender's own thread, large ones are cut by the
// data queue: from every sending thread they still arrive whole and in the
// order that thread sent them.
TEST_F(XferOneProcess, MixedSizesFromSeveralThreadsArriveWholeInEachThreadsOrder) {
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  constexpr int kThreads = 4, kEach = 60;
  auto text = [](int t, int i) {
    std::string head = std::to_string(t) + ":" + std::to_string(i) + ":";
    // Every third message spans several fragments.
    return i % 3 == 1 ? head + std::string(40000 + 97 * i, static_cast<char>('a' + t)) : head;
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(c.SendSimpleData(text(t, i)), 0u);
    });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(server_->WaitReceived(kThreads * kEach, 60s)) << server_->Received().size();
  int next[kThreads] = {};
  for (const Message& m : server_->Received()) {
    ASSERT_EQ(m.kind, Message::kSimpleData);
    const int t = std::stoi(m.data);
    ASSERT_TRUE(t >= 0 && t < kThreads) << m.data.substr(0, 20);
    const int i = next[t]++;
    EXPECT_EQ(m.data, text(t, i)) << "thread " << t << " message " << i;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

// Callers on one session share its writes, and the server's session thread
// leaves the writing of its answers to the data queue while more requests
// wait: every caller still gets its own answer, whole.
TEST_F(XferOneProcess, SixteenCallersOnOneSessionEachGetTheirOwnAnswers) {
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  constexpr int kCallers = 16, kEach = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string q = std::to_string(t) + "/" + std::to_string(i) + ":";
        // Now and then one of several fragments among the small ones.
        if (i % 25 == 7) q += std::string(50000 + 13 * t, static_cast<char>('A' + t));
        const Message r = c.Call(q, 60s);
        if (r.result != 0 || r.data != "re:" + q) ++wrong;
      }
    });
  for (auto& th : callers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(c.State(), static_cast<std::uint32_t>(Authorized));
}

TEST_F(XferOneProcess, RequestWithOwnIdGetsOneAnswerAndNoLateTimeout) {
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  ASSERT_EQ(c.client()->SendRequestWithId(777, "abc", 3, "KVD", "MSLibrary"), 0u);
  ASSERT_TRUE(c.WaitReceived(1));
  EXPECT_EQ(c.Received()[0].id, 777u);
  EXPECT_EQ(c.Received()[0].data, "re:abc");
  // Past the request time-out: no false second answer.
  std::this_thread::sleep_for(4600ms);
  EXPECT_EQ(c.AnswersFor(777), 1u);
  EXPECT_EQ(c.Received().size(), 1u);
}

TEST_F(XferOneProcess, ServerLooksUpScriptedAnswersAndCountsStatistics) {
  server_->Answer("GetValue /a", "value 1", 0);
  server_->Answer("GetValue /b", "", 7);
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  Message a = c.Call("GetValue /a");
  EXPECT_EQ(a.data, "value 1");
  Message b = c.Call("GetValue /b");
  EXPECT_EQ(b.result, 7u);
  EXPECT_EQ(b.data, "");
  EXPECT_EQ(server_->LoginsAccepted(), 1u);
  ASSERT_TRUE(server_->WaitRequests(2));
  EXPECT_EQ(server_->Received()[0].sender, "MSLibrary");
  EXPECT_EQ(server_->Received()[0].recipient, "KVD");
  EXPECT_GT(server_->BytesReceived(), 0u);
}

TEST_F(XferOneProcess, EncryptWithPeerKeyDecryptsOnThePeer) {
  ScriptedClient c(ClientOptions());
  Data* d = nullptr;
  EXPECT_EQ(c.client()->Encrypt("x", 1, &d), kNotConnected);
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  const std::string plain(200, 'p');
  ASSERT_EQ(c.client()->Encrypt(plain.data(), static_cast<std::uint32_t>(plain.size()), &d), 0u);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetSize(), 3u * 128u);
  const std::string cipher(d->GetData(), d->GetSize());
  d->Release();
  Data* own = nullptr;
  EXPECT_EQ(c.client()->Decrypt(cipher.data(), static_cast<std::uint32_t>(cipher.size()), &own), kFailure)
      << "the client's own key must not open text sealed for the server";
}

TEST_F(XferOneProcess, DisconnectEndsTheSessionAndReportsStateZero) {
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  ASSERT_TRUE(testkit::WaitFor([&] { return server_->Sessions() == 1; }));
  c.Disconnect();
  EXPECT_EQ(c.State(), Disconnected);
  ASSERT_TRUE(testkit::WaitFor([&] { return server_->Sessions() == 0; }));
  // A new Connect after Disconnect works again on the same client.
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  EXPECT_EQ(c.Call("again").data, "re:again");
}

TEST_F(XferOneProcess, DisconnectAnswersRequestsStillQueued) {
  server_->Silence("x");
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  // The big one keeps the send queue busy; the small ones wait behind it.
  std::vector<std::uint64_t> seqs{c.Request(std::string(8u << 20, 'b'))};
  for (int i = 0; i < 5; ++i) seqs.push_back(c.Request("x"));
  c.Disconnect();
  for (auto seq : seqs) {
    Message r;
    ASSERT_TRUE(c.WaitResponse(seq, &r, 10s)) << seq;
    EXPECT_NE(r.result, 0u);
    EXPECT_EQ(c.AnswersFor(seq), 1u);
  }
}

TEST_F(XferOneProcess, ServerStopClosesOpenSessions) {
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  server_->Stop();
  EXPECT_EQ(server_->Sessions(), 0u);
  ASSERT_TRUE(c.WaitState(Disconnected));
}

TEST_F(XferOneProcess, StartTwiceRestartAndRebind) {
  Server* s = server_->server();
  EXPECT_STREQ(s->GetName(), "KVD");
  EXPECT_EQ(s->Start(Address(port_).c_str()), kRejectedAddress);
  EXPECT_EQ(s->Restart(), 0u);
  ScriptedClient c(ClientOptions());
  ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
  ASSERT_TRUE(c.WaitState(Authorized));
  const int other = testkit::FreePort();
  EXPECT_EQ(s->Rebind(Address(other).c_str()), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return !testkit::PortOpen(port_); }));
  ScriptedClient d(ClientOptions());
  ASSERT_EQ(d.Connect(Address(other), "admin", "secret"), 0u);
  ASSERT_TRUE(d.WaitState(Authorized));
  EXPECT_EQ(d.Call("moved").data, "re:moved");
  EXPECT_EQ(s->Rebind("999.1.1.1:80"), kRejectedAddress);
}

TEST(XferFactory, CreateRefusesBadArguments) {
  Factory* f = CreateFactory(Fast());
  ASSERT_NE(f, nullptr);
  struct NullEvents : ClientEvents {
    void OnRequest(Connection*, std::uint64_t, const char*, std::uint32_t, const char*, const char*) override {}
    void OnResponse(Connection*, std::uint64_t, const char*, std::uint32_t, const char*, std::uint32_t) override {}
    void OnSimpleData(Connection*, const char*, std::uint32_t, const char*) override {}
    void OnStateChanged(Client*, std::uint32_t, std::uint32_t) override {}
  } events;
  Client* client = nullptr;
  EXPECT_EQ(f->CreateClient("", &events, &client, nullptr), kFailure);
  EXPECT_EQ(f->CreateClient("x", nullptr, &client, nullptr), kFailure);
  EXPECT_EQ(f->CreateClient("x", &events, nullptr, nullptr), kFailure);
  EXPECT_EQ(client, nullptr);
  ASSERT_EQ(f->CreateClient("x", &events, &client, nullptr), 0u);
  // Never connected: Disconnect only has nothing to stop.
  client->Disconnect();
  EXPECT_EQ(client->SendRequestWithId(1, "a", 1, "b", "c"), kNotConnected);
  client->Release();
  f->Release();

  Factory* g = GetQVNTLFactory();
  ASSERT_NE(g, nullptr);
  g->Release();
}

TEST(XferFactory, ConnectAddressResults) {
  testkit::TempRoot root;
  ScriptedClient c(ClientOptions());
  EXPECT_EQ(c.Connect("not an address"), kRejectedAddress);
  ASSERT_TRUE(c.WaitState(Connecting));
  // The attempt's connector is kept: a second Connect is refused until Disconnect.
  EXPECT_EQ(c.Connect("127.0.0.1:2055"), kAlreadyConnecting);
  c.Disconnect();
  EXPECT_EQ(c.State(), Disconnected);
  const std::size_t before = c.States().size();
  // Nothing listens: the attempt fails and is retried.
  ASSERT_EQ(c.Connect(Address(testkit::FreePort())), 0u);
  ASSERT_TRUE(c.WaitState(Reconnecting));
  auto s = c.States();
  ASSERT_GE(s.size(), before + 3);
  EXPECT_EQ(s[before], Connecting);
  EXPECT_EQ(s[before + 1], ConnectFailed);
  EXPECT_EQ(s[before + 2], Reconnecting);
  // The retry shows Disconnected, then fails again.
  ASSERT_TRUE(testkit::WaitFor([&] { return c.States().size() >= before + 6; }, 20s));
  c.Disconnect();
  EXPECT_EQ(c.State(), Disconnected);
}
