// Data packets written and read in place must be byte for byte what the
// packet classes save and load, errors included.
#include "wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "databuffer.h"
#include "netlayer/transfer_packets.h"

using namespace QVN::TRANSFERLIB;

namespace {

// The read-back checks compare name, total and requestName for every case, whatever its type. A
// case whose type carries no request name must therefore leave requestName empty, and the cases
// that are not last keep total at 0.
struct Case {
  const char* what;
  std::uint8_t type;
  std::string name;
  std::string fragment;
  bool last;
  std::uint32_t total;
  std::string requestName;
  std::uint8_t result;
};

// Strings with embedded NULs are built with an explicit length, since a plain literal would stop
// at the first NUL and "a\0b" would shrink from 3 bytes to 1.
const Case kCases[] = {
    {"request, last", kDataRequest, "KVD", "payload", true, 7, "MSLibrary", 0},
    {"request, not last, empty names", kDataRequest, "", std::string(100, 'x'), false, 0, "", 0},
    {"response with result", kDataResponse, "MSLibrary", std::string("a\0b", 3), true, 3, "", 6},
    {"response, empty last fragment", kDataResponse, "x", "", true, 0, "", 0},
    {"one-way, binary data", kSimpleData, "KVD", std::string("\0\1\2\0", 4), true, 4, "", 0},
    {"one-way, not last", kSimpleData, "n", std::string(16365, 'z'), false, 0, "", 0},
};

// The caller owns the returned packet and ends its use with Release, so its bytes must be copied
// out before that. The default branch serves the one-way type.
Packet* Make(const Case& c) {
  switch (c.type) {
    case kDataRequest:
      return new DataRequestPacket(42, 7, c.name, c.fragment, c.last, c.total, c.requestName);
    case kDataResponse:
      return new DataResponsePacket(42, 7, c.name, c.fragment, c.last, c.total, c.result);
    default:
      return new SimpleDataPacket(42, 7, c.name, c.fragment, c.last, c.total);
  }
}

}  // namespace

TEST(XferWire, WrittenFragmentsAreTheBytesOfThePacketClasses) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Packet* p = Make(c);
    p->Save();
    const std::string expected(reinterpret_cast<const char*>(p->GetData()), p->GetSize());
    p->Release();
    // Starting from a non-empty string proves that the writer appends after existing content and
    // takes its offsets from there, not from the start of the string.
    std::string out = "before";
    AppendDataPacket(out, c.type, 42, 7, c.name, c.fragment.data(), c.fragment.size(), c.last, c.total,
                     c.requestName, c.result);
    EXPECT_EQ(out, "before" + expected);
    EXPECT_EQ(DataPacketSize(c.type, c.name.size(), c.fragment.size(), c.last, c.requestName.size()),
              expected.size());

    DataFragment f;
    ReadDataPacket(reinterpret_cast<const unsigned char*>(expected.data()),
                   static_cast<std::uint32_t>(expected.size()), &f);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.sequence, 42u);
    EXPECT_EQ(f.context, 7u);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(std::string(f.data, f.size), c.fragment);
    EXPECT_EQ(f.last, c.last);
    EXPECT_EQ(f.totalSize, c.total);
    EXPECT_EQ(f.requestName, c.requestName);
    EXPECT_EQ(f.result, c.type == kDataResponse ? c.result : 0);
  }
}

