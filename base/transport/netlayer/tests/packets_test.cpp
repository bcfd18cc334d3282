// Transfer packets: exact bytes, reading back, refusal of bad frames.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "netlayer/transfer_packets.h"

using namespace QVN::TRANSFERLIB;

namespace {

using Bytes = std::vector<unsigned char>;

// Packets are reference counted, so the smart pointer gives back its reference with Release and
// does not delete.
struct Releaser {
  void operator()(Packet* p) const {
    if (p) p->Release();
  }
};
using PacketPtr = std::unique_ptr<Packet, Releaser>;

// Save must run first, since it is what fills the bytes GetData points to. The result is a copy
// and outlives the packet.
Bytes Saved(Packet* p) {
  p->Save();
  return Bytes(p->GetData(), p->GetData() + p->GetSize());
}

// Writes the 13 header bytes by hand, without the packet code, so an error in the serializer
// cannot hide in the expected bytes as well. The size is whatever the caller states, which lets
// tests declare a wrong one.
Bytes Header(std::uint32_t size, std::uint8_t type, std::uint64_t seq) {
  Bytes b;
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(size >> s));
  b.push_back(type);
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(seq >> s));
  return b;
}

void Add(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<unsigned char>(x));
}
// Only the lowest length byte is filled, so the text must stay below 255 characters; the one added
// is for the NUL.
void AddText(Bytes& b, const std::string& s) {
  Add(b, {0, 0, 0, static_cast<int>(s.size() + 1), 1});
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
void AddBinary(Bytes& b, const std::string& s) {
  Add(b, {0, 0, 0, static_cast<int>(s.size()), 0});
  b.insert(b.end(), s.begin(), s.end());
}

// Returns null for a frame CreatePacket refuses, and lets the exception of Load through for one
// that is malformed further in.
PacketPtr Reload(const Bytes& bytes) {
  PacketPtr p(CreatePacket(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
  if (p) p->Load();
  return p;
}

// make is a function so that each case builds its packet only when the test runs it, and the test
// takes over the new object.
struct Case {
  const char* name;
  std::function<Packet*()> make;
  Bytes expected;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    Bytes b = Header(13, 7, 1);
    cases.push_back({"keepalive request", [] { return new KeepAliveRequestPacket(1); }, b});
  }
  {
    Bytes b = Header(13, 8, 0x0102030405060708ull);
    cases.push_back(
        {"keepalive response", [] { return new KeepAliveResponsePacket(0x0102030405060708ull); }, b});
  }
  {
    Bytes b = Header(14, 3, 9);
    Add(b, {1});
    cases.push_back({"auth response", [] { return new AuthResponsePacket(9, 1); }, b});
  }
  {
    // Sizes are written as fixed part plus contents, here 18 + 3 = 21 for "abc", so each case also
    // checks the size table.
    Bytes b = Header(18 + 3, 2, 5);
    AddBinary(b, "abc");
    cases.push_back({"auth request", [] { return new AuthRequestPacket(5, "abc"); }, b});
  }
  {
    Bytes b = Header(25 + 3 + 2, 0, 1);
    Add(b, {0});
    AddText(b, "KVD");
    // The explicit length 2 keeps the trailing NUL in the key; a plain literal would stop at it
    // and give one byte.
    AddBinary(b, std::string("\x01\x00", 2));
    cases.push_back({"handshake request",
                     [] { return new HandshakeRequestPacket(1, 0, "KVD", std::string("\x01\x00", 2)); },
                     b});
  }
  {
    // With both strings empty the packet is exactly its fixed size, which shows that the 24
    // already holds the framing of both fields.
    Bytes b = Header(24, 1, 1);
    AddText(b, "");
    AddBinary(b, "");
    cases.push_back({"handshake response, empty fields",
                     [] { return new HandshakeResponsePacket(1, "", ""); }, b});
  }
  {
    // 39 fixed, 1 for "n", 2 for "dd", 4 for the total that goes with a last fragment and 1 for
    // "r" make 47 bytes.
    Bytes b = Header(39 + 1 + 2 + 4 + 1, 4, 3);
    Add(b, {0, 0, 0, 0, 0, 0, 0, 42});
    AddText(b, "n");
    AddBinary(b, "dd");
    Add(b, {1, 0, 0, 0, 2});
    AddText(b, "r");
    cases.push_back({"data request, last fragment",
                     [] { return new DataRequestPacket(3, 42, "n", "dd", true, 2, "r"); }, b});
  }
  {
    Bytes b = Header(34 + 1 + 2, 5, 3);
    Add(b, {0, 0, 0, 0, 0, 0, 0, 7});
    AddText(b, "n");
    AddBinary(b, "dd");
    // Flag 0 means no total follows, so the next byte is already the result. The 99 given to the
    // constructor must not appear in the bytes.
    Add(b, {0});
    Add(b, {3});
    cases.push_back({"data response, not last",
                     [] { return new DataResponsePacket(3, 7, "n", "dd", false, 99, 3); }, b});
  }
  {
    Bytes b = Header(33 + 4, 6, 11);
    Add(b, {0, 0, 0, 0, 0, 0, 0, 0});
    AddText(b, "");
    AddBinary(b, "");
    // Even an empty last fragment carries its total, here four zero bytes after the flag, so the
    // size is 33 + 4 = 37.
    Add(b, {1, 0, 0, 0, 0});
    cases.push_back({"simple data, empty, last",
                     [] { return new SimpleDataPacket(11, 0, "", "", true, 0); }, b});
  }
  return cases;
}

}  // namespace

TEST(NetlayerPackets, SerializeToExactBytesAndReadBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    PacketPtr p(c.make());
    // Asked before Save, so the computed size is checked on its own and not against a stream that
    // already exists.
    EXPECT_EQ(p->GetPacketSize(), c.expected.size());
    EXPECT_EQ(Saved(p.get()), c.expected);
    PacketPtr back = Reload(c.expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetType(), p->GetType());
    EXPECT_EQ(back->GetSequence(), p->GetSequence());
    // Save clears the loaded bytes and writes them again from the fields. Equal output therefore
    // shows that Load filled each field that is sent.
    EXPECT_EQ(Saved(back.get()), c.expected) << "fields survive a load and save";
  }
}

