/*
 * Pins down how text is read as numbers, how percent escapes are decoded and how wildcards turn
 * into regular expressions and back. The tests call the helpers directly and share no state, so
 * each can run alone. Many cases cover the edges: empty, overflowing or malformed input.
 */
#include <gtest/gtest.h>

#include "adminconsole/policy/textconv.h"

TEST(TextConv, StringToNumber) {
  EXPECT_EQ(StringToNumber<unsigned int>("42abc"), 42u);
  EXPECT_EQ(StringToNumber<unsigned int>("  7"), 7u);
  EXPECT_EQ(StringToNumber<unsigned int>("abc"), 0u);
  EXPECT_EQ(StringToNumber<unsigned int>(""), 0u);
  // Eleven nines exceed 4294967295, and the result is 0, not a clamped or wrapped value.
  EXPECT_EQ(StringToNumber<unsigned int>("99999999999"), 0u);
  EXPECT_EQ(StringToNumber<unsigned long long>("5000000000 bytes"), 5000000000ull);
}

TEST(TextConv, ReadTypedNumber) {
  struct Case { const char* text; bool ok; unsigned long long value; } u32[] = {
      {" 12 items", true, 12}, {"0", true, 0}, {"4294967295", true, 4294967295ull},
      {"4294967296", false, 0}, {"-5", false, 0}, {"+5", false, 0}, {"", false, 0}, {"  ", false, 0},
      {"x1", false, 0}, {"\t3", true, 3},
  };
  for (const auto& c : u32) {
    // The 77 shows that a refused text leaves the caller's variable untouched.
    unsigned int v = 77;
    EXPECT_EQ(ReadTypedNumber(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 77u) << c.text;
  }
  unsigned long long big = 0;
  EXPECT_TRUE(ReadTypedNumber("18446744073709551615", big));
  EXPECT_EQ(big, 18446744073709551615ull);
  EXPECT_FALSE(ReadTypedNumber("18446744073709551616", big));
  EXPECT_TRUE(ReadTypedNumber("5000000000", big));
  EXPECT_EQ(big, 5000000000ull);
}

TEST(TextConv, DecodePercentEscapes) {
  struct Case { std::string in, out; } cases[] = {
      {"a%20b", "a b"}, {"%41%42", "AB"}, {"%2541", "%41"}, {"100%", "100%"}, {"%4z", "%4z"},
      {"ab%4", "ab%4"}, {"%+F", std::string(1, '\x0f')}, {"", ""}, {"%", "%"}, {"%%", "%%"},
      {"%4", "%4"}, {"%ff", "\xff"}, {"x%0a", "x\n"},
      {std::string("%\0" "1", 3), std::string("%\0" "1", 3)},
  };
  for (auto c : cases) {
    // Decoding works in place, so the copy keeps the input for the failure message. It is a single
    // pass: "%2541" gives "%41", which is not decoded again to "A".
    std::string s = c.in;
    DecodePercentEscapes(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(TextConv, Masks) {
  EXPECT_EQ(WildcardToRegex("*.exe"), ".*.exe");
  EXPECT_EQ(WildcardToRegex("file?.doc"), "file.{1}.doc");
  EXPECT_EQ(WildcardToRegex(""), "");
  EXPECT_EQ(WildcardToRegex("**"), ".*.*");
  EXPECT_EQ(RegexToWildcard(".*.exe"), "*.exe");
  EXPECT_EQ(RegexToWildcard("file.{1}.doc"), "file?.doc");
  // This mask has no * or ?, so it passes through unchanged, and its ".{1}" then reads back as
  // "?". A round trip therefore does not restore every mask.
  EXPECT_EQ(RegexToWildcard(WildcardToRegex("a.{1}")), "a?");
  EXPECT_EQ(RegexToWildcard(WildcardToRegex("a*b?c")), "a*b?c");
}
