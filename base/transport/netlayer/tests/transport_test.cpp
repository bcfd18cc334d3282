// Acceptor, connector and framed connections over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <cstdio>
#include <set>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal.h"
#include "net_helpers.h"
#include "testkit/testkit.h"

using namespace QVN::TLI;
using namespace nltest;

namespace {

// Gives each test a factory, an acceptor on a free loopback port and log lines that go to
// LogLines. Settings are applied through a free function and not per factory, so TearDown puts the
// defaults back before the next test. Members are destroyed in reverse order, which releases the
// acceptor before the factory.
class NetlayerTransport : public ::testing::Test {
 protected:
  void SetUp() override { Configure([](Settings&) {}); }
  void TearDown() override {
    Settings defaults;
    SetQVNTLISettings(&defaults);
  }
  template <class F>
  void Configure(F change) {
    Settings s;
    s.logSink = &LogLines::Sink;
    change(s);
    SetQVNTLISettings(&s);
    // A test may call Configure again to change a setting; the factory it already has is kept.
    if (!factory.p) factory.p = GetQVNTLIFactory();
  }
  std::string Address() { return "127.0.0.1:" + std::to_string(port); }
  // Creates an acceptor listening on a free port.
  void StartServer(AcceptorEvents* events) {
    // A failed assertion leaves only this helper, so the test body goes on after it.
    ASSERT_EQ(factory->CreateAcceptor(events, acceptor.Out()), 0u);
    // Another process can take the port between FreePort and Listen, so a failed Listen is tried
    // again with a new port, up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
      port = testkit::FreePort();
      if (acceptor->Listen(Address()) == 0) return;
    }
    FAIL() << "no free port";
  }
  FactoryImpl* Impl() { return static_cast<FactoryImpl*>(factory.p); }

  Ref<Factory> factory;  // released last
  int port = 0;
  Ref<Acceptor> acceptor;
};

}  // namespace

// The table pins the edges: port 11 is accepted and 10 is not, 65535 is accepted and 65536 is not.
// A second colon, a space in the host, an empty host and a letter in the port are refused too.
TEST(NetlayerAddress, Validation) {
  struct {
    const char* address;
    bool valid;
  } cases[] = {
      {"127.0.0.1:2055", true},  {"0.0.0.0:2056", true},   {"localhost:2055", true},
      {"host_1.example:65535", true}, {"1.2.3.4:11", true},
      {"127.0.0.1:10", false},   {"127.0.0.1:65536", false}, {"127.0.0.1", false},
      {"127.0.0.1:", false},     {"a:b:2055", false},      {"::1:2055", false},
      {"127.0.0.1:5", false},    {"127.0.0.1:123456", false}, {"host name:2055", false},
      {":2055", false},          {"", false},              {"127.0.0.1:20a5", false},
  };
  for (auto& c : cases) EXPECT_EQ(IsValidAddress(c.address), c.valid) << c.address;
}

TEST_F(NetlayerTransport, CreateChecksArguments) {
  // A non-null start value shows that the failing call itself writes null to the output.
  Acceptor* a = reinterpret_cast<Acceptor*>(1);
  EXPECT_EQ(factory->CreateAcceptor(nullptr, &a), 7u);
  EXPECT_EQ(a, nullptr);
  Connector* c = reinterpret_cast<Connector*>(1);
  EXPECT_EQ(factory->CreateConnector(nullptr, &c), 7u);
  EXPECT_EQ(c, nullptr);
  AcceptSink sink(nullptr);
  EXPECT_EQ(factory->CreateAcceptor(&sink, nullptr), 6u);
  EXPECT_EQ(Impl()->Pool()->BusyCount(), 0u) << "nothing was created";
}

