// The condition classes: the nine properties under every admissible rule
// code, the wildcard texts of CONTAIN and MATCH, and the operators.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "rules/conditions.h"

using namespace filtering;

namespace {

// Counts its evaluations; answers a fixed value.
class Probe : public condition {
 public:
  Probe(bool v, int* calls) : v_(v), calls_(calls) {}
  bool operator()() override {
    ++*calls_;
    return v_;
  }

 private:
  bool v_;
  int* calls_;
};

bool Contain(const std::u16string& text, const std::u16string& pattern) {
  return contain<std::u16string>(text, pattern)();
}
bool Match(const std::u16string& text, const std::u16string& pattern) { return match<std::u16string>(text, pattern)(); }

TEST(Conditions, ContainTable) {
  struct Case {
    std::u16string text, pattern;
    bool expected;
  } cases[] = {
      {u"xxA.Byy", u"a.b", true},
      {u"axb", u"a.b", false},
      {u"Top SECRET", u"sec*t", true},
      {u"", u"", true},
      {u"anything", u"", true},
      {u"a\\b", u"\\", true},
      {u"ab", u"\\", false},
      {u"f(x)", u"(", true},
      {u"fx", u"(", false},
      {u"axxb", u"x{2}", true},  // braces keep their meaning
      {u"axb", u"x{2}", false},
      {u"a+b^c$d|e[f]g/h", u"+b^c$d|e[f]g/", true},
      {u"report.EXE", u"*.exe", true},
      {u"abc", u"a?c", true},
      {u"ac", u"a?c", false},
      {u"\u00C9T\u00C9", u"\u00E9t\u00E9", true},  // the engine folds Unicode letters
      {u"x\U0001F600y", u"x?y", true},              // outside the BMP: one character
  };
  for (auto& c : cases)
    EXPECT_EQ(Contain(c.text, c.pattern), c.expected)
        << std::string(c.pattern.begin(), c.pattern.end()) << " in " << std::string(c.text.begin(), c.text.end());
}

TEST(Conditions, ContainExpressionText) {
  EXPECT_EQ(contain<std::u16string>::ToExpression(u"a.b*c?d"), u"a\\.b.*c.d");
  EXPECT_EQ(contain<std::u16string>::ToExpression(u"\\^$|()[]+/{}"), u"\\\\\\^\\$\\|\\(\\)\\[\\]\\+\\/{}");
}

TEST(Conditions, ContainRejectedPatternThrows) {
  EXPECT_ANY_THROW(Contain(u"text", u"x{2,1}"));
  EXPECT_ANY_THROW(Contain(u"text", u"{2}"));
  // A stray brace alone is taken as itself by the engine.
  EXPECT_TRUE(Contain(u"a{b", u"{"));
  // The check the console makes before it stores a value: what throws here is refused there.
  for (const std::u16string p : {u"x{2,1}", u"{2}", u"a*{3}"}) {
    EXPECT_FALSE(contain<std::u16string>::CheckPattern(p).empty());
    EXPECT_ANY_THROW(Contain(u"text", p));
  }
  for (const std::u16string p : {u"{", u"a{b", u"*.exe", u"", u"(x)[y]?"}) {
    EXPECT_EQ(contain<std::u16string>::CheckPattern(p), "");
    EXPECT_NO_THROW(Contain(u"text", p));
  }
}

TEST(Conditions, MatchTable) {
  struct Case {
    std::u16string text, pattern;
    bool expected;
  } cases[] = {
      {u"setup.exe", u"*.EXE", true},
      {u"setup.exe.txt", u"*.EXE", false},
      {u"ABC", u"a?c", true},
      {u"ac", u"a?c", false},
      {u"", u"", true},
      {u"a", u"", false},
      {u"", u"*", true},
      {u"abc", u"**", true},
      {u"\u00E9", u"\u00C9", false},  // only a-z are folded
      {u"\u00E9", u"\u00E9", true},
      {u"Report", u"report", true},
  };
  for (auto& c : cases)
    EXPECT_EQ(Match(c.text, c.pattern), c.expected)
        << std::string(c.pattern.begin(), c.pattern.end()) << " on " << std::string(c.text.begin(), c.text.end());
}

TEST(Conditions, CompareTable) {
  using U = unsigned int;
  using L = unsigned long long;
  EXPECT_TRUE((compare<std::u16string, std::equal_to<std::u16string>>(u"a", u"a")()));
  EXPECT_FALSE((compare<std::u16string, std::equal_to<std::u16string>>(u"a", u"A")()));  // case counts
  EXPECT_FALSE((compare<std::u16string, std::equal_to<std::u16string>>(u"a ", u"a")()));  // no trimming
  EXPECT_TRUE((compare<bool, std::equal_to<bool>>(true, true)()));
  EXPECT_FALSE((compare<bool, std::equal_to<bool>>(true, false)()));
  EXPECT_TRUE((compare<U, std::equal_to<U>>(7, 7)()));
  EXPECT_FALSE((compare<U, std::greater<U>>(7, 7)()));
  EXPECT_FALSE((compare<U, std::less<U>>(7, 7)()));
  EXPECT_TRUE((compare<U, std::greater<U>>(4294967295u, 1)()));  // unsigned
  EXPECT_TRUE((compare<U, std::less<U>>(1, 4294967295u)()));
  EXPECT_TRUE((compare<L, std::greater<L>>(std::numeric_limits<L>::max(), 1)()));
  EXPECT_FALSE((compare<L, std::less<L>>(5, 5)()));
  EXPECT_TRUE((compare<L, std::equal_to<L>>(1ull << 40, 1ull << 40)()));
}

TEST(Conditions, OperatorsAndShortCircuit) {
  int left = 0, right = 0;
  // AND with a false left: the right operand is never evaluated.
  complex_condition a(new Probe(false, &left), new Probe(true, &right), new and_());
  EXPECT_FALSE(a());
  EXPECT_EQ(right, 0);
  complex_condition o(new Probe(true, &left), new Probe(false, &right), new or_());
  EXPECT_TRUE(o());
  EXPECT_EQ(right, 0);
  complex_condition o2(new Probe(false, &left), new Probe(true, &right), new or_());
  EXPECT_TRUE(o2());
  EXPECT_EQ(right, 1);
  // A right-hand pattern that cannot compile is never compiled under a false AND.
  complex_condition guarded(new Probe(false, &left), new contain<std::u16string>(u"x", u"{2}"), new and_());
  EXPECT_FALSE(guarded());
  complex_condition unguarded(new Probe(true, &left), new contain<std::u16string>(u"x", u"{2}"), new and_());
  EXPECT_ANY_THROW(unguarded());
  // NOT over the constant-false rule of an absent property is true.
  simple_condition n(new logical_rule(), new not_());
  EXPECT_TRUE(n());
  simple_condition i(new logical_rule(), new is());
  EXPECT_FALSE(i());
}

TEST(Conditions, LongSubjectEndsInBoundedTime) {
  // The engine's match limit ends the search of a pathological pattern.
  // Either answer is sound, the limit's exception or "no match"; a match is not.
  const std::u16string text(100000, u'a');
  bool matched = false;
  try {
    matched = Contain(text, u"*a*b*c*d*");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(matched);
}

}  // namespace
