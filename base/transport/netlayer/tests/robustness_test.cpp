// Bad input from the network: the connection is closed with a log line, the
// acceptor keeps serving, threads and memory stay bounded.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>

#include <thread>

#include "internal.h"
#include "net_helpers.h"
#include "testkit/testkit.h"

using namespace QVN::TLI;
using namespace nltest;

namespace {

// Each case looks for its own line: the lines of peers that have not logged in are not
// held back to one a second in these tests.
[[maybe_unused]] const bool kEveryPeerLine = ::setenv("VXL_NET_PEER_LOG_MS", "0", 1) == 0;

class NetlayerRobustness : public ::testing::Test {
 protected:
  void TearDown() override {
    sink.ReleaseAll();
    acceptor.Reset();
    factory.Reset();
    Settings defaults;
    SetQVNTLISettings(&defaults);
  }
  template <class F>
  void Start(F change) {
    Settings s;
    s.logSink = &LogLines::Sink;
    change(s);
    SetQVNTLISettings(&s);
    factory.p = GetQVNTLIFactory();
    ASSERT_EQ(factory->CreateAcceptor(&sink, acceptor.Out()), 0u);
    for (int attempt = 0; attempt < 20; ++attempt) {
      port = testkit::FreePort();
      if (acceptor->Listen("127.0.0.1:" + std::to_string(port)) == 0) return;
    }
    FAIL() << "no free port";
  }
  AcceptorImpl* Acc() { return static_cast<AcceptorImpl*>(acceptor.p); }
  IOServiceThreadsPool* Pool() { return static_cast<FactoryImpl*>(factory.p)->Pool(); }
  // A well-behaved client still gets its frame through.
  void ExpectServing() {
    const std::size_t before = rec.FrameCount();
    RawSocket ok;
    ASSERT_TRUE(ok.Connect(port));
    ASSERT_TRUE(ok.Write(Frame("still serving")));
    ASSERT_TRUE(rec.WaitFrames(before + 1));
  }

  Recorder rec;
  AcceptSink sink{&rec};
  Ref<Factory> factory;
  Ref<Acceptor> acceptor;
  int port = 0;
};

std::string Be32(std::uint32_t n) {
  std::string s;
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>(n >> sh));
  return s;
}

}  // namespace

TEST_F(NetlayerRobustness, BadLengthsCloseTheConnection) {
  Start([](Settings& s) { s.maxFrameSize = 1024; });
  struct {
    const char* name;
    std::string bytes;
    const char* log;
  } cases[] = {
      {"over the maximum", Be32(1025) + "x", "frame length 1025 outside 4..1024"},
      {"far over the maximum", Be32(0xFFFFFFFFu), "frame length 4294967295"},
      {"length 0", Be32(0) + "abcd", "frame length 0 outside"},
      {"length 3", Be32(3), "frame length 3 outside"},
      {"garbage before a handshake", "GET / HTTP/1.0\r\n\r\n", "frame length 1195725856"},
  };
  std::size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket raw;
    ASSERT_TRUE(raw.Connect(port));
    ASSERT_TRUE(raw.Write(c.bytes));
    EXPECT_TRUE(raw.WaitClosed());
    ASSERT_TRUE(rec.WaitDisconnects(++n));
    EXPECT_TRUE(LogLines::Contains(c.log));
  }
  EXPECT_EQ(rec.FrameCount(), 0u);
  // A frame of exactly the maximum passes.
  RawSocket raw;
  ASSERT_TRUE(raw.Connect(port));
  ASSERT_TRUE(raw.Write(Frame(std::string(1020, 'm'))));
  ASSERT_TRUE(rec.WaitFrames(1));
  EXPECT_EQ(rec.frames[0].size(), 1024u);
}

TEST_F(NetlayerRobustness, LengthPastTheEndThenCloseDeliversNothing) {
  Start([](Settings&) {});
  RawSocket raw;
  ASSERT_TRUE(raw.Connect(port));
  ASSERT_TRUE(raw.Write(Be32(1000) + std::string(10, 'p')));
  raw.Close();
  ASSERT_TRUE(rec.WaitDisconnects(1));
  EXPECT_EQ(rec.FrameCount(), 0u);
  ExpectServing();
}