TEST_F(NetlayerTransport, ListenResults) {
  AcceptSink sink(nullptr);
  StartServer(&sink);
  // The results differ by cause: 8 for an acceptor that already listens, 5 for an address that is
  // malformed or does not resolve, 6 for a failed bind.
  EXPECT_EQ(acceptor->Listen(Address()), 8u) << "already listening";

  Ref<Acceptor> other;
  ASSERT_EQ(factory->CreateAcceptor(&sink, other.Out()), 0u);
  // The .invalid domain is reserved and does not resolve, so that address is well formed but fails
  // at the lookup.
  for (const char* bad : {"127.0.0.1:10", "127.0.0.1:65536", "127.0.0.1", "a:b:c", "no.such.host.invalid:2055"})
    EXPECT_EQ(other->Listen(bad), 5u) << bad;
  // A port that is already listened on fails with a result, not an exception.
  EXPECT_EQ(other->Listen(Address()), 6u);
  EXPECT_TRUE(LogLines::Contains("failed at bind"));
  // The acceptor is still usable afterwards.
  int port2 = 0;
  // Starts at 6 to enter the loop, which retries only that result; another error ends it and fails
  // the check below.
  std::uint32_t r = 6;
  for (int attempt = 0; attempt < 20 && r == 6; ++attempt) {
    port2 = testkit::FreePort();  // may be taken again by a parallel test
    r = other->Listen("localhost:" + std::to_string(port2));
  }
  EXPECT_EQ(r, 0u);
  EXPECT_TRUE(testkit::PortOpen(port2));
}

TEST_F(NetlayerTransport, FramesBothWaysInOrder) {
  Recorder serverSide, clientSide;
  AcceptSink accepted(&serverSide);
  StartServer(&accepted);
  ConnectSink connected(&clientSide);
  Ref<Connector> connector;
  ASSERT_EQ(factory->CreateConnector(&connected, connector.Out()), 0u);
  ASSERT_EQ(connector->Connect(Address()), 0u);
  ASSERT_TRUE(connected.WaitCall());
  ASSERT_NE(connected.connection, nullptr);
  ASSERT_TRUE(accepted.WaitAccepted(1));
  Connection* server = accepted.At(0);
  Connection* client = connected.connection;
  server->SetTrusted();  // big frames are taken only from a peer its user trusts

  EXPECT_EQ(client->GetRemoteAddress(), Address());
  EXPECT_EQ(server->GetLocalAddress(), Address());
  // Both ends must agree on the client's port, which the test does not know in advance.
  EXPECT_EQ(server->GetRemoteAddress(), client->GetLocalAddress());

  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) sent.push_back(Frame("frame " + std::to_string(i)));
  sent.push_back(Frame(std::string(1 << 20, 'L')));  // spans many reads
  // The length field counts its own four bytes, so an empty frame has length 4 and the one before
  // it 1048580.
  sent.push_back(Frame(""));                         // length field 4
  for (auto& f : sent) {
    BytesPacket p(f);
    ASSERT_EQ(client->Send(&p), 0u);
  }
  ASSERT_TRUE(serverSide.WaitFrames(sent.size()));
  // Comparing the whole list checks the content, count and order of all 52 frames at once.
  EXPECT_EQ(serverSide.frames, sent);

  BytesPacket reply(Frame("reply"));
  ASSERT_EQ(server->Send(&reply), 0u);
  ASSERT_TRUE(clientSide.WaitFrames(1));
  EXPECT_EQ(clientSide.frames[0], Frame("reply"));
}

