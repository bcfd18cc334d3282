/*
 * Maps macro names to the rule kinds and value types they accept, builds filter expression trees
 * out of rules and conditions, and renders those trees as text. MakeRule looks its macro up in the
 * table through GetMacrosValueType and refuses a value of another type; the two condition builders
 * then wrap finished operands into larger trees. For display, OperandToString picks a renderer by
 * node type, and the condition renderers call it again for their children, so text is assembled
 * from the leaves upward. The macro table and its hashes are the only shared state, and neither
 * changes after load.
 */
#include "adminconsole/policy/rulemodel.h"

#include <array>
#include <string>

#include <boost/functional/hash.hpp>

namespace filtering {
namespace {

// Copies char by char without decoding, which is enough for the ASCII digits std::to_string
// yields; text beyond ASCII would come out wrong.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// boost::apply_visitor needs a call operator that fits each alternative of the variant, so a new
// value type in meta_rule needs an overload here too.
struct ValueText : boost::static_visitor<std::u16string> {
  std::u16string operator()(bool b) const { return b ? u"true" : u"false"; }
  std::u16string operator()(std::uint32_t v) const { return Widen(std::to_string(v)); }
  std::u16string operator()(std::uint64_t v) const { return Widen(std::to_string(v)); }
  std::u16string operator()(const std::u16string& s) const { return s; }
};

}  // namespace

std::u16string meta_rule::ValueToString() const { return boost::apply_visitor(ValueText(), value); }

}  // namespace filtering

using namespace filtering;

// rule_types is a bit set of the rule kinds a macro accepts, while value_type is a single type.
// The hash array below is built from these rows by index and has the same length, so adding a row
// means changing both sizes.
const RuleMacro RuleMacros[9] = {
    {u"%DataType%", RT_EQUAL, VT_UINT32},
    {u"%DataSource%", RT_EQUAL | RT_CONTAIN | RT_MATCH, VT_STRING},
    {u"%DataDestination%", RT_EQUAL | RT_CONTAIN | RT_MATCH, VT_STRING},
    {u"%TransProtocolName%", RT_EQUAL, VT_STRING},
    {u"%NumberOfRecipients%", RT_EQUAL | RT_GREATER | RT_LESS, VT_UINT32},
    {u"%FileName%", RT_EQUAL | RT_CONTAIN | RT_MATCH, VT_STRING},
    {u"%FileSize%", RT_EQUAL | RT_GREATER | RT_LESS, VT_UINT64},
    {u"%MessageSubject%", RT_EQUAL | RT_CONTAIN | RT_MATCH, VT_STRING},
    {u"%HasAttachment%", RT_EQUAL, VT_BOOL},
};

std::size_t HashMacrosName(const std::u16string& name) { return boost::hash<std::u16string>()(name); }

namespace {

// Filled once, at load, before any page exists; read-only afterwards.
const std::array<std::size_t, 9> kMacroHashes = [] {
  // RuleMacros is defined higher up in the same file, so it is initialised before this lambda
  // reads it; keep that order.
  std::array<std::size_t, 9> h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = HashMacrosName(RuleMacros[i].name);
  return h;
}();

const RuleMacro* FindMacro(const std::u16string& name) {
  std::size_t h = HashMacrosName(name);
  // The hash is only a quick filter. The name comparison after it decides, since two different
  // names may share one hash.
  for (std::size_t i = 0; i < kMacroHashes.size(); ++i)
    if (kMacroHashes[i] == h && name == RuleMacros[i].name) return &RuleMacros[i];
  return nullptr;
}

}  // namespace

// Returns the bit set of permitted rule kinds, or -1 for an unknown name. Test for the negative
// value before testing bits, because -1 has every bit set.
std::int32_t GetMacrosRuleTypes(const std::u16string& name) {
  const RuleMacro* m = FindMacro(name);
  return m ? m->rule_types : -1;
}

std::int32_t GetMacrosValueType(const std::u16string& name) {
  const RuleMacro* m = FindMacro(name);
  return m ? m->value_type : -1;
}

operand_ptr MakeSimpleCondition(OPERATOR_TYPE op, operand_ptr operand) {
  return std::make_shared<meta_simple_condition>(op, std::move(operand));
}

// The parameters follow reading order, left, operator, right, but the node's constructor takes the
// operator first.
operand_ptr MakeComplexCondition(operand_ptr left, OPERATOR_TYPE op, operand_ptr right) {
  return std::make_shared<meta_complex_condition>(op, std::move(left), std::move(right));
}

