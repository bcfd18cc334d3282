// Sessions against a hand-driven peer on a plain socket: misbehaving clients
// and servers, limits, and the watchdog's answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netlayer/security.h"
#include "netlayer/tli.h"
#include "netlayer/transfer_packets.h"
#include "testkit/testkit.h"
#include "xferpeer/xferpeer.h"

using namespace QVN::TRANSFERLIB;
using namespace std::chrono_literals;
using xferpeer::Message;
using xferpeer::ScriptedClient;
using xferpeer::ScriptedServer;

namespace {

std::mutex log_lock;
std::vector<std::string> log_lines;
void CaptureLog(const char* line) {
  std::lock_guard<std::mutex> g(log_lock);
  log_lines.push_back(line);
}
bool Logged(const std::string& part) {
  std::lock_guard<std::mutex> g(log_lock);
  for (const auto& l : log_lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

Settings Fast() {
  Settings s;
  s.tickMs = 100;
  s.requestTimeoutTicks = 40;
  s.keepAliveTicks = 5;
  s.reconnectDelayMs = 300;
  s.logSink = CaptureLog;
  return s;
}

std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

struct PacketDeleter {
  void operator()(Packet* p) const {
    if (p) p->Release();
  }
};
using PacketPtr = std::unique_ptr<Packet, PacketDeleter>;

// A peer that speaks transfer packets by hand over one socket.
class RawPeer {
 public:
  explicit RawPeer(int fd = -1) : fd_(fd) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
    Security::FreePublicKey(key_);
  }
  bool Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Write(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Send(Packet* p) {
    p->Save();
    bool ok = Write(std::string(reinterpret_cast<const char*>(p->GetData()), p->GetSize()));
    p->Release();
    return ok;
  }
  // The next packet, or null on end of stream or time-out (eof() tells which).
  PacketPtr Read(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (buf_.size() >= 4) {
        std::uint32_t len = (std::uint8_t(buf_[0]) << 24) | (std::uint8_t(buf_[1]) << 16) |
                            (std::uint8_t(buf_[2]) << 8) | std::uint8_t(buf_[3]);
        if (buf_.size() >= len) {
          std::string frame = buf_.substr(0, len);
          buf_.erase(0, len);
          PacketPtr p(CreatePacket(reinterpret_cast<const unsigned char*>(frame.data()), len));
          if (p) p->Load();
          return p;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        return nullptr;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // Reads the next packet of a type, skipping keep-alive probes (answered).
  PacketPtr ReadType(int type, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      PacketPtr p = Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!p) return nullptr;
      if (p->GetType() == type) return p;
      if (p->GetType() == kKeepAliveRequest && answer_keepalive_) Send(new KeepAliveResponsePacket(p->GetSequence()));
    }
    return nullptr;
  }
  // True when the other side closed the stream within the time.
  bool WaitClosed(std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
      PacketPtr p = Read(200ms);
      if (p && p->GetType() == kKeepAliveRequest && answer_keepalive_) Send(new KeepAliveResponsePacket(p->GetSequence()));
    }
    return eof_;
  }
  // Client side: handshake and login; returns the login result byte, or -1.
  int Login(const std::string& user, const std::string& password) {
    Send(new HandshakeRequestPacket(next_++, 0, "raw", security_.GetPublicKey()));
    PacketPtr hs = ReadType(kHandshakeResponse);
    if (!hs) return -1;
    PublicKey* key = nullptr;
    if (Security::ParsePublicKey(static_cast<HandshakeResponsePacket*>(hs.get())->GetPublicKey(), &key) != 0) return -1;
    Security::FreePublicKey(key_);
    key_ = key;
    return Auth(user, password);
  }
  int Auth(const std::string& user, const std::string& password) {
    std::string plain = user + std::string(1, '\0') + password + std::string(1, '\0');
    std::string cipher;
    if (security_.Encrypt(plain, cipher, key_) != 0) return -1;
    Send(new AuthRequestPacket(next_++, cipher));
    PacketPtr ar = ReadType(kAuthResponse);
    if (!ar) return -1;
    return static_cast<AuthResponsePacket*>(ar.get())->GetResult();
  }
  // Server side: answers the client's handshake and login.
  bool AcceptLogin(bool ok) {
    PacketPtr hs = ReadType(kHandshakeRequest);
    if (!hs) return false;
    auto* h = static_cast<HandshakeRequestPacket*>(hs.get());
    peer_name_ = h->GetName();
    Send(new HandshakeResponsePacket(h->GetSequence(), "KVD", security_.GetPublicKey()));
    PacketPtr ar = ReadType(kAuthRequest);
    if (!ar) return false;
    Send(new AuthResponsePacket(ar->GetSequence(), ok ? 1 : 0));
    return true;
  }
  std::uint64_t Next() { return next_++; }
  void set_answer_keepalive(bool v) { answer_keepalive_ = v; }
  bool eof() const { return eof_; }
  int fd() const { return fd_; }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
  bool answer_keepalive_ = true;
  std::uint64_t next_ = 1;
  Security security_;
  PublicKey* key_ = nullptr;
  std::string peer_name_;
};

// A plain listening socket for a raw server peer.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  std::unique_ptr<RawPeer> Accept(std::chrono::milliseconds timeout = 10s) {
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
    return std::make_unique<RawPeer>(::accept(fd_, nullptr, nullptr));
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

ScriptedServer::Options ServerOptions(Settings s) {
  ScriptedServer::Options o;
  o.user = "admin";
  o.password = "secret";
  o.settings = s;
  return o;
}

std::string Chunk(std::size_t n, char c = 'x') { return std::string(n, c); }

}  // namespace

// ---------------------------------------------------------------- misbehaving clients

class XferBadClient : public ::testing::Test {
 protected:
  void Start(Settings s) {
    port_ = testkit::FreePort();
    server_ = std::make_unique<ScriptedServer>(ServerOptions(s));
    ASSERT_EQ(server_->Start(Address(port_)), 0u);
  }
  // The server still serves a well-behaved client afterwards.
  void ExpectStillServing() {
    server_->Answer("ok", "re:ok");
    ScriptedClient::Options o;
    o.settings = Fast();
    ScriptedClient c(o);
    ASSERT_EQ(c.Connect(Address(port_), "admin", "secret"), 0u);
    ASSERT_TRUE(c.WaitState(Authorized));
    EXPECT_EQ(c.Call("ok").data, "re:ok");
  }
  testkit::TempRoot root_;
  int port_ = 0;
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(XferBadClient, FloodsOverTheLimitsCloseTheSession) {
  struct Case {
    const char* what;
    std::uint64_t maxMessage;
    std::uint32_t maxPartial;
    std::uint64_t maxBuffered;
    // Fragment i of the flood: its sequence number.
    std::uint64_t (*seq)(int i);
    int count;
  };
  const Case cases[] = {
      {"one message past the size limit", 256 * 1024, 64, 1 << 30, [](int) -> std::uint64_t { return 100; }, 40},
      {"unfinished data past the session's limit", 1 << 20, 64, 256 * 1024,
       [](int i) -> std::uint64_t { return 100 + i % 3; }, 40},
      {"too many unfinished messages", 1 << 20, 4, 1 << 30, [](int i) -> std::uint64_t { return 100 + i; }, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = Fast();
    s.maxMessageSize = c.maxMessage;
    s.maxPartialMessages = c.maxPartial;
    s.maxBufferedBytes = c.maxBuffered;
    Start(s);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port_));
    ASSERT_EQ(peer.Login("admin", "secret"), 1);
    ASSERT_TRUE(testkit::WaitFor([&] { return server_->Sessions() == 1; }));
    for (int i = 0; i < c.count && !peer.eof(); ++i) {
      if (!peer.Send(new DataRequestPacket(c.seq(i), 0, "KVD", Chunk(16000), false, 0, "raw"))) break;
    }
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(testkit::WaitFor([&] { return server_->Sessions() == 0; }));
    EXPECT_TRUE(server_->Received().empty());
    ExpectStillServing();
    server_.reset();
  }
}

TEST_F(XferBadClient, RepeatedLoginsAreLoggedAndCloseTheSession) {
  Settings s = Fast();
  s.maxLoginAttempts = 3;
  Start(s);
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(port_));
  ASSERT_EQ(peer.Login("admin", "guess1"), 0);
  ASSERT_EQ(peer.Auth("admin", "guess2"), 0);
  EXPECT_TRUE(Logged("login refused for user 'admin'"));
  EXPECT_FALSE(Logged("guess1")) << "passwords never reach the log";
  ASSERT_EQ(peer.Auth("admin", "secret"), 1);  // a later good login still works
  EXPECT_EQ(peer.Auth("admin", "secret"), -1);  // the fourth is one too many
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_TRUE(Logged("too many logins"));
  EXPECT_TRUE(testkit::WaitFor([&] { return server_->Sessions() == 0; }));
  EXPECT_EQ(server_->LoginsRefused(), 2u);
  ExpectStillServing();
}

TEST_F(XferBadClient, RepeatedHandshakesCloseTheSession) {
  Settings s = Fast();
  s.maxLoginAttempts = 2;
  Start(s);
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(port_));
  Security own;
  for (int i = 0; i < 2; ++i) {
    peer.Send(new HandshakeRequestPacket(peer.Next(), 0, "raw", own.GetPublicKey()));
    ASSERT_NE(peer.ReadType(kHandshakeResponse), nullptr);
  }
  peer.Send(new HandshakeRequestPacket(peer.Next(), 0, "raw", own.GetPublicKey()));
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_TRUE(Logged("too many handshakes"));
}