TEST_F(NetlayerTransport, FramesSplitAndJoinedOnTheWire) {
  Recorder rec;
  AcceptSink accepted(&rec);
  StartServer(&accepted);
  RawSocket raw;
  ASSERT_TRUE(raw.Connect(port));
  ASSERT_TRUE(accepted.WaitAccepted(1));

  // Two frames in one write: two packets, in order.
  ASSERT_TRUE(raw.Write(Frame("one") + Frame("two")));
  ASSERT_TRUE(rec.WaitFrames(2));
  EXPECT_EQ(rec.frames[0], Frame("one"));
  EXPECT_EQ(rec.frames[1], Frame("two"));

  // One frame in three writes: one packet after the third.
  const std::string f = Frame("split across three writes");
  // The cut after two bytes falls inside the 4-byte length field. The next ten bytes complete the
  // length but not the 29-byte frame, so the count must still be 2 before the last write.
  ASSERT_TRUE(raw.Write(f.substr(0, 2)));
  // The pauses let each piece arrive by itself; without them the pieces could be read together and
  // the split would go untested.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(raw.Write(f.substr(2, 10)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.FrameCount(), 2u);
  ASSERT_TRUE(raw.Write(f.substr(12)));
  ASSERT_TRUE(rec.WaitFrames(3));
  EXPECT_EQ(rec.frames[2], f);
  EXPECT_EQ(rec.FrameCount(), 3u);
}

TEST_F(NetlayerTransport, PeerCloseAndResetReachOnDisconnectOnce) {
  Recorder rec;
  AcceptSink accepted(&rec);
  StartServer(&accepted);
  RawSocket closing, resetting;
  ASSERT_TRUE(closing.Connect(port));
  ASSERT_TRUE(resetting.Connect(port));
  ASSERT_TRUE(accepted.WaitAccepted(2));
  closing.Close();
  resetting.Reset();
  ASSERT_TRUE(rec.WaitDisconnects(2));
  // Leaves time for a second report to turn up; the wait above ends as soon as two have come and
  // could not show a third.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.DisconnectCount(), 2u) << "exactly once each";
  EXPECT_NE(rec.disconnected[0], rec.disconnected[1]);
  // The acceptor forgot both: their threads went back to the pool.
  auto* impl = static_cast<AcceptorImpl*>(acceptor.p);
  EXPECT_TRUE(testkit::WaitFor([&] { return impl->ConnectionCount() == 0; }));
}

TEST_F(NetlayerTransport, ConnectFailureReportsNullConnection) {
  // Nothing listens on this port, so the attempt itself starts and returns 0, and the refusal
  // comes later through the sink as a null connection.
  const int unused = testkit::FreePort();
  ConnectSink sink(nullptr);
  Ref<Connector> connector;
  ASSERT_EQ(factory->CreateConnector(&sink, connector.Out()), 0u);
  EXPECT_EQ(connector->Connect("127.0.0.1:10"), 5u);
  EXPECT_EQ(connector->Connect("no.such.host.invalid:2055"), 5u);
  ASSERT_EQ(connector->Connect("127.0.0.1:" + std::to_string(unused)), 0u);
  ASSERT_TRUE(sink.WaitCall());
  // One call, not three: the two attempts refused with 5 reported their failure by the result
  // alone.
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(sink.connection, nullptr);

  // The same connector may try again once the attempt has ended.
  AcceptSink accepted(nullptr);
  StartServer(&accepted);
  ASSERT_EQ(connector->Connect(Address()), 0u);
  // The callback comes on another thread, so calls is read under the sink's lock. The count goes
  // to 2 because the failed attempt was the first call.
  ASSERT_TRUE(testkit::WaitFor([&] {
    std::lock_guard<std::mutex> lock(sink.m);
    return sink.calls == 2;
  }));
  EXPECT_NE(sink.connection, nullptr);
  EXPECT_EQ(connector->Connect(Address()), 6u) << "already connected";
  sink.ReleaseConnection();
  connector.Reset();
}

TEST_F(NetlayerTransport, OutgoingLocalPortsComeFromTheSystemsRange) {
  unsigned low = 0, high = 0;
  {
    FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%u %u", &low, &high), 2);
    std::fclose(f);
  }
  // Sockets stay open, so every port must differ from the ones before.
  std::vector<int> fds;
  std::set<unsigned> seen;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // A refusal is skipped, not failed, but the check after the loop wants at least one port to
    // have been bound.
    if (!BindFreeLocalPort(fd)) continue;  // the system is short of free ports
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const unsigned port = ntohs(a.sin_port);
    EXPECT_GE(port, low);
    EXPECT_LE(port, high);
    // insert reports false for a port seen before, which would mean that two open sockets were
    // given the same one.
    EXPECT_TRUE(seen.insert(port).second) << port;
  }
  EXPECT_FALSE(seen.empty());
  for (int fd : fds) ::close(fd);
}