template <class T>
operand_ptr MakeRule(RULE_TYPE rule, const std::u16string& macros, std::int32_t value_type, const T& value,
                     const std::u16string& name) {
  // A macro in no row has no value type: nothing matches it, not even -1.
  std::int32_t expected = GetMacrosValueType(macros);
  // The check uses the value_type argument and not T, so callers must pass the constant that
  // belongs to T. For "%FileSize%" the table says VT_UINT64, so VT_UINT32 throws.
  if (expected < 0 || value_type != expected)
    throw std::runtime_error("Value and macros type does not match!");
  return std::make_shared<meta_rule>(rule, macros, value, name);
}

// The template's body is visible only in this file, so other files can link only to the four
// instantiations listed here.
template operand_ptr MakeRule<bool>(RULE_TYPE, const std::u16string&, std::int32_t, const bool&,
                                    const std::u16string&);
template operand_ptr MakeRule<std::uint32_t>(RULE_TYPE, const std::u16string&, std::int32_t,
                                             const std::uint32_t&, const std::u16string&);
template operand_ptr MakeRule<std::uint64_t>(RULE_TYPE, const std::u16string&, std::int32_t,
                                             const std::uint64_t&, const std::u16string&);
template operand_ptr MakeRule<std::u16string>(RULE_TYPE, const std::u16string&, std::int32_t,
                                              const std::u16string&, const std::u16string&);

// Takes a plain integer so that a code outside the enumeration can still be shown, as a question
// mark followed by its number.
std::u16string RuleTypeToString(std::int32_t rule) {
  switch (rule) {
    case RT_EQUAL: return u"==";
    case RT_GREATER: return u">";
    case RT_LESS: return u"<";
    case RT_CONTAIN: return u"CONTAIN";
    case RT_MATCH: return u"MATCH";
    default: {
      std::string n = std::to_string(rule);
      return u"?" + std::u16string(n.begin(), n.end());
    }
  }
}

std::u16string OperatorToString(std::int32_t op) {
  switch (op) {
    case OT_IS: return u"IS";
    case OT_NOT: return u"NOT";
    case OT_AND: return u"AND";
    case OT_OR: return u"OR";
    default: {
      std::string n = std::to_string(op);
      return u"?" + std::u16string(n.begin(), n.end());
    }
  }
}

// Recursion passes through here for each child, so call depth grows with the depth of the tree,
// and a tree must not contain itself.
std::u16string OperandToString(const meta_operand& operand) {
  // The node's class follows from its type field; a damaged tree may hold a
  // node whose type disagrees with its class, so the cast is checked.
  if (operand.type == OPERAND_CONDITION) {
    if (auto* c = dynamic_cast<const meta_condition*>(&operand)) return ConditionToString(*c);
    return std::u16string();
  }
  if (operand.type == OPERAND_RULE) {
    if (auto* r = dynamic_cast<const meta_rule*>(&operand)) return RuleToString(*r);
    return std::u16string();
  }
  return std::u16string();
}

// An AND or OR node whose class is not the complex one falls through to the simple rendering
// instead of vanishing at once; empty text is left for a node that fits neither.
std::u16string ConditionToString(const meta_condition& condition) {
  if (condition.op == OT_AND || condition.op == OT_OR) {
    if (auto* c = dynamic_cast<const meta_complex_condition*>(&condition)) return ComplexConditionToString(*c);
  }
  if (auto* s = dynamic_cast<const meta_simple_condition*>(&condition)) return SimpleConditionToString(*s);
  return std::u16string();
}

// A rule under IS gives "IS( ( %FileSize% > 1024 ) )": the inner brackets come from RuleToString.
// A null child leaves the space between the brackets blank.
std::u16string SimpleConditionToString(const meta_simple_condition& condition) {
  return OperatorToString(condition.op) + u"( " +
         (condition.left ? OperandToString(*condition.left) : std::u16string()) + u" )";
}

std::u16string ComplexConditionToString(const meta_complex_condition& condition) {
  return u"( " + (condition.left ? OperandToString(*condition.left) : std::u16string()) + u" " +
         OperatorToString(condition.op) + u" " +
         (condition.right ? OperandToString(*condition.right) : std::u16string()) + u" )";
}

std::u16string RuleToString(const meta_rule& rule) {
  return u"( " + rule.macros + u" " + RuleTypeToString(rule.rule) + u" " + rule.ValueToString() + u" )";
}

// The codes are single bits, but the whole value is compared, so a combination such as 3 gives
// "UNKNOWN" and not two names.
std::u16string ProtocolToString(std::int32_t code) {
  switch (code) {
    case 1: return u"SMTP";
    case 2: return u"MAPI";
    case 4: return u"POP3";
    case 8: return u"FTP";
    case 16: return u"HTTP";
    default: return u"UNKNOWN";
  }
}