TEST_F(XferBadClient, DataBeforeLoginIsDroppedUncounted) {
  Start(Fast());
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(port_));
  peer.Send(new HandshakeRequestPacket(peer.Next(), 0, "raw", Security().GetPublicKey()));
  ASSERT_NE(peer.ReadType(kHandshakeResponse), nullptr);
  const std::uint64_t before = server_->BytesReceived();
  peer.Send(new DataRequestPacket(peer.Next(), 0, "KVD", "early", true, 5, "raw"));
  peer.Send(new SimpleDataPacket(peer.Next(), 0, "KVD", "early", true, 5));
  // Nothing answers; the session stays open.
  EXPECT_EQ(peer.ReadType(kDataResponse, 700ms), nullptr);
  EXPECT_FALSE(peer.eof());
  EXPECT_TRUE(server_->Received().empty());
  EXPECT_EQ(server_->BytesReceived(), before);
}

TEST_F(XferBadClient, UnreadablePacketClosesTheSession) {
  Start(Fast());
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(port_));
  ASSERT_EQ(peer.Login("admin", "secret"), 1);
  // A request whose name field claims more bytes than the frame holds.
  std::string frame = {0, 0, 0, 30, 4, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0x7f, 0, 0, 0, 1, 'a', 'b', 'c', 'd'};
  ASSERT_TRUE(peer.Write(frame));
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_TRUE(testkit::WaitFor([&] { return server_->Sessions() == 0; }));
  EXPECT_TRUE(Logged("closing the session"));
}

