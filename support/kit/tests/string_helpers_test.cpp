/*
 * Pins down the exact results of the string helpers: conversion between UTF-16 and UTF-8 or a code
 * page, splitting, and value-to-text conversion. Most tests walk a local table of inputs and
 * expected outputs, so a new edge case is usually one more row. Expected bytes are spelled out
 * through Bytes rather than as text, which keeps them independent of the source file's encoding.
 * The UTF-8 tests go through the locale returned by GetUtf8Locale, and one of them calls its
 * codecvt facet directly to check buffer limits that the string functions hide.
 */
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/string_helpers.h"

namespace {

using namespace QVN::StringHelpers;

// Takes ints because a value such as 0xC2 in a braced list of char is an ill-formed narrowing
// where char is signed; the cast makes the conversion explicit.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The rows sit on both sides of each length boundary: 0x7F is the last one-byte unit, 0x80 the
// first of two bytes, 0x7FF the last of two and 0x800 the first of three. The row with an embedded
// NUL shows that the length comes from the string, not from a terminator.
TEST(StringHelpersUtf8, EncodesEachUnitOnItsOwn) {
  const std::locale utf8 = GetUtf8Locale();
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"A", "A"},
      {std::u16string(1, char16_t(0x7F)), Bytes({0x7F})},
      {std::u16string(1, char16_t(0x80)), Bytes({0xC2, 0x80})},
      {std::u16string(1, char16_t(0xE9)), Bytes({0xC3, 0xA9})},
      {std::u16string(1, char16_t(0x7FF)), Bytes({0xDF, 0xBF})},
      {std::u16string(1, char16_t(0x800)), Bytes({0xE0, 0xA0, 0x80})},
      {std::u16string(1, char16_t(0x20AC)), Bytes({0xE2, 0x82, 0xAC})},
      {std::u16string(1, char16_t(0xFFFF)), Bytes({0xEF, 0xBF, 0xBF})},
      // A surrogate pair is two three-byte sequences, not one four-byte one.
      {std::u16string{char16_t(0xD83D), char16_t(0xDE00)},
       Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertToNarrow(c.in, utf8, '?'), c.out);
}

// Each continuation byte adds six bits. FC 80 80 80 81 81 gives (1 << 6) | 1 = 0x41, while F8 88
// 80 80 80 gives 0x200000, whose low 16 bits are 0. In E2 82 C3 A9 the C3 is used up as the bad
// continuation, so A9 is left as a stray byte and gives the second U+0000.
TEST(StringHelpersUtf8, DecodesByTheLeadByteTable) {
  const std::locale utf8 = GetUtf8Locale();
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"abc", u"abc"},
      {Bytes({0xC3, 0xA9}), std::u16string(1, char16_t(0xE9))},
      {Bytes({0xE2, 0x82, 0xAC}), std::u16string(1, char16_t(0x20AC))},
      // Four bytes: the value 0x1F600 keeps its low 16 bits.
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), std::u16string(1, char16_t(0xF600))},
      // Five- and six-byte forms are decoded too.
      {Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), std::u16string(1, char16_t(0x0000))},
      {Bytes({0xFC, 0x80, 0x80, 0x80, 0x81, 0x81}), std::u16string(1, char16_t(0x0041))},
      // Invalid bytes become U+0000, one unit each.
      {Bytes({0x41, 0xFF, 0x42}), std::u16string{u'A', 0, u'B'}},
      {Bytes({0x80, 0x41}), std::u16string{0, u'A'}},
      {Bytes({0xFE}), std::u16string{0}},
      // A bad continuation byte is itself the error: the sequence before it
      // and that byte give one U+0000; decoding goes on after it.
      {Bytes({0xC3, 0x41, 0x42}), std::u16string{0, u'B'}},
      {Bytes({0xE2, 0x82, 0xC3, 0xA9}), std::u16string{0, 0}},
      // Input that ends inside a sequence: the tail is dropped.
      {Bytes({0x41, 0xE2, 0x82}), u"A"},
      {"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertToWide(c.in, utf8), c.out);
}

