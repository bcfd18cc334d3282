// Two processes: key exchange and framed packets both ways, then a peer
// that closes, a peer that dies, and a connect that fails.
#include <gtest/gtest.h>

#include <csignal>

#include "net_helpers.h"
#include "netlayer/security.h"
#include "netlayer/transfer_packets.h"
#include "testkit/testkit.h"

using namespace QVN;
using namespace nltest;

namespace {

// Builds a packet from one received frame and lets Load decode its fields. The caller owns the
// result and must Release it. A null result passes through unchanged: the callers' dynamic_cast
// then gives null too, and their ASSERT_NE reports it.
TRANSFERLIB::Packet* Parse(const std::string& frame) {
  auto* p = TRANSFERLIB::CreatePacket(reinterpret_cast<const unsigned char*>(frame.data()),
                                      static_cast<std::uint32_t>(frame.size()));
  if (p) p->Load();
  return p;
}

// Member order matters: the sink's constructor takes the address of rec, so rec is declared first
// and is destroyed last, after the connection and connector have been given back.
struct Client {
  explicit Client(TLI::Factory* f) : sink(&rec) {
    EXPECT_EQ(f->CreateConnector(&sink, connector.Out()), 0u);
  }
  ~Client() {
    sink.ReleaseConnection();
    connector.Reset();
  }
  Recorder rec;
  ConnectSink sink;
  Ref<TLI::Connector> connector;
};

// Save runs before Send so that the packet has its serialized form when the transport takes it.
// The function uses up the caller's reference, which is why the callers can pass a new packet
// directly.
void SendPacket(TLI::Connection* c, TRANSFERLIB::Packet* p) {
  p->Save();
  EXPECT_EQ(c->Send(p), 0u);
  p->Release();
}

}  // namespace

TEST(NetlayerTwoProcesses, KeyExchangeAndPacketsBothWays) {
  testkit::TempRoot root;
  const int port = testkit::FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  testkit::Process peer(testkit::BuildFile("netlayer_peer"), {{address}, {}, "", ""});
  // Connecting before the peer listens would fail the first attempt, so its output is polled for
  // the marker first.
  ASSERT_TRUE(testkit::WaitFor([&] { return peer.Output().find("LISTENING") != std::string::npos; },
                               std::chrono::seconds(30)))
      << peer.Output();

  Ref<TLI::Factory> factory(GetQVNTLIFactory());
  TRANSFERLIB::Security mine;
  {
    Client client(factory.p);
    ASSERT_EQ(client.connector->Connect(address), 0u);
    ASSERT_TRUE(client.sink.WaitCall());
    TLI::Connection* c = client.sink.connection;
    ASSERT_NE(c, nullptr);

    SendPacket(c, new TRANSFERLIB::HandshakeRequestPacket(1, 0, "client", mine.GetPublicKey()));
    ASSERT_TRUE(client.rec.WaitFrames(1));
    TRANSFERLIB::Packet* reply = Parse(client.rec.frames[0]);
    auto* hs = dynamic_cast<TRANSFERLIB::HandshakeResponsePacket*>(reply);
    ASSERT_NE(hs, nullptr);
    EXPECT_EQ(hs->GetSequence(), 1u);
    EXPECT_EQ(hs->GetName(), "peer");
    TRANSFERLIB::PublicKey* peerKey = nullptr;
    // The key is parsed out of hs before reply is released, since hs points into the same packet.
    // peerKey is separate and stays usable until FreePublicKey.
    ASSERT_EQ(TRANSFERLIB::Security::ParsePublicKey(hs->GetPublicKey(), &peerKey), 0u);
    reply->Release();

    const char kSecret[] = "user\0secret and a text longer than one block of eighty-six bytes, so two";
    // The explicit length keeps the embedded zero byte and drops only the terminator: 72 bytes
    // plus 40 exclamation marks make 112. That exceeds one 86-byte block, so two blocks are
    // encrypted and the cipher is 256 bytes, 128 for each.
    const std::string secret = std::string(kSecret, sizeof kSecret - 1) + std::string(40, '!');
    std::string cipher;
    ASSERT_EQ(mine.Encrypt(secret, cipher, peerKey), 0u);
    EXPECT_EQ(cipher.size(), 256u);
    SendPacket(c, new TRANSFERLIB::SimpleDataPacket(2, 99, "data", cipher, true,
                                                    static_cast<std::uint32_t>(cipher.size())));
    ASSERT_TRUE(client.rec.WaitFrames(2));
    TRANSFERLIB::Packet* echo = Parse(client.rec.frames[1]);
    auto* resp = dynamic_cast<TRANSFERLIB::DataResponsePacket*>(echo);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->GetSequence(), 2u);
    EXPECT_EQ(resp->GetContext(), 99u);
    std::string plain;
    ASSERT_EQ(mine.Decrypt(resp->GetFragment(), plain), 0u);
    // The peer answers with the text reversed, which proves that it decrypted the data and
    // encrypted a new answer instead of returning the same bytes.
    EXPECT_EQ(plain, std::string(secret.rbegin(), secret.rend()));
    echo->Release();
    TRANSFERLIB::Security::FreePublicKey(peerKey);

    // The peer closes the connection.
    SendPacket(c, new TRANSFERLIB::SimpleDataPacket(3, 0, "close", "", true, 0));
    ASSERT_TRUE(client.rec.WaitDisconnects(1));
  }
  {
    // Garbage makes the peer close; it keeps serving others.
    Client bad(factory.p);
    ASSERT_EQ(bad.connector->Connect(address), 0u);
    ASSERT_TRUE(bad.sink.WaitCall());
    ASSERT_NE(bad.sink.connection, nullptr);
    // Frame gives the bad content a valid envelope, so the content is what the peer has to reject.
    BytesPacket garbage(Frame(std::string("\x04 not a data request")));
    bad.sink.connection->Send(&garbage);
    ASSERT_TRUE(bad.rec.WaitDisconnects(1));
  }
  {
    // The peer process dies: the connection reports its disconnect.
    Client client(factory.p);
    ASSERT_EQ(client.connector->Connect(address), 0u);
    ASSERT_TRUE(client.sink.WaitCall());
    ASSERT_NE(client.sink.connection, nullptr);
    peer.Signal(SIGKILL);
    ASSERT_TRUE(client.rec.WaitDisconnects(1));
    // Waiting for the process to end makes sure that the port has no listener when the next block
    // connects.
    peer.Wait();
  }
  {
    // Nobody listens any more: the connect fails.
    Client client(factory.p);
    // Connect still returns 0 here, because it only starts the attempt. The failure arrives later,
    // through the sink, as a null connection.
    ASSERT_EQ(client.connector->Connect(address), 0u);
    ASSERT_TRUE(client.sink.WaitCall());
    EXPECT_EQ(client.sink.connection, nullptr);
  }
}