TEST(NetlayerPackets, FieldsAfterLoad) {
  PacketPtr p(new DataRequestPacket(77, 0xAABBCCDDEEFF0011ull, "name", std::string("x\0y", 3),
                                    true, 1234, "req"));
  PacketPtr back = Reload(Saved(p.get()));
  // The cast checks that CreatePacket chose the right class; the getters for data fields are not
  // reachable through the base pointer.
  auto* d = dynamic_cast<DataRequestPacket*>(back.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetSequence(), 77u);
  EXPECT_EQ(d->GetContext(), 0xAABBCCDDEEFF0011ull);
  EXPECT_EQ(d->GetName(), "name");
  EXPECT_EQ(d->GetFragment(), std::string("x\0y", 3)) << "binary keeps its NUL bytes";
  EXPECT_TRUE(d->IsLastFragment());
  EXPECT_EQ(d->GetTotalSize(), 1234u);
  EXPECT_EQ(d->GetRequestName(), "req");

  PacketPtr h(new HandshakeRequestPacket(1, 0, "client", "KEY"));
  PacketPtr hb = Reload(Saved(h.get()));
  auto* hr = dynamic_cast<HandshakeRequestPacket*>(hb.get());
  ASSERT_NE(hr, nullptr);
  EXPECT_EQ(hr->GetFlags(), 0);
  EXPECT_EQ(hr->GetName(), "client");
  EXPECT_EQ(hr->GetPublicKey(), "KEY");
}

TEST(NetlayerPackets, LastFragmentAddsTotalSize) {
  PacketPtr notLast(new SimpleDataPacket(1, 1, "a", "bc", false, 2));
  PacketPtr last(new SimpleDataPacket(1, 1, "a", "bc", true, 2));
  // All else being equal, the sizes are 33 + 1 + 2 = 36 and 40; the difference is the total size
  // field.
  EXPECT_EQ(Saved(last.get()).size(), Saved(notLast.get()).size() + 4);
}