TEST_F(NetlayerTransport, ConnectBackOnTheControlConnectionsLocalAddress) {
  // The control connection goes out; then a listener opens on its local
  // address and the far side connects back to it.
  Recorder storeSide, clientSide, notifySide;
  AcceptSink store(&storeSide);
  StartServer(&store);
  ConnectSink control(&clientSide);
  Ref<Connector> connector;
  ASSERT_EQ(factory->CreateConnector(&control, connector.Out()), 0u);
  ASSERT_EQ(connector->Connect(Address()), 0u);
  ASSERT_TRUE(control.WaitCall());
  ASSERT_NE(control.connection, nullptr);
  const std::string local = control.connection->GetLocalAddress();
  ASSERT_FALSE(local.empty());

  AcceptSink notifications(&notifySide);
  Ref<Acceptor> notifyServer;
  ASSERT_EQ(factory->CreateAcceptor(&notifications, notifyServer.Out()), 0u);
  // The control connection's own socket already holds this port, so the bind works only when the
  // sockets permit the address to be reused.
  ASSERT_EQ(notifyServer->Listen(local), 0u) << "listen on " << local;

  ConnectSink back(nullptr);
  Ref<Connector> backConnector;
  ASSERT_EQ(factory->CreateConnector(&back, backConnector.Out()), 0u);
  ASSERT_EQ(backConnector->Connect(local), 0u);
  ASSERT_TRUE(back.WaitCall());
  ASSERT_NE(back.connection, nullptr);
  ASSERT_TRUE(notifications.WaitAccepted(1));

  BytesPacket note(Frame("change notification"));
  ASSERT_EQ(back.connection->Send(&note), 0u);
  ASSERT_TRUE(notifySide.WaitFrames(1));
  EXPECT_EQ(notifySide.frames[0], Frame("change notification"));
  // The control connection still carries frames.
  BytesPacket request(Frame("request"));
  // Proves that the new listener on the same address did not take over or break the older
  // connection.
  ASSERT_EQ(control.connection->Send(&request), 0u);
  ASSERT_TRUE(storeSide.WaitFrames(1));
  back.ReleaseConnection();
  backConnector.Reset();
  notifyServer.Reset();
}

TEST_F(NetlayerTransport, ReleasingTheAcceptorClosesItsConnections) {
  Recorder rec;
  AcceptSink accepted(&rec);
  StartServer(&accepted);
  std::vector<RawSocket> clients(3);
  for (auto& c : clients) ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(accepted.WaitAccepted(3));
  acceptor.Reset();
  // Read without waiting, on purpose: Reset must not return before each of the three disconnects
  // has been reported.
  EXPECT_EQ(rec.DisconnectCount(), 3u) << "all reported before the release returned";
  for (auto& c : clients) EXPECT_TRUE(c.WaitClosed());
  EXPECT_FALSE(testkit::PortOpen(port));
}