TEST_F(NetlayerRobustness, SilentPeerIsDropped) {
  Start([](Settings& s) { s.firstFrameTimeoutMs = 300; });
  RawSocket silent, partial;
  ASSERT_TRUE(silent.Connect(port));
  ASSERT_TRUE(partial.Connect(port));
  ASSERT_TRUE(partial.Write(Be32(100) + "half"));  // never completes a frame
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(partial.WaitClosed());
  ASSERT_TRUE(rec.WaitDisconnects(2));
  EXPECT_TRUE(LogLines::Contains("no complete frame within 300 ms"));
  // A peer that sent its first frame in time is not dropped later.
  RawSocket talker;
  ASSERT_TRUE(talker.Connect(port));
  ASSERT_TRUE(talker.Write(Frame("hello")));
  ASSERT_TRUE(rec.WaitFrames(1));
  // Nor is an outgoing connection to a server that says nothing.
  int quietPort = 0;
  int quiet = -1;
  for (int attempt = 0; attempt < 20 && quiet < 0; ++attempt) {
    quietPort = testkit::FreePort();
    quiet = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(quietPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(quiet, 4) != 0) {
      ::close(quiet);
      quiet = -1;
    }
  }
  ASSERT_GE(quiet, 0);
  Recorder outRec;
  ConnectSink out(&outRec);
  Ref<Connector> connector;
  ASSERT_EQ(factory->CreateConnector(&out, connector.Out()), 0u);
  ASSERT_EQ(connector->Connect("127.0.0.1:" + std::to_string(quietPort)), 0u);
  ASSERT_TRUE(out.WaitCall());
  ASSERT_NE(out.connection, nullptr);

  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(talker.Write(Frame("later")));
  ASSERT_TRUE(rec.WaitFrames(2));
  EXPECT_EQ(rec.DisconnectCount(), 2u);
  EXPECT_EQ(outRec.DisconnectCount(), 0u);
  out.ReleaseConnection();
  connector.Reset();
  ::close(quiet);
}

TEST_F(NetlayerRobustness, ConnectionLimitPerAcceptor) {
  Start([](Settings& s) { s.maxConnectionsPerAcceptor = 3; });
  std::vector<RawSocket> kept(3);
  for (auto& k : kept) ASSERT_TRUE(k.Connect(port));
  ASSERT_TRUE(sink.WaitAccepted(3));
  RawSocket extra;
  ASSERT_TRUE(extra.Connect(port));  // the kernel completes the handshake
  EXPECT_TRUE(extra.WaitClosed());
  EXPECT_TRUE(LogLines::Contains("3 connections already open"));
  EXPECT_EQ(Acc()->ConnectionCount(), 3u);
  // After one goes, a new one is taken again.
  kept[0].Close();
  ASSERT_TRUE(rec.WaitDisconnects(1));
  ASSERT_TRUE(testkit::WaitFor([&] { return Acc()->ConnectionCount() == 2; }));
  ExpectServing();
}

TEST_F(NetlayerRobustness, ThousandsOfConnectionsOpenedAndDropped) {
  Start([](Settings& s) { s.maxUntrustedPerAddress = 0; });
  sink.keep = false;  // the user keeps none of them
  const int kRounds = 20, kBatch = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<RawSocket> batch(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      ASSERT_TRUE(batch[i].Connect(port));
      switch (i % 4) {
        case 0: break;                                      // says nothing
        case 1: batch[i].Write(Be32(5000) + "partial"); break;  // frame cut short
        case 2: batch[i].Write("\xff\xff\xff\xff garbage"); break;
        case 3: batch[i].Write(Frame("ok")); break;
      }
    }
    for (int i = 0; i < kBatch; ++i) {
      if (i % 2) batch[i].Reset(); else batch[i].Close();
    }
  }
  const std::size_t total = kRounds * kBatch;
  ASSERT_TRUE(sink.WaitAccepted(total, 60s));
  ASSERT_TRUE(rec.WaitDisconnects(total, 60s)) << rec.DisconnectCount();
  EXPECT_TRUE(testkit::WaitFor([&] { return Acc()->ConnectionCount() == 0; }));
  // The connections share a few threads.
  EXPECT_LE(Pool()->ThreadCount(), 8u);
  ExpectServing();
}


TEST_F(NetlayerRobustness, PeersThatHaveNotLoggedInGetSmallFramesOnly) {
  Start([](Settings& s) { s.maxUntrustedFrameSize = 1000; });
  // A flood of unfinished frames bigger than a login is turned away at once.
  std::vector<RawSocket> flood(150);
  for (auto& f : flood) {
    ASSERT_TRUE(f.Connect(port));
    ASSERT_TRUE(f.Write(Be32(4u << 20) + std::string(4096, 'f')));
  }
  for (auto& f : flood) EXPECT_TRUE(f.WaitClosed());
  EXPECT_TRUE(LogLines::Contains("frame length 4194304 outside 4..1000"));
  // A login-sized frame passes; once its user trusts the peer, big frames do too.
  RawSocket peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Write(Frame(std::string(996, 'l'))));
  ASSERT_TRUE(rec.WaitFrames(1));
  ASSERT_TRUE(sink.WaitAccepted(151));
  sink.At(150)->SetTrusted();
  ASSERT_TRUE(peer.Write(Frame(std::string(1u << 20, 'b'))));
  ASSERT_TRUE(rec.WaitFrames(2));
  EXPECT_EQ(rec.frames[1].size(), (1u << 20) + 4);
}