TEST(StringHelpersUtf8, FacetProperties) {
  const std::locale utf8 = GetUtf8Locale();
  const auto& f = std::use_facet<wide_codecvt>(utf8);
  EXPECT_FALSE(f.always_noconv());
  EXPECT_EQ(f.encoding(), 0);
  EXPECT_EQ(f.max_length(), 6);
  std::mbstate_t st{};
  const std::string s = Bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x42});
  // The limit counts UTF-16 units and the result counts bytes: two units are 41 and C3 A9, so 3.
  EXPECT_EQ(f.length(st, s.data(), s.data() + s.size(), 2), 3);
  EXPECT_EQ(f.length(st, s.data(), s.data() + s.size(), 100), 7);
  // Five bytes end after E2 82, an unfinished sequence, so only the 3 bytes before it count.
  EXPECT_EQ(f.length(st, s.data(), s.data() + 5, 100), 3);
  char out[4];
  char* next = nullptr;
  // There is no shift state to close, so unshift succeeds without writing anything.
  EXPECT_EQ(f.unshift(st, out, out + 4, next), wide_codecvt::ok);
  EXPECT_EQ(next, out);
  // Output that ends inside a sequence keeps none of it.
  const char16_t in[] = {u'a', char16_t(0x20AC)};
  const char16_t* in_next = nullptr;
  // With room for three bytes, 'a' takes one and U+20AC needs three where two are left. Both next
  // pointers must stop after 'a' so that a caller can resume with a larger buffer.
  EXPECT_EQ(f.out(st, in, in + 2, in_next, out, out + 3, next), wide_codecvt::partial);
  EXPECT_EQ(in_next, in + 1);
  EXPECT_EQ(next, out + 1);
}

TEST(StringHelpersUtf8, LongTextsGrowTheBufferAndRoundTrip) {
  const std::locale utf8 = GetUtf8Locale();
  std::u16string wide;
  // The values stay below 0xD020, short of the surrogates at 0xD800, and mix one-, two- and
  // three-byte forms.
  for (int i = 0; i < 5000; ++i) wide.push_back(static_cast<char16_t>(0x20 + (i * 37) % 0xD000));
  std::string narrow = ConvertToNarrow(wide, utf8);
  EXPECT_EQ(ConvertToWide(narrow, utf8), wide);
}

TEST(StringHelpersCodePage, UnencodableCharactersBecomeTheReplacement) {
  const std::locale cp = GetCodePageLocale("CP1252");
  // CP1252 has the euro sign at 0x80 and U+00E9 at 0xE9 but no U+4E2D, so only that one turns into
  // '?'.
  std::u16string in{u'a', char16_t(0x20AC), char16_t(0x4E2D), u'b', char16_t(0xE9)};
  EXPECT_EQ(ConvertToNarrow(in, cp, '?'), Bytes({'a', 0x80, '?', 'b', 0xE9}));
  EXPECT_EQ(ConvertToWide(Bytes({'a', 0x80, 0xE9}), cp),
            (std::u16string{u'a', char16_t(0x20AC), char16_t(0xE9)}));
  EXPECT_THROW(GetCodePageLocale("NO-SUCH-CHARSET-X"), std::runtime_error);
}

// What happens to the vector's old content depends on the input. Non-empty text with delimiters
// replaces it, even when no token is found ("///" leaves it empty). Empty text keeps it but drops
// its empty strings. Empty delimiters split at NUL characters and append, and text without a NUL
// then adds nothing.
TEST(StringHelpersSplit, TokensAndEmptyStrings) {
  struct Case {
    std::string text, delims;
    std::vector<std::string> before, after;
  } cases[] = {
      {"/a//b/", "/", {}, {"a", "b"}},
      {"", "/", {"x", ""}, {"x"}},
      {"1.0", ".", {"old"}, {"1", "0"}},
      {"a;b,c", ";,", {}, {"a", "b", "c"}},
      {"abc", "/", {}, {"abc"}},
      {"///", "/", {"x"}, {}},
      {std::string("left\0right", 10), "", {"x"}, {"x", "left", "right"}},
      {std::string("\0right", 6), "", {}, {"right"}},
      {"no nul here", "", {"x"}, {"x"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> v = c.before;
    // The return value is the vector's final size, not the number of new tokens: "left\0right"
    // added to {"x"} returns 3.
    EXPECT_EQ(Split(c.text, c.delims, v), c.after.size()) << c.text;
    EXPECT_EQ(v, c.after) << c.text;
  }
}

// Fails through the stream state alone, without an exception, so the helper has to look at the
// state to notice.
struct BadOut {
  friend std::ostream& operator<<(std::ostream& o, const BadOut&) {
    o.setstate(std::ios::failbit);
    return o;
  }
};

TEST(StringHelpersToString, ValuesAndFailures) {
  std::string s = "old";
  ToStringNoThrow(s, 42);
  EXPECT_EQ(s, "42");
  ToStringNoThrow(s, INT_MIN);
  EXPECT_EQ(s, "-2147483648");
  // The largest 32-bit unsigned value would print as -1 if it passed through a signed int.
  ToStringNoThrow(s, 4294967295u);
  EXPECT_EQ(s, "4294967295");
  ToStringNoThrow(s, std::string("text"));
  EXPECT_EQ(s, "text");
  ToStringNoThrow(s, "literal");
  EXPECT_EQ(s, "literal");
  // A value whose output fails leaves the target as it was.
  s = "keep";
  ToStringNoThrow(s, BadOut{});
  EXPECT_EQ(s, "keep");
}

}  // namespace
