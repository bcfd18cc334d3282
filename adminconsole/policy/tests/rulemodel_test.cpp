/*
 * Pins down how rule trees print and which values the rule builders accept, with no store or
 * component host involved. MakeRule makes the leaves, simple conditions wrap one operand and
 * complex ones join two, and OperandToString renders the result from the root. One string
 * comparison therefore covers operator, nesting and value format together. Other tests check the
 * macro and protocol lookups directly.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "adminconsole/policy/rulemodel.h"

using namespace filtering;

namespace {

// Narrows each UTF-16 unit to one char, so it suits ASCII text only.
std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

operand_ptr FileNameContains(const std::u16string& v) {
  return MakeRule<std::u16string>(RT_CONTAIN, u"%FileName%", VT_STRING, v, u"");
}

}  // namespace

TEST(RuleModel, TextForms) {
  // The rule prints its own brackets and the condition adds another pair, hence the doubled ones
  // below.
  auto notContain = MakeSimpleCondition(OT_NOT, FileNameContains(u"abc"));
  EXPECT_EQ(N(OperandToString(*notContain)), "NOT( ( %FileName% CONTAIN abc ) )");

  auto bigger = MakeSimpleCondition(OT_IS, MakeRule<std::uint64_t>(RT_GREATER, u"%FileSize%", VT_UINT64, 1000, u""));
  // Operands are shared pointers, so notContain now also hangs in this tree without being copied.
  auto both = MakeComplexCondition(notContain, OT_AND, bigger);
  EXPECT_EQ(N(OperandToString(*both)),
            "( NOT( ( %FileName% CONTAIN abc ) ) AND IS( ( %FileSize% > 1000 ) ) )");

  auto attach = MakeSimpleCondition(OT_IS, MakeRule<bool>(RT_EQUAL, u"%HasAttachment%", VT_BOOL, true, u""));
  EXPECT_EQ(N(OperandToString(*attach)), "IS( ( %HasAttachment% == true ) )");

  // An empty value still gets its separators, leaving two spaces before the bracket, and the
  // rule's name stays out of the text.
  auto empty = MakeRule<std::u16string>(RT_MATCH, u"%MessageSubject%", VT_STRING, u"", u"kept aside");
  EXPECT_EQ(N(OperandToString(*empty)), "( %MessageSubject% MATCH  )");

  // This value is above 4294967295; cut to 32 bits it would print as 705032704.
  auto big = MakeRule<std::uint64_t>(RT_EQUAL, u"%FileSize%", VT_UINT64, 5000000000ull, u"");
  EXPECT_EQ(N(OperandToString(*big)), "( %FileSize% == 5000000000 )");
  EXPECT_EQ(static_cast<meta_rule&>(*big).value_type, VT_UINT64);

  auto recipients = MakeRule<std::uint32_t>(RT_LESS, u"%NumberOfRecipients%", VT_UINT32, 4, u"");
  EXPECT_EQ(N(OperandToString(*recipients)), "( %NumberOfRecipients% < 4 )");
}

TEST(RuleModel, AndChainsNestToTheLeft) {
  auto a = MakeSimpleCondition(OT_IS, FileNameContains(u"a"));
  auto b = MakeSimpleCondition(OT_IS, FileNameContains(u"b"));
  auto c = MakeSimpleCondition(OT_NOT, FileNameContains(u"c"));
  auto chain = MakeComplexCondition(MakeComplexCondition(a, OT_AND, b), OT_AND, c);
  std::string A = N(OperandToString(*a)), B = N(OperandToString(*b)), C = N(OperandToString(*c));
  EXPECT_EQ(N(OperandToString(*chain)), "( ( " + A + " AND " + B + " ) AND " + C + " )");
  auto* complex = dynamic_cast<meta_complex_condition*>(chain.get());
  ASSERT_NE(complex, nullptr);
  // Compares pointers: the operand is the very node passed in, not an equal one.
  EXPECT_EQ(complex->GetRightOperand(), c);
  EXPECT_EQ(complex->type, OPERAND_CONDITION);
}

// Nodes a damaged store can yield have a text and never fail.
TEST(RuleModel, OddNodesHaveTexts) {
  // Built directly, since the node is meant to be put into a state MakeRule does not produce.
  auto odd = std::make_shared<meta_rule>(RT_EQUAL, u"%FileName%", std::u16string(u"x"), u"");
  odd->type = 7;
  EXPECT_EQ(N(OperandToString(*MakeSimpleCondition(OT_IS, odd))), "IS(  )");
  EXPECT_EQ(N(OperandToString(*MakeSimpleCondition(OT_IS, nullptr))), "IS(  )");

  auto badRule = std::make_shared<meta_rule>(static_cast<RULE_TYPE>(32), u"%FileName%", std::u16string(u"x"), u"");
  EXPECT_EQ(N(OperandToString(*badRule)), "( %FileName% ?32 x )");
  auto badOp = MakeSimpleCondition(static_cast<OPERATOR_TYPE>(9), badRule);
  EXPECT_EQ(N(OperandToString(*badOp)), "?9( ( %FileName% ?32 x ) )");
  // A simple condition stored with AND shows as a simple one.
  auto simpleAnd = MakeSimpleCondition(OT_AND, FileNameContains(u"q"));
  EXPECT_EQ(N(OperandToString(*simpleAnd)), "AND( ( %FileName% CONTAIN q ) )");
  // A rule node typed as a condition shows nothing.
  auto liar = FileNameContains(u"z");
  // Tag and real class now disagree, so rendering must not cast on the tag alone.
  liar->type = OPERAND_CONDITION;
  EXPECT_EQ(N(OperandToString(*liar)), "");
}

TEST(RuleModel, MacroLookups) {
  struct Case { std::u16string name; int rules; int value; } cases[] = {
      {u"%DataType%", 1, 1},           {u"%DataSource%", 25, 3}, {u"%DataDestination%", 25, 3},
      {u"%TransProtocolName%", 1, 3},  {u"%NumberOfRecipients%", 7, 1}, {u"%FileName%", 25, 3},
      {u"%FileSize%", 7, 2},           {u"%MessageSubject%", 25, 3}, {u"%HasAttachment%", 1, 0},
      {u"%filename%", -1, -1},         {u"FileName", -1, -1}, {u" %FileName%", -1, -1}, {u"", -1, -1},
  };
  // Names match exactly: another case, missing percent signs, a leading space or an empty name all
  // give -1.
  for (const auto& c : cases) {
    EXPECT_EQ(GetMacrosRuleTypes(c.name), c.rules) << N(c.name);
    EXPECT_EQ(GetMacrosValueType(c.name), c.value) << N(c.name);
  }
}

TEST(RuleModel, MakeRuleChecksTheValueType) {
  // Caught by hand because the message is compared too, not just the exception type.
  try {
    MakeRule<std::uint32_t>(RT_GREATER, u"%FileSize%", VT_UINT32, 10u, u"");
    FAIL() << "no refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Value and macros type does not match!");
  }
  EXPECT_THROW(MakeRule<std::u16string>(RT_EQUAL, u"%Unknown%", VT_STRING, u"x", u""), std::runtime_error);
  // -1 equals what the lookup returns for an unknown macro, so comparing the types alone would let
  // this rule through.
  EXPECT_THROW(MakeRule<bool>(RT_EQUAL, u"%Unknown%", -1, true, u""), std::runtime_error);
  auto ok = MakeRule<std::uint64_t>(RT_GREATER, u"%FileSize%", VT_UINT64, 10ull, u"n");
  auto* r = dynamic_cast<meta_rule*>(ok.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, OPERAND_RULE);
  // The variant's alternatives must stay in the order of the VT_ constants.
  EXPECT_EQ(r->value.which(), VT_UINT64);
  EXPECT_EQ(N(r->name), "n");
}

TEST(RuleModel, Protocols) {
  struct Case { int code; const char* text; } cases[] = {
      {1, "SMTP"}, {2, "MAPI"}, {4, "POP3"}, {8, "FTP"}, {16, "HTTP"}, {3, "UNKNOWN"}, {0, "UNKNOWN"}, {-1, "UNKNOWN"}};
  // Codes are matched whole, not bit by bit: 3, which is 1 plus 2, gives UNKNOWN.
  for (const auto& c : cases) EXPECT_EQ(N(ProtocolToString(c.code)), c.text) << c.code;
}