TEST_F(NetlayerRobustness, PeersThatHaveNotLoggedInAreLimitedPerAddressAndInTheBytesTheyHold) {
  Start([](Settings& s) {
    s.maxUntrustedPerAddress = 4;
    s.untrustedBufferBudget = 10000;
  });
  std::vector<RawSocket> kept(4);
  for (auto& k : kept) ASSERT_TRUE(k.Connect(port));
  ASSERT_TRUE(sink.WaitAccepted(4));
  RawSocket fifth;
  ASSERT_TRUE(fifth.Connect(port));
  EXPECT_TRUE(fifth.WaitClosed());
  EXPECT_TRUE(LogLines::Contains("too many connections from that source have not logged in"));
  // One logs in: its place is free again.
  sink.At(0)->SetTrusted();
  ASSERT_TRUE(kept[0].Write(Frame("login")));
  ASSERT_TRUE(rec.WaitFrames(1));
  RawSocket another;
  ASSERT_TRUE(another.Connect(port));
  ASSERT_TRUE(sink.WaitAccepted(5));
  // Unfinished frames of the others beyond the budget close the peer that goes over.
  ASSERT_TRUE(kept[1].Write(Be32(6000) + std::string(4000, 'a')));
  ASSERT_TRUE(kept[2].Write(Be32(6000) + std::string(4000, 'a')));
  ASSERT_TRUE(rec.WaitDisconnects(0));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(kept[3].Write(Be32(6000) + std::string(4000, 'a')));
  EXPECT_TRUE(kept[3].WaitClosed());
  EXPECT_TRUE(LogLines::Contains("hold more than their budget of unfinished frames"));
  // The logged-in peer is not counted: it still sends big unfinished frames.
  ASSERT_TRUE(kept[0].Write(Be32(60000) + std::string(50000, 't') + std::string(9996, 'u')));
  ASSERT_TRUE(rec.WaitFrames(2));
  // Those that finish their frames hold nothing any more.
  ASSERT_TRUE(kept[1].Write(std::string(1996, 'a')));
  ASSERT_TRUE(rec.WaitFrames(3));
}

// A peer that talks but never logs in is closed after the log-in time-out;
// one that logged in stays.
TEST_F(NetlayerRobustness, PeerThatDoesNotLogInIsClosed) {
  Start([](Settings& s) { s.loginTimeoutMs = 300; });
  RawSocket talker, member;
  ASSERT_TRUE(talker.Connect(port));
  ASSERT_TRUE(member.Connect(port));
  ASSERT_TRUE(sink.WaitAccepted(2));
  sink.At(1)->SetTrusted();
  ASSERT_TRUE(talker.Write(Frame("hello")));
  ASSERT_TRUE(member.Write(Frame("login")));
  ASSERT_TRUE(rec.WaitFrames(2));
  EXPECT_TRUE(talker.WaitClosed());
  EXPECT_TRUE(LogLines::Contains("the peer has not logged in within 300 ms"));
  ASSERT_TRUE(rec.WaitDisconnects(1));
  ASSERT_TRUE(member.Write(Frame("still here")));
  ASSERT_TRUE(rec.WaitFrames(3));
  EXPECT_EQ(rec.DisconnectCount(), 1u);
}

TEST_F(NetlayerRobustness, AcceptKeepsGoingWhenDescriptorsRunOut) {
  Start([](Settings&) {});
  {
    std::vector<RawSocket> warm(48);
    for (auto& w : warm) ASSERT_TRUE(w.Connect(port));
    ASSERT_TRUE(sink.WaitAccepted(warm.size()));
    sink.ReleaseAll();
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return Acc()->ConnectionCount() == 0; }));
  ExpectServing();
  // The client sockets exist before the limit; the accepted ends do not fit.
  std::vector<int> clients;
  for (int i = 0; i < 30; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  // The limit caps descriptor numbers: leave two free numbers at most.
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  tight.rlim_cur = static_cast<rlim_t>(lowestFree + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const bool failed = testkit::WaitFor([] { return LogLines::Contains("; retrying"); });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(failed) << "the acceptor ran out of descriptors";
  for (int fd : clients) ::close(fd);
  // The acceptor recovers by itself once descriptors are free again.
  sink.ReleaseAll();
  ExpectServing();
  EXPECT_TRUE(testkit::WaitFor([] { return LogLines::Contains("works again"); }));
}