TEST(XferWire, ReadingInPlaceFailsAndSucceedsWhereLoadDoes) {
  Packet* p = new DataRequestPacket(9, 0, "KVD", "fragment", true, 8, "MSLibrary");
  p->Save();
  const std::string good(reinterpret_cast<const char*>(p->GetData()), p->GetSize());
  p->Release();
  // Each call patches one byte in a fresh copy, so the cases stay independent. Byte 3 is the low
  // byte of the frame's size field, which is enough to restate the size because this frame is
  // shorter than 256 bytes.
  auto with = [&](std::size_t at, unsigned char v) {
    std::string s = good;
    s[at] = static_cast<char>(v);
    return s;
  };
  std::string textFragment = good;
  // Header 13, context 8, name 4+1+4 from 21, the fragment's length from 30,
  // its flag at 34, its bytes from 35.
  textFragment[34] = '\1';  // the fragment flagged as text: cut at its first NUL
  // Overwrites the third character of "fragment", so both readers must come back with just "fr".
  textFragment[35 + 2] = '\0';
  const struct {
    const char* what;
    std::string frame;
    bool fails;
  } cases[] = {
      {"whole", good, false},
      {"size field one less", with(3, static_cast<unsigned char>(good.size() - 1)), true},
      {"cut after the header", good.substr(0, 13), true},
      {"name runs past the end", with(24, 0xff), true},
      {"fragment runs past the end", with(32, 0x7f), true},
      {"trailing bytes after the fields", [&] {
         std::string s = good + "zz";
         s[3] = static_cast<char>(s.size());
         return s;
       }(), false},
      {"fragment flagged as text", textFragment, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.frame.data());
    const auto size = static_cast<std::uint32_t>(c.frame.size());
    Packet* loaded = CreatePacket(bytes, size);
    // Even the frame cut down to its 13-byte header must yield a packet object, because broken
    // fields are expected to surface in Load and not at creation.
    ASSERT_NE(loaded, nullptr);
    bool loadFailed = false;
    try {
      loaded->Load();
    } catch (const std::runtime_error&) {
      loadFailed = true;
    }
    DataFragment f;
    bool readFailed = false;
    try {
      ReadDataPacket(bytes, size, &f);
    } catch (const std::runtime_error& e) {
      readFailed = true;
      // rfind with position 0 can match only at the start, so this demands the message prefix and
      // leaves the rest of the text open.
      EXPECT_EQ(std::string(e.what()).rfind("Load packet error", 0), 0u);
    }
    EXPECT_EQ(loadFailed, c.fails);
    EXPECT_EQ(readFailed, loadFailed);
    // Fields are compared only when both readers succeeded, as a throw may leave them half filled.
    // The cast holds because no case alters the type byte.
    if (!loadFailed && !readFailed) {
      auto* d = static_cast<DataRequestPacket*>(loaded);
      EXPECT_EQ(std::string(f.data, f.size), d->GetFragment());
      EXPECT_EQ(f.name, d->GetName());
      EXPECT_EQ(f.requestName, d->GetRequestName());
      EXPECT_EQ(f.totalSize, d->GetTotalSize());
    }
    loaded->Release();
  }
}

TEST(XferWire, MessageBytesGrowInPlaceAndStayTerminated) {
  // Across the switch to mapped memory, with a kept buffer handed to the next message.
  DataBuffer b(64u << 20, 4, 64u << 20);
  std::string expected;
  for (int round = 0; round < 2; ++round) {
    expected.clear();
    for (int i = 0; i < 300; ++i) {
      // Each round appends 300 * 16365 = 4,909,500 bytes. Shifting the letter by the round makes
      // every chunk differ from the one at the same offset before, so stale bytes in a reused
      // buffer would fail the comparison.
      const std::string chunk(16365, static_cast<char>('a' + (i + round) % 26));
      ASSERT_EQ(b.Append(5, chunk.data(), chunk.size()), DataBuffer::kAppended);
      expected += chunk;
    }
    MessageBytes whole = b.TakeBytes(5);
    ASSERT_EQ(whole.size(), expected.size());
    EXPECT_EQ(0, std::memcmp(whole.data(), expected.data(), expected.size()));
    EXPECT_EQ(whole.data()[whole.size()], '\0');
    b.GiveBack(std::move(whole));
  }
  EXPECT_EQ(b.TotalBytes(), 0u);
  // A kept buffer is handed out clean.
  ASSERT_EQ(b.Append(6, "xy", 2), DataBuffer::kAppended);
  // Exactly two bytes must come back, though the buffer given back earlier held millions.
  EXPECT_EQ(b.Take(6), "xy");
}

TEST(XferWire, SpareBufferIsHandedOutEmptyAndFreedAfterAnUnusedPeriod) {
  SpareBytes spare;
  EXPECT_EQ(spare.Take(10).Capacity(), 0u);  // nothing kept yet
  MessageBytes b;
  const std::string big(3u << 20, 'b');
  b.Append(big.data(), big.size());
  const std::size_t capacity = b.Capacity();
  spare.GiveBack(std::move(b));
  // A request for exactly the full capacity is refused, and the refusal must not lose the kept
  // buffer: the next, smaller request still gets it.
  EXPECT_EQ(spare.Take(capacity).Capacity(), 0u);  // too small for that
  MessageBytes again = spare.Take(big.size());
  EXPECT_EQ(again.Capacity(), capacity);
  EXPECT_EQ(again.size(), 0u);
  EXPECT_EQ(again.data()[0], '\0');
  spare.GiveBack(std::move(again));
  spare.Trim();  // used in this period: kept
  MessageBytes kept = spare.Take(1);
  EXPECT_EQ(kept.Capacity(), capacity);
  // Taking the buffer counted as use, so the first Trim below only closes that period and the
  // second one frees it.
  spare.GiveBack(std::move(kept));
  spare.Trim();
  spare.Trim();  // a whole period unused: freed
  EXPECT_EQ(spare.Take(1).Capacity(), 0u);
}
