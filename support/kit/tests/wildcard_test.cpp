// Whole-text wildcard matching, with and without the a-z case rule.
#include <gtest/gtest.h>

#include "support/wildcard.h"

using QVN::StringHelpers::UpperAsciiLetters;
using QVN::StringHelpers::WildcardMatch;

// A pattern has to use up the whole text, so "*.EXE" rejects "setup.exe.txt". '?' takes exactly
// one unit, while '*' may take none, which is why "a**b" matches "ab". Lengths come from the
// strings: "ab" does not match the three units of "ab\0".
TEST(Wildcard, Table) {
  struct Case {
    std::u16string pattern, text;
    bool ignoreCase, expected;
  } cases[] = {
      {u"*", u"", true, true},
      {u"*", u"anything at all", true, true},
      {u"", u"", true, true},
      {u"", u"a", true, false},
      {u"A?C", u"abc", true, true},
      {u"A?C", u"ABC", true, true},
      {u"A?C", u"ac", true, false},
      {u"A?C", u"abbc", true, false},
      {u"*X", u"aaax", true, true},
      {u"*X", u"xa", true, false},
      {u"a**b", u"a-b", true, true},
      {u"a**b", u"ab", true, true},
      {u"*.EXE", u"setup.exe", true, true},
      {u"*.EXE", u"setup.exe.txt", true, false},
      {u"\u00E9", u"\u00E9", true, true},
      {u"\u00E9", u"\u00C9", true, false},
      {u"abc", u"ABC", false, false},
      {u"abc", u"abc", false, true},
      {u"*a*b*c", u"xxaxxbxxbxxc", true, true},
      {u"*a*b*c", u"xxaxxbxxbxx", true, false},
      {u"?", u"", true, false},
      {u"a*", u"a", true, true},
      {u"*?", u"", true, false},
      {u"\\*", u"\\x", true, true},  // no escape character
      {std::u16string(u"a\0b", 3), std::u16string(u"a\0b", 3), true, true},
      {u"ab", std::u16string(u"ab\0", 3), true, false},
  };
  for (auto& c : cases) {
    // The iterators narrow each unit to a char for the failure message only; non-ASCII units are
    // not readable there.
    EXPECT_EQ(WildcardMatch(c.pattern, c.text, c.ignoreCase), c.expected)
        << std::string(c.pattern.begin(), c.pattern.end()) << " / " << std::string(c.text.begin(), c.text.end());
  }
}

TEST(Wildcard, UpperCasesOnlyAsciiLetters) {
  // '{' directly follows 'z', so it guards the upper end of the letter range.
  EXPECT_EQ(UpperAsciiLetters(u"az AZ 09 \u00E9\u00FF{}"), u"AZ AZ 09 \u00E9\u00FF{}");
}

// One call per unit would nest 200000 deep here, and the missing 'b' would make a matcher that
// retries every '*' try a huge number of splits.
TEST(Wildcard, LongTextIsMatchedWithoutRecursion) {
  const std::u16string text(200000, u'a');
  EXPECT_FALSE(WildcardMatch(u"*a*a*a*b", text, true));
  EXPECT_TRUE(WildcardMatch(u"*a*a*a*", text, true));
}