TEST_F(NetlayerTransport, UserCloseAndSendAfterClose) {
  Recorder serverSide, clientSide;
  AcceptSink accepted(&serverSide);
  StartServer(&accepted);
  ConnectSink connected(&clientSide);
  Ref<Connector> connector;
  ASSERT_EQ(factory->CreateConnector(&connected, connector.Out()), 0u);
  ASSERT_EQ(connector->Connect(Address()), 0u);
  ASSERT_TRUE(connected.WaitCall());
  ASSERT_TRUE(accepted.WaitAccepted(1));
  Connection* server = accepted.At(0);
  server->Close();
  // The second Close must have no effect; the count of 1 at the end of the test covers it.
  server->Close();
  // Both ends must have noticed the close before the sends below, or a send could still be
  // accepted by the socket.
  ASSERT_TRUE(serverSide.WaitDisconnects(1));
  ASSERT_TRUE(clientSide.WaitDisconnects(1)) << "the peer sees the socket closed";
  BytesPacket p(Frame("late"));
  EXPECT_EQ(server->Send(&p), 6u);
  EXPECT_EQ(connected.connection->Send(&p), 6u);
  EXPECT_EQ(serverSide.DisconnectCount(), 1u);
}

TEST_F(NetlayerTransport, SendToAPeerThatStopsReadingTimesOut) {
  // Applied before StartServer, so that the acceptor is made with the short time-out.
  Configure([](Settings& s) { s.sendTimeoutMs = 300; });
  Recorder rec;
  AcceptSink accepted(&rec);
  StartServer(&accepted);
  RawSocket raw;  // never reads
  // The small receive buffer is set before Connect because the window offered to the sender is
  // negotiated there.
  int small = 4096;
  ::setsockopt(raw.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(raw.Connect(port));
  ASSERT_TRUE(accepted.WaitAccepted(1));
  // 8 MiB against a 4096-byte receive buffer: the sender's side fills up and Send has to wait for
  // a reader that does not come.
  BytesPacket big(Frame(std::string(8 << 20, 'x')));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(accepted.At(0)->Send(&big), 6u);
  // A wide bound for slow machines; it tells a time-out from a hang, not 300 ms from 400.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(rec.WaitDisconnects(1));
  EXPECT_TRUE(LogLines::Contains("send made no progress"));
  EXPECT_TRUE(raw.WaitClosed()) << "the broken connection closed its socket";
}

TEST_F(NetlayerTransport, SetEventsWaitsForACallbackUnderWay) {
  // Its OnPacket marks its start, sleeps, then marks its end, so that the test can act between the
  // two.
  struct Slow : ConnectionEvents {
    std::atomic<bool> inside{false}, done{false};
    void OnPacket(Connection*, Packet*) override {
      inside = true;
      std::this_thread::sleep_for(300ms);
      done = true;
    }
    void OnDisconnect(Connection*) override {}
  } slow;
  AcceptSink accepted(nullptr);
  StartServer(&accepted);
  RawSocket raw;
  ASSERT_TRUE(raw.Connect(port));
  ASSERT_TRUE(accepted.WaitAccepted(1));
  Connection* c = accepted.At(0);
  c->SetEvents(&slow, nullptr);
  ASSERT_TRUE(raw.Write(Frame("x")));
  // Without this wait SetEvents could run before the callback had begun, and the test would show
  // nothing.
  ASSERT_TRUE(testkit::WaitFor([&] { return slow.inside.load(); }));
  // Because this call waits, a caller may destroy its events object afterwards; slow itself is a
  // local that relies on it.
  c->SetEvents(nullptr, nullptr);
  EXPECT_TRUE(slow.done.load()) << "returned only after the callback";
}

TEST_F(NetlayerTransport, ConnectorReleaseClosesItsConnection) {
  Recorder serverSide, clientSide;
  AcceptSink accepted(&serverSide);
  StartServer(&accepted);
  auto connected = std::make_unique<ConnectSink>(&clientSide);
  Ref<Connector> connector;
  ASSERT_EQ(factory->CreateConnector(connected.get(), connector.Out()), 0u);
  ASSERT_EQ(connector->Connect(Address()), 0u);
  ASSERT_TRUE(connected->WaitCall());
  ASSERT_TRUE(accepted.WaitAccepted(1));
  // Drops the test's own reference first, so that the connector's release is what must close the
  // connection.
  connected->ReleaseConnection();
  connector.Reset();
  ASSERT_TRUE(serverSide.WaitDisconnects(1));
  // Handlers may still be finishing on pool threads when Reset returns, so the count is polled.
  EXPECT_TRUE(testkit::WaitFor([&] { return Impl()->Pool()->BusyCount() == 0; })) << "no handler left running";
}

TEST_F(NetlayerTransport, ACallbackThatBlocksDoesNotHoldUpOtherConnections) {
  // Holds each callback inside OnPacket until release is set. The wait gives up m while it sleeps,
  // so several connections can be stuck here together, each on its own thread.
  struct Blocking : ConnectionEvents {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    void OnPacket(Connection*, Packet*) override {
      std::unique_lock<std::mutex> g(m);
      inside = true;
      cv.notify_all();
      // The condition covers early wake-ups and a callback that arrives after release was set.
      cv.wait(g, [&] { return release; });
    }
    void OnDisconnect(Connection*) override {}
  } blocking;
  Recorder others;
  AcceptSink accepted(nullptr);
  StartServer(&accepted);
  // More blocked connections than the pool keeps threads.
  constexpr int kBlocked = 6, kOthers = 4;
  std::vector<RawSocket> raw(kBlocked + kOthers);
  for (auto& r : raw) ASSERT_TRUE(r.Connect(port));
  ASSERT_TRUE(accepted.WaitAccepted(raw.size()));
  // Which accepted end belongs to which socket does not matter: the first
  // ones block, the others record.
  for (int i = 0; i < kBlocked + kOthers; ++i)
    accepted.At(i)->SetEvents(i < kBlocked ? static_cast<ConnectionEvents*>(&blocking) : &others, nullptr);
  for (auto& r : raw) ASSERT_TRUE(r.Write(Frame("x")));
  // Checked while release is still false: all four frames must get through although up to six
  // callbacks are stuck.
  EXPECT_TRUE(others.WaitFrames(kOthers)) << others.FrameCount() << " of " << kOthers;
  {
    std::lock_guard<std::mutex> g(blocking.m);
    EXPECT_TRUE(blocking.inside);
    // Must come before the SetEvents calls below, which wait for running callbacks and would
    // otherwise block for good.
    blocking.release = true;
    blocking.cv.notify_all();
  }
  // Detaches blocking and others before these locals are destroyed.
  for (int i = 0; i < kBlocked + kOthers; ++i) accepted.At(i)->SetEvents(nullptr, nullptr);
}

TEST(NetlayerIOThreads, StrandsKeepOrderWhileOthersRunAndIdleThreadsEnd) {
  IOServiceThreadsPool pool(1, 100ms);
  constexpr int kStrands = 8, kPosts = 2000;
  std::vector<Strand> strands;
  for (int i = 0; i < kStrands; ++i) strands.push_back(pool.MakeStrand());
  std::vector<std::vector<int>> seen(kStrands);
  std::vector<std::atomic<int>> inside(kStrands);
  std::atomic<int> overlaps{0}, done{0};
  // Posts go round all eight strands for each n, so 16000 handlers compete for the pool and each
  // strand must still see 0 to 1999 in order.
  for (int n = 0; n < kPosts; ++n)
    for (int i = 0; i < kStrands; ++i)
      boost::asio::post(pool.Bind(strands[i], [&, i, n] {
        // fetch_add returns the earlier value; anything but 0 means that another handler of the
        // same strand is running.
        if (inside[i].fetch_add(1) != 0) ++overlaps;
        // seen[i] has no lock of its own and relies on the strand running one handler at a time.
        seen[i].push_back(n);
        inside[i].fetch_sub(1);
        ++done;
      }));
  // Each handler raises done last, so the vectors may be read once the total is reached.
  ASSERT_TRUE(testkit::WaitFor([&] { return done.load() == kStrands * kPosts; }, 60s));
  EXPECT_EQ(overlaps.load(), 0);
  for (int i = 0; i < kStrands; ++i)
    for (int n = 0; n < kPosts; ++n) ASSERT_EQ(seen[i][n], n) << "strand " << i;

  // Handlers that block on five strands: a sixth still runs, on a thread
  // started for it; once they are released the extra threads end.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 5; ++i)
    boost::asio::post(pool.Bind(strands[i], [&] {
      ++blocked;
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return release; });
    }));
  std::atomic<bool> ran{false};
  // Strand 5 is free while strands 0 to 4 are blocked, so its handler needs a thread beyond the
  // five that are held.
  boost::asio::post(pool.Bind(strands[5], [&] { ran = true; }));
  EXPECT_TRUE(testkit::WaitFor([&] { return ran.load() && blocked.load() == 5; }, 20s));
  EXPECT_GE(pool.ThreadCount(), 6u);
  {
    std::lock_guard<std::mutex> g(m);
    // Set under the lock, so that a handler between its check and its sleep cannot miss the
    // notification.
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(testkit::WaitFor([&] { return pool.ThreadCount() <= 2; }, 20s)) << pool.ThreadCount();
  pool.StopAll();
  // Read straight after StopAll, which therefore has to wait for its threads to end.
  EXPECT_EQ(pool.ThreadCount(), 0u);
}