TEST_F(XferBadClient, PeerThatStopsReadingDoesNotHoldTheServer) {
  QVN::TLI::Settings t;
  GetQVNTLISettings(&t);
  QVN::TLI::Settings fast = t;
  fast.sendTimeoutMs = 500;
  // Either layer may give up first: the session's writer (its queue or a write that
  // fails) or the transport's own send timeout; both say so in the log.
  fast.logSink = CaptureLog;
  SetQVNTLISettings(&fast);
  Settings s = Fast();
  s.sendTimeoutMs = 500;
  Start(s);
  server_->SetDefault(xferpeer::Reply{Chunk(1 << 20, 'r'), 0, false}, false);
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(port_));
  int small = 1 << 12;
  ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(peer.Login("admin", "secret"), 1);
  // Ask for far more than the socket buffers hold, and never read again.
  for (int i = 0; i < 40; ++i) peer.Send(new DataRequestPacket(peer.Next(), 0, "KVD", "big", true, 3, "raw"));
  EXPECT_TRUE(testkit::WaitFor([&] { return server_->Sessions() == 0; }, 30s));
  EXPECT_TRUE(Logged("closing"));
  SetQVNTLISettings(&t);
  ExpectStillServing();
}

// ---------------------------------------------------------------- misbehaving servers

class XferBadServer : public ::testing::Test {
 protected:
  ScriptedClient::Options Options() {
    ScriptedClient::Options o;
    o.settings = Fast();
    return o;
  }
  testkit::TempRoot root_;
  RawListener listener_;
};

