// Text helpers: conversions, replacing, trimming, splitting, random names, error texts.
#include <gtest/gtest.h>

#include "instutils/strings.h"

using namespace setup;

TEST(Strings, ConversionsAndNumbers) {
  EXPECT_EQ(WideToUtf8(u"Gr\u00fc\u00dfe \U0001F600"), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToWide("\xD0\x9F\xD1\x80"), u"\u041F\u0440");
  EXPECT_EQ(Utf8ToWide("a\xFF" "b"), u"a\uFFFD" "b");
  EXPECT_EQ(AnsiToWide("plain text"), u"plain text");
  EXPECT_EQ(BoolToString(false), u"false");
  EXPECT_EQ(BoolToString(true), u"true");
  EXPECT_EQ(IntToString(-5), u"-5");
  EXPECT_EQ(ToString(4294967295u), u"4294967295");
  EXPECT_EQ(ToString(static_cast<unsigned short>(65535)), u"65535");
  EXPECT_EQ(ToString(wstr(u"x")), u"x");
}

TEST(Strings, ReplaceTrimSplit) {
  wstr t = u"aaa";
  EXPECT_EQ(ReplaceAll(t, u"a", u"aa"), u"aaaaaa");
  wstr e = u"abc";
  EXPECT_EQ(ReplaceAll(e, u"", u"x"), u"abc");
  std::string n = "a-b-c";
  EXPECT_EQ(ReplaceAll(n, "-", "--"), "a--b--c");

  struct Case { wstr in, set, out; };
  const Case trims[] = {
      {u"   ", u" ", u""},
      {u"  x  ", u" ", u"x"},
      {wstr(u"\u00EF\u00BB\u00BF") + u" y", u" ", u"y"},
      {u"\"/a/b/\"", u"\"/", u"a/b"},
  };
  for (const Case& c : trims) {
    wstr s = c.in;
    EXPECT_EQ(Trim(s, c.set), c.out);
  }
  wstr q = u"  \"/opt/Vexlor dir\" \t";
  TrimAndUnquote(q);
  EXPECT_EQ(q, u"/opt/Vexlor dir");
  wstr lone = u"\"";
  TrimAndUnquote(lone);
  EXPECT_EQ(lone, u"\"");

  EXPECT_EQ(Split(u"abc", u"|"), std::vector<wstr>{u"abc"});
  EXPECT_EQ(Split(u"a||b", u"|"), (std::vector<wstr>{u"a", u"", u"b"}));
  EXPECT_EQ(Split(u"", u"|"), std::vector<wstr>{u""});

  std::string marks = "x\xE2\x80\x8Fy\xE2\x80\x8Ez";
  EscapeDirectionMarks(marks);
  EXPECT_EQ(marks, "x&rlm;y&lrm;z");
}

TEST(Strings, RandomNamesUseTheAlphabet) {
  const std::string alphabet = kNameAlphabet;
  ASSERT_EQ(alphabet.size(), 62u);
  for (int i = 0; i < 200; ++i) {
    wstr r = RandomString();
    ASSERT_EQ(r.size(), 5u);
    for (char16_t c : r) EXPECT_NE(alphabet.find(static_cast<char>(c)), std::string::npos);
  }
}

TEST(Strings, ErrorTexts) {
  EXPECT_EQ(FormatErrorMessage(2), u"error 2: The system cannot find the file specified.\r\n");
  EXPECT_EQ(FormatErrorMessage(1060), u"error 1060: The specified service does not exist as an installed service.\r\n");
  EXPECT_EQ(FormatErrorMessage(123456), u"error 123456: (null)");
  SetLastError(5);
  EXPECT_EQ(FormatErrorMessage(), u"error 5: Access is denied.\r\n");
  EXPECT_EQ(FormatErrorMessage(-1), u"error 5: Access is denied.\r\n");
}
