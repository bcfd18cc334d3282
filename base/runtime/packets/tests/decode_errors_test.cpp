// Bad input to the packet factory: every kind gives null, never an over-read
// (the address sanitizer watches) and never a large allocation ahead of the
// bytes.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <gtest/gtest.h>

#include "packet_cases.h"

#if defined(__GNUC__) && !defined(__clang__)
// The replaced operator new below allocates with malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Tracks the largest single allocation while a test asks for it.
static std::atomic<bool> g_trackAllocations{false};
static std::atomic<size_t> g_largestAllocation{0};

void* operator new(size_t size) {
  if (g_trackAllocations.load(std::memory_order_relaxed)) {
    size_t prev = g_largestAllocation.load(std::memory_order_relaxed);
    while (size > prev && !g_largestAllocation.compare_exchange_weak(prev, size)) {
    }
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace kvdtest {
namespace {

struct BadCase {
  const char* name;
  std::string wire;
};

void ExpectRefused(const BadCase& c, PacketSecurityContext* ctx) {
  SCOPED_TRACE(c.name);
  Packet* p = CreatePacket(c.wire, ctx);
  EXPECT_EQ(p, nullptr) << Hex(c.wire);
  if (p) p->Release();
}

TEST(KvdBadInput, EmptyInputGivesNull) {
  EXPECT_EQ(CreatePacket(std::string(), nullptr), nullptr);
  EXPECT_EQ(CreatePacket(nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(CreatePacket(nullptr, 5, nullptr), nullptr);
}

TEST(KvdBadInput, TypeCodesFrom52GiveNull) {
  TestSecurityContext ctx;
  for (int code = 52; code <= 255; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(CreatePacket(std::string(1, static_cast<char>(code)), &ctx), nullptr);
    EXPECT_EQ(CreatePacket(std::string(Wire().u8(code).u8(0).u32(0).u8(255)), &ctx), nullptr);
  }
}

// Every packet cut short anywhere, in any field, fails as a whole.
TEST(KvdBadInput, EveryTruncationFails) {
  TestSecurityContext ctx;
  for (const PacketCase& c : AllPacketCases()) {
    SCOPED_TRACE(c.name);
    for (size_t n = 1; n < c.wire.size(); ++n) {
      // A copy of exactly n bytes, so that the sanitizer sees any read past it.
      std::unique_ptr<char[]> cut(new char[n]);
      std::memcpy(cut.get(), c.wire.data(), n);
      Packet* p = CreatePacket(cut.get(), n, &ctx);
      EXPECT_EQ(p, nullptr) << "accepted the first " << n << " of " << c.wire.size() << " bytes";
      if (p) p->Release();
    }
  }
}

TEST(KvdBadInput, StringLengthsPastTheEnd) {
  const BadCase cases[] = {
      {"path length one too many", Wire().u8(10).u32(4).u8(0).raw("abc")},
      {"path length huge", Wire().u8(10).u32(0xFFFFFFFF).u8(0).raw("abc")},
      {"text length huge", Wire().u8(1).u8(1).u32(0x7FFFFFFF).u8(1).raw(std::string("a\0", 2))},
      {"string value past the end", Wire().u8(11).u8(0).u32(0).u8(6).u32(100).u8(1).raw(std::string("x\0", 2))},
      {"binary value past the end", Wire().u8(11).u8(0).u32(0).u8(9).u32(3).u8(0).raw("xy")},
      {"name in a list past the end", Wire().u8(13).u8(0).u32(1).u32(9).u8(0).raw("short")},
      {"trace message past the end", Wire().u8(44).u32(1).u64(1).u8(0).bytes("i").u32(50).u8(0).raw("m")},
      {"registration field past the end",
       Wire().u8(0).u32(1).u8(1).u8(0).u8(0).u32(1).text("p").text("m").u32(10).u8(1).raw("h")},
  };
  TestSecurityContext ctx;
  for (const BadCase& c : cases) ExpectRefused(c, &ctx);
}

TEST(KvdBadInput, HugeListCountsFailBeforeAnyLargeAllocation) {
  const BadCase cases[] = {
      {"group names", Wire().u8(13).u8(0).u32(0xFFFFFFFF)},
      {"variable names", Wire().u8(33).u8(0).u32(0x10000000).bytes("one")},
      {"instance infos", Wire().u8(27).u8(0).u32(0xFFFFFFFF).text("a").text("b")},
      {"trace notification", Wire().u8(44).u32(0xFFFFFFFF).u64(1).u8(0).bytes("i").bytes("m")},
      {"trace response", Wire().u8(47).u32(0x40000000)},
      {"query instance names", Wire().u8(46).u64(0).u64(0).u8(0).u32(0xFFFFFFFF)},
      {"query excluded texts", Wire().u8(46).u64(0).u64(0).u8(0).u32(0).u32(0).u32(0x20000000).bytes("x")},
      {"query levels", Wire().u8(46).u64(0).u64(0).u8(255).u8(1).u8(2)},
      // A count that just exceeds what the bytes could hold.
      {"two names announced, room for one", Wire().u8(13).u8(0).u32(2).bytes("abcde")},
  };
  TestSecurityContext ctx;
  for (const BadCase& c : cases) {
    g_largestAllocation = 0;
    g_trackAllocations = true;
    Packet* p = CreatePacket(c.wire, &ctx);
    g_trackAllocations = false;
    EXPECT_EQ(p, nullptr) << c.name;
    if (p) p->Release();
    EXPECT_LT(g_largestAllocation.load(), 4096u) << c.name;
  }
}

TEST(KvdBadInput, TextWithoutItsNul) {
  const BadCase cases[] = {
      {"instance name", Wire().u8(1).u8(1).u32(3).u8(1).raw("abc")},
      {"empty text of length 0", Wire().u8(1).u8(1).u32(0).u8(1)},
      {"registration module", Wire().u8(0).u32(1).u8(1).u8(0).u8(0).u32(1).text("p").u32(1).u8(1).raw("m").text("h").text("w")},
      {"subscribed path", Wire().u8(22).bytes("/a").u8(2).u8(1).u32(2).u8(1).raw("/b").u32(0).u8(255)},
      {"string value", Wire().u8(11).u8(0).u32(0).u8(6).u32(2).u8(1).raw("hi")},
      {"text in a name list", Wire().u8(13).u8(0).u32(1).u32(2).u8(1).raw("ab")},
  };
  TestSecurityContext ctx;
  for (const BadCase& c : cases) ExpectRefused(c, &ctx);
}

TEST(KvdBadInput, BooleansOtherThanZeroAndOne) {
  TestSecurityContext ctx;
  for (int b : {2, 0x80, 0xFF}) {
    SCOPED_TRACE(b);
    const BadCase cases[] = {
        {"Boolean value", Wire().u8(11).u8(0).u32(0).u8(7).u8(b)},
        {"Boolean value of a change", Wire().u8(22).bytes("/v").u8(1).u8(2).text("/").u32(0).u8(7).u8(b)},
        {"registration accepted", Wire().u8(1).u8(b).text("A_1.0")},
        {"keep-alive verdict", Wire().u8(3).u8(b)},
        {"changing answer", Wire().u8(21).u8(b)},
        {"last flag of a trace response", Wire().u8(47).u32(0).u8(b)},
    };
    for (const BadCase& c : cases) ExpectRefused(c, &ctx);
  }
}

// Each byte of each valid packet set to a few values: the factory neither
// reads past the bytes (the sanitizer watches) nor allocates ahead of them,
// and what it accepts is a whole packet: it writes again, and what it writes
// reads back as a packet of its type that writes again.
TEST(KvdBadInput, SingleByteCorruptionsAreHandled) {
  TestSecurityContext ctx;
  size_t accepted = 0, refused = 0;
  for (const PacketCase& c : AllPacketCases()) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.wire.size(); ++i) {
      for (int v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        std::string w = c.wire;
        w[i] = static_cast<char>(v);
        std::unique_ptr<char[]> copy(new char[w.size()]);
        std::memcpy(copy.get(), w.data(), w.size());
        g_largestAllocation = 0;
        g_trackAllocations = true;
        Packet* p = CreatePacket(copy.get(), w.size(), &ctx);
        g_trackAllocations = false;
        EXPECT_LT(g_largestAllocation.load(), 4096u) << "byte " << i << " set to " << v;
        if (!p) {
          ++refused;
          continue;
        }
        ++accepted;
        ASSERT_TRUE(p->Write()) << "byte " << i << " set to " << v << ": " << Hex(w);
        const std::string written = p->GetBuffer();
        Packet* again = CreatePacket(written, &ctx);
        ASSERT_NE(again, nullptr) << "byte " << i << " set to " << v << ": " << Hex(written);
        EXPECT_EQ(again->GetType(), p->GetType());
        EXPECT_TRUE(again->Write()) << "byte " << i << " set to " << v;
        again->Release();
        p->Release();
      }
    }
  }
  // Both kinds of outcome are exercised.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace kvdtest