TEST_F(XferBadServer, LocalTimeoutAnswerLeavesTheIncomingMessageWhole) {
  ScriptedClient c(Options());
  ASSERT_EQ(c.Connect(Address(listener_.port()), "admin", "secret"), 0u);
  auto peer = listener_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->AcceptLogin(true));
  ASSERT_TRUE(c.WaitState(Authorized));
  const std::uint64_t seq = c.Request("never answered");
  PacketPtr req = peer->ReadType(kDataRequest);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->GetSequence(), seq);
  // The server starts a long message of its own under the same sequence
  // number, addressed elsewhere, and keeps it going past the request's time-out.
  peer->Send(new DataResponsePacket(seq, 5000, "other", "part-one;", false, 0, 0));
  // Halfway through the request's time: the message is still alive.
  std::this_thread::sleep_for(2000ms);
  peer->Send(new DataResponsePacket(seq, 5000, "other", "part-mid;", false, 0, 0));
  Message r;
  ASSERT_TRUE(c.WaitResponse(seq, &r, 20s));
  EXPECT_EQ(r.result, kResponseTimedOut);
  EXPECT_EQ(r.data, "");
  peer->Send(new DataResponsePacket(seq, 5000, "other", "part-two", true, 26, 0));
  Message whole;
  ASSERT_TRUE(c.WaitResponse(5000, &whole, 10s));
  EXPECT_EQ(whole.result, 0u);
  EXPECT_EQ(whole.data, "part-one;part-mid;part-two");
}

TEST_F(XferBadServer, UnansweredKeepAliveBreaksTheSession) {
  ScriptedClient c(Options());
  ASSERT_EQ(c.Connect(Address(listener_.port()), "admin", "secret"), 0u);
  auto peer = listener_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->AcceptLogin(true));
  ASSERT_TRUE(c.WaitState(Authorized));
  peer->set_answer_keepalive(false);
  ASSERT_NE(peer->ReadType(kKeepAliveRequest), nullptr);
  ASSERT_TRUE(c.WaitState(Disconnected, 20s));
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(XferBadServer, UnansweredHandshakeBreaksTheSession) {
  ScriptedClient c(Options());
  ASSERT_EQ(c.Connect(Address(listener_.port()), "admin", "secret"), 0u);
  auto peer = listener_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_NE(peer->ReadType(kHandshakeRequest), nullptr);
  ASSERT_TRUE(c.WaitState(Disconnected, 20s));
  auto s = c.States();
  EXPECT_EQ(s.front(), Connecting);
  EXPECT_EQ(std::count(s.begin(), s.end(), Handshaked), 0);
}

TEST_F(XferBadServer, ClientAnswersTheServersKeepAliveAndTakesMismatchedLengths) {
  ScriptedClient c(Options());
  ASSERT_EQ(c.Connect(Address(listener_.port()), "admin", "secret"), 0u);
  auto peer = listener_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->AcceptLogin(true));
  ASSERT_TRUE(c.WaitState(Authorized));
  peer->Send(new KeepAliveRequestPacket(4242));
  PacketPtr ka = peer->ReadType(kKeepAliveResponse);
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->GetSequence(), 4242u);
  // Two fragments announcing a total they do not have: delivered empty, result 1.
  peer->Send(new DataResponsePacket(900, 0, "MSLibrary", "abc", false, 0, 0));
  peer->Send(new DataResponsePacket(900, 0, "MSLibrary", "def", true, 99, 0));
  // A request with a context: its id is the context.
  peer->Send(new DataRequestPacket(901, 31337, "MSLibrary", "q", true, 1, "KVD"));
  ASSERT_TRUE(c.WaitReceived(2));
  auto got = c.Received();
  EXPECT_EQ(got[0].id, 900u);
  EXPECT_EQ(got[0].result, kResponseLengthMismatch);
  EXPECT_EQ(got[0].data, "");
  EXPECT_EQ(got[1].kind, Message::kRequest);
  EXPECT_EQ(got[1].id, 31337u);
  EXPECT_EQ(got[1].sender, "KVD");
}