TEST_F(NetlayerTransport, ThrowingHandlerIsLoggedAndTheConnectionGoesOn) {
  struct Throwing : ConnectionEvents {
    std::atomic<int> packets{0};
    void OnPacket(Connection*, Packet*) override {
      ++packets;
      throw std::runtime_error("handler bug");
    }
    void OnDisconnect(Connection*) override {}
  } throwing;
  AcceptSink accepted(nullptr);
  StartServer(&accepted);
  RawSocket raw;
  ASSERT_TRUE(raw.Connect(port));
  ASSERT_TRUE(accepted.WaitAccepted(1));
  accepted.At(0)->SetEvents(&throwing, nullptr);
  // Both frames go in one write, so the second is delivered only if the exception from the first
  // does not stop the reading.
  ASSERT_TRUE(raw.Write(Frame("a") + Frame("b")));
  ASSERT_TRUE(testkit::WaitFor([&] { return throwing.packets.load() == 2; }));
  EXPECT_TRUE(LogLines::Contains("packet handler failed: handler bug"));
  // A later write shows that the connection still reads after two exceptions.
  ASSERT_TRUE(raw.Write(Frame("c")));
  EXPECT_TRUE(testkit::WaitFor([&] { return throwing.packets.load() == 3; }));
  accepted.At(0)->SetEvents(nullptr, nullptr);
}

