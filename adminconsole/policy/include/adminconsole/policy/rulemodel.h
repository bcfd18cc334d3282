// The console's in-memory form of a content filter's rule tree: rules that compare
// one property of the scanned data (a macro) with a value, joined by IS, NOT, AND
// and OR. The codes are those of the stored format the filtering-rules component
// reads. The model holds data only; it evaluates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/variant.hpp>

namespace filtering {

enum RULE_TYPE : std::int32_t {
  RT_EQUAL = 1,
  RT_GREATER = 2,
  RT_LESS = 4,
  RT_CONTAIN = 8,
  RT_MATCH = 16,
};

enum OPERATOR_TYPE : std::int32_t {
  OT_IS = 0,
  OT_NOT = 1,
  OT_AND = 2,
  OT_OR = 3,
};

enum OPERAND_TYPE : std::int32_t {
  OPERAND_CONDITION = 0,
  OPERAND_RULE = 1,
};

enum VALUE_TYPE : std::int32_t {
  VT_BOOL = 0,
  VT_UINT32 = 1,
  VT_UINT64 = 2,
  VT_STRING = 3,
};

// Alternatives in the order of the value type codes.
using rule_value = boost::variant<bool, std::uint32_t, std::uint64_t, std::u16string>;

struct meta_operand {
  std::int32_t type = OPERAND_CONDITION;
  virtual ~meta_operand() = default;

 protected:
  explicit meta_operand(std::int32_t t) : type(t) {}
};

using operand_ptr = std::shared_ptr<meta_operand>;

struct meta_condition : meta_operand {
  OPERATOR_TYPE op = OT_IS;
  ~meta_condition() override = default;

 protected:
  explicit meta_condition(OPERATOR_TYPE o) : meta_operand(OPERAND_CONDITION), op(o) {}
};

struct meta_simple_condition : meta_condition {
  operand_ptr left;
  meta_simple_condition(OPERATOR_TYPE o, operand_ptr operand)
      : meta_condition(o), left(std::move(operand)) {}
  ~meta_simple_condition() override = default;
  operand_ptr GetLeftOperand() const { return left; }
};

struct meta_complex_condition : meta_simple_condition {
  operand_ptr right;
  meta_complex_condition(OPERATOR_TYPE o, operand_ptr l, operand_ptr r)
      : meta_simple_condition(o, std::move(l)), right(std::move(r)) {}
  ~meta_complex_condition() override = default;
  operand_ptr GetRightOperand() const { return right; }
};

struct meta_rule : meta_operand {
  RULE_TYPE rule;
  std::u16string macros;
  std::int32_t value_type;
  rule_value value;
  std::u16string name;

  meta_rule(RULE_TYPE r, std::u16string m, bool v, std::u16string n)
      : meta_operand(OPERAND_RULE), rule(r), macros(std::move(m)), value_type(VT_BOOL), value(v),
        name(std::move(n)) {}
  meta_rule(RULE_TYPE r, std::u16string m, std::uint32_t v, std::u16string n)
      : meta_operand(OPERAND_RULE), rule(r), macros(std::move(m)), value_type(VT_UINT32), value(v),
        name(std::move(n)) {}
  meta_rule(RULE_TYPE r, std::u16string m, std::uint64_t v, std::u16string n)
      : meta_operand(OPERAND_RULE), rule(r), macros(std::move(m)), value_type(VT_UINT64), value(v),
        name(std::move(n)) {}
  meta_rule(RULE_TYPE r, std::u16string m, std::u16string v, std::u16string n)
      : meta_operand(OPERAND_RULE), rule(r), macros(std::move(m)), value_type(VT_STRING),
        value(std::move(v)), name(std::move(n)) {}
  ~meta_rule() override = default;

  std::u16string ValueToString() const;
};

}  // namespace filtering

// One row of the rule macro table.
struct RuleMacro {
  const char16_t* name;
  std::int32_t rule_types;  // sum of the allowed comparisons
  std::int32_t value_type;
};

// The nine macros in table order.
extern const RuleMacro RuleMacros[9];

filtering::operand_ptr MakeSimpleCondition(filtering::OPERATOR_TYPE op, filtering::operand_ptr operand);
filtering::operand_ptr MakeComplexCondition(filtering::operand_ptr left, filtering::OPERATOR_TYPE op,
                                            filtering::operand_ptr right);

// The typed rule factory: refuses a value type other than the macro's with
// std::runtime_error "Value and macros type does not match!".
template <class T>
filtering::operand_ptr MakeRule(filtering::RULE_TYPE rule, const std::u16string& macros,
                                std::int32_t value_type, const T& value, const std::u16string& name);

std::size_t HashMacrosName(const std::u16string& name);
// -1 for a name in no row (exact, case-sensitive).
std::int32_t GetMacrosRuleTypes(const std::u16string& name);
std::int32_t GetMacrosValueType(const std::u16string& name);

std::u16string OperandToString(const filtering::meta_operand& operand);
std::u16string ConditionToString(const filtering::meta_condition& condition);
std::u16string SimpleConditionToString(const filtering::meta_simple_condition& condition);
std::u16string ComplexConditionToString(const filtering::meta_complex_condition& condition);
std::u16string RuleToString(const filtering::meta_rule& rule);
std::u16string ProtocolToString(std::int32_t code);
// "==", ">", "<", "CONTAIN", "MATCH"; another stored value shows as its number.
std::u16string RuleTypeToString(std::int32_t rule);
// "IS", "NOT", "AND", "OR"; another stored value shows as its number.
std::u16string OperatorToString(std::int32_t op);