TEST_F(XferBadClient, SessionsOverTheCapAreRefused) {
  Settings s = Fast();
  s.maxWorkers = 2;
  Start(s);
  RawPeer a, b, c;
  ASSERT_TRUE(a.Connect(port_));
  ASSERT_EQ(a.Login("admin", "secret"), 1);
  ASSERT_TRUE(b.Connect(port_));
  ASSERT_EQ(b.Login("admin", "secret"), 1);
  ASSERT_TRUE(c.Connect(port_));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(Logged("refusing"));
  EXPECT_EQ(server_->Sessions(), 2u);
  // Room again once one goes.
  ::shutdown(a.fd(), SHUT_RDWR);
  ASSERT_TRUE(testkit::WaitFor([&] { return server_->Sessions() == 1; }));
  // The server drops the old session just after telling of it: retry.
  EXPECT_TRUE(testkit::WaitFor([&] {
    RawPeer d;
    return d.Connect(port_) && d.Login("admin", "secret") == 1;
  }, 15s, 100ms));
}

TEST_F(XferBadServer, MessagesAreCutAtTheFragmentSizes) {
  ScriptedClient c(Options());
  ASSERT_EQ(c.Connect(Address(listener_.port()), "admin", "secret"), 0u);
  auto peer = listener_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->AcceptLogin(true));
  ASSERT_TRUE(c.WaitState(Authorized));
  struct Case {
    std::size_t size;
    std::vector<std::size_t> fragments;
  };
  const Case cases[] = {{16365, {16365}}, {16366, {16365, 1}}, {3 * 16365, {16365, 16365, 16365}}, {0, {0}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.size);
    ASSERT_EQ(c.client()->SendRequestWithId(99, std::string(k.size, 'f').data(), static_cast<std::uint32_t>(k.size),
                                            "KVD", "MSLibrary"),
              0u);
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < k.fragments.size(); ++i) {
      PacketPtr p = peer->ReadType(kDataRequest);
      ASSERT_TRUE(p);
      auto* d = static_cast<DataRequestPacket*>(p.get());
      if (i == 0) seq = d->GetSequence();
      EXPECT_EQ(d->GetSequence(), seq);
      EXPECT_EQ(d->GetContext(), 99u);
      EXPECT_EQ(d->GetFragment().size(), k.fragments[i]);
      const bool last = i + 1 == k.fragments.size();
      EXPECT_EQ(d->IsLastFragment(), last);
      if (last) {
        EXPECT_EQ(d->GetTotalSize(), k.size);
      }
    }
  }
}

TEST_F(XferBadClient, ResponsesAreCutOneByteShorter) {
  Start(Fast());
  server_->Answer("a", std::string(16364, 'r'));
  server_->Answer("b", std::string(16365, 'r'));
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(port_));
  ASSERT_EQ(peer.Login("admin", "secret"), 1);
  peer.Send(new DataRequestPacket(peer.Next(), 0, "KVD", "a", true, 1, "raw"));
  PacketPtr one = peer.ReadType(kDataResponse);
  ASSERT_TRUE(one);
  EXPECT_TRUE(static_cast<DataPacket*>(one.get())->IsLastFragment());
  peer.Send(new DataRequestPacket(peer.Next(), 0, "KVD", "b", true, 1, "raw"));
  PacketPtr first = peer.ReadType(kDataResponse);
  PacketPtr second = peer.ReadType(kDataResponse);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(static_cast<DataPacket*>(first.get())->GetFragment().size(), 16364u);
  EXPECT_FALSE(static_cast<DataPacket*>(first.get())->IsLastFragment());
  EXPECT_EQ(static_cast<DataPacket*>(second.get())->GetFragment().size(), 1u);
  EXPECT_EQ(static_cast<DataPacket*>(second.get())->GetTotalSize(), 16365u);
  EXPECT_EQ(static_cast<DataResponsePacket*>(second.get())->GetResult(), 0);
}