TEST(NetlayerPackets, TextFieldEndsAtFirstNul) {
  // A text field whose bytes hold a NUL before the end reads up to the NUL.
  Bytes b = Header(14 + 0, 2, 1);
  // The field claims 4 bytes and carries the text flag, so the reader takes all four and then cuts
  // at the NUL, losing 'c'.
  Add(b, {0, 0, 0, 4, 1, 'a', 'b', 0, 'c'});
  // Only now is the real length known, 13 + 9 = 22. Without this the size check in Load would
  // throw before the field is read.
  b[3] = static_cast<unsigned char>(b.size());
  PacketPtr p = Reload(b);
  EXPECT_EQ(static_cast<AuthRequestPacket*>(p.get())->GetCredentials(), "ab");
}

TEST(NetlayerPackets, CreatePacketRefusesShortFramesAndUnknownTypes) {
  // Four bytes hold a size that even matches, but no type byte to read at offset 4.
  const unsigned char four[] = {0, 0, 0, 4};
  EXPECT_EQ(CreatePacket(four, 4), nullptr);
  EXPECT_EQ(CreatePacket(nullptr, 0), nullptr);
  // The known types run from 0 to 8, so 9 is the first one past the end; 0xFF covers the far end
  // of the byte.
  Bytes nine = Header(13, 9, 1);
  EXPECT_EQ(CreatePacket(nine.data(), 13), nullptr);
  Bytes big = Header(13, 0xFF, 1);
  EXPECT_EQ(CreatePacket(big.data(), 13), nullptr);
}

TEST(NetlayerPackets, LoadRefusesBadFrames) {
  PacketPtr ka(new KeepAliveRequestPacket(1));
  Bytes good = Saved(ka.get());

  struct Bad {
    const char* name;
    Bytes bytes;
  };
  std::vector<Bad> bad;
  {
    Bytes b = good;
    b[3] = 14;  // declares one byte more than it has
    bad.push_back({"size one more than the frame", b});
  }
  {
    Bytes b = good;
    b.push_back(0);  // one byte more than it declares
    bad.push_back({"size one less than the frame", b});
  }
  {
    // An authentication request whose binary field claims far more bytes
    // than the frame holds.
    Bytes b = Header(18, 2, 1);
    // The frame is 18 bytes, as declared, so the size check passes and the field check has to
    // catch the claimed length of 0x7FFFFFFF.
    Add(b, {0x7F, 0xFF, 0xFF, 0xFF, 0});
    bad.push_back({"field length past the end", b});
  }
  {
    Bytes b = Header(16, 4, 1);  // data request cut inside its context
    // Header and size agree at 16 bytes, but the context needs 8 and only 3 are left.
    Add(b, {0, 0, 0});
    bad.push_back({"frame ends inside a field", b});
  }
  {
    PacketPtr d(new DataRequestPacket(1, 1, "n", "data", true, 4, "r"));
    Bytes b = Saved(d.get());
    // The name field "r" takes 7 bytes, so cutting 3 leaves just its length and the flag byte is
    // missing. The size is then corrected so that the failure comes from the field and not from
    // the size check.
    b.resize(b.size() - 3);
    b[3] = static_cast<unsigned char>(b.size());
    bad.push_back({"request name cut short", b});
  }
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    PacketPtr p(CreatePacket(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())));
    // Creation succeeds for each of these because it looks only at the type byte; the refusal is
    // expected from Load.
    ASSERT_TRUE(p);
    try {
      p->Load();
      ADD_FAILURE() << "Load accepted a bad frame";
    } catch (const std::exception& e) {
      // rfind with position 0 can match only at the start, so this checks the prefix and leaves
      // the rest of the message free.
      EXPECT_EQ(std::string(e.what()).rfind("Load packet error", 0), 0u) << e.what();
    }
  }
}

TEST(NetlayerPackets, PacketSizesOfTheTable) {
  // The numbers are repeated here so that a change to the table, and with it to the wire format,
  // fails a test. Type 9 checks the zero given past the end.
  const std::uint32_t fixed[] = {25, 24, 18, 14, 39, 34, 33, 13, 13};
  for (std::uint8_t t = 0; t < 9; ++t) EXPECT_EQ(FixedPacketSize(t), fixed[t]);
  EXPECT_EQ(FixedPacketSize(9), 0u);
}