TEST_F(NetlayerTransport, ReleasingAConnectorEndsAnAttemptUnderWay) {
  // A listener whose backlog is full and that never accepts: further
  // connection attempts stay pending.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the kernel chooses one and getsockname below reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, because a blocking connect would hang the test itself once the backlog is
    // full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  ConnectSink sink(nullptr);
  Ref<Connector> connector;
  ASSERT_EQ(factory->CreateConnector(&sink, connector.Out()), 0u);
  ASSERT_EQ(connector->Connect("127.0.0.1:" + std::to_string(ntohs(a.sin_port))), 0u);
  std::this_thread::sleep_for(300ms);
  bool pending;
  {
    std::lock_guard<std::mutex> lock(sink.m);
    // Kernels differ in how many connections they take beyond the backlog. If the sink was already
    // called, the attempt has ended and there is nothing left to cancel.
    pending = sink.calls == 0;
  }
  if (pending) {
    const auto start = std::chrono::steady_clock::now();
    connector.Reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "no wait for the slow peer";
    // Read at once after Reset: the cancelled attempt must have been reported, once and with a
    // null connection, before the release returned.
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.connection, nullptr);
  }
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  // GTEST_SKIP returns from the test, so it stands after the sockets are closed.
  if (!pending) GTEST_SKIP() << "this system completed the attempt at once";
}
