/*
 * Turns filter rules kept in the settings store into condition objects that can be evaluated for
 * one object. The work has two halves: read_condition and read_rule_node walk the store's groups
 * and return a plain stored_node tree, and build_condition later joins such a tree with the
 * object's scan and detail records. The second half does not touch the store, so a tree read once
 * can serve many checks. Failures are raised with Fail, caught and logged further out, and
 * reported as null, false or -1; one bad node therefore makes the whole tree above it null.
 */
#include "rules/conditions_utils.h"

#include <stdexcept>

#include "shell/component_shell.h"
#include "support/kvd_ptr.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace filtering {
namespace utils {

namespace {

using QVN::MB::Group;
using QVN::MB::Value;
using QVN::MB::Variable;

const char16_t kSource[] = u".\\ConditionsUtils.cpp";

// Being noreturn, it lets a switch end in a failing default branch without a return value. Helpers
// without a try block of their own let the exception pass to the function that called them.
[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }

// The value of a named variable when it is set, or an empty holder.
CKVDPtr<Value> SetValue(Group* group, const char* name) {
  CKVDPtr<Variable> variable;
  CKVDPtr<Value> value;
  if (group->GetVariable(name, variable.Receive()) != 0 || !variable) return value;
  // Failed, empty and unset values all end as an empty holder, so callers have one thing to test.
  if (variable->GetValue(value.Receive()) != 0 || !value || !value->IsSet()) value.Reset();
  return value;
}

// False covers a missing or unset value as well as one that GetUInt32 refuses.
bool ReadUInt32(Group* group, const char* name, std::uint32_t* out) {
  CKVDPtr<Value> value = SetValue(group, name);
  return value && value->GetUInt32(out) == 0;
}

// Null is converted as an empty text.
std::u16string Wide(const char* utf8) {
  return QVN::StringHelpers::ConvertToWide(utf8 ? utf8 : "", QVN::StringHelpers::GetUtf8Locale());
}

// The nine properties: record (0 scan, 1 detail), position, expected kind.
struct Property {
  const char16_t* macros;
  int record;
  // A ScanDataProps or DetailDataProps value, depending on record; BuildLeaf casts it back.
  int position;
  // The same codes as stored_rule::kind, which read_rule sets from the stored type: 0 boolean, 1
  // unsigned 32-bit, 2 unsigned 64-bit, 3 text.
  int kind;
};
// A row's index is what read_rule_node keeps in stored_node::property; %FileSize% is index 6. The
// kind has to agree with the create_rule overload that BuildLeaf calls for the row, or std::get
// there throws and the leaf is null. A new row also needs its own case in BuildLeaf, because the
// default branches there read sdpTransProtocolName and ddpHasAttachment.
const Property kProperties[] = {
    {u"%DataType%", 0, VXLCORE::sdpDataType, 1},
    {u"%DataSource%", 0, VXLCORE::sdpDataSource, 3},
    {u"%DataDestination%", 0, VXLCORE::sdpDataDestination, 3},
    {u"%TransProtocolName%", 0, VXLCORE::sdpTransProtocolName, 3},
    {u"%NumberOfRecipients%", 1, VXLCORE::ddpNumberOfRecipients, 1},
    {u"%FileName%", 1, VXLCORE::ddpFileName, 3},
    {u"%FileSize%", 1, VXLCORE::ddpFileSize, 2},
    {u"%MessageSubject%", 1, VXLCORE::ddpMessageSubject, 3},
    {u"%HasAttachment%", 1, VXLCORE::ddpHasAttachment, 0},
};

// The comparison is exact, letter case and percent signs included. Null for an unknown name makes
// read_rule_node reject the rule.
const Property* FindProperty(const std::u16string& macros) {
  for (const Property& p : kProperties)
    if (macros == p.macros) return &p;
  return nullptr;
}

// The leaf for the object's value of the property; the constant-false rule
// when the object lacks it.
std::unique_ptr<condition> BuildLeaf(const Property& p, const stored_rule& rule, const VXLCORE::ScanDataInfo& scan,
                                     const VXLCORE::DetailDataInfo& detail) {
  using namespace VXLCORE;
  if (p.record == 0) {
    // An absent property is no error: a null leaf would make build_condition give up the whole
    // tree, so a rule object is returned instead.
    if (!scan.IsPresent(static_cast<ScanDataProps>(p.position))) return std::make_unique<logical_rule>();
    switch (p.position) {
      case sdpDataType:
        // The casts here and below select the create_rule overload that belongs to the row's kind.
        return create_rule(rule, static_cast<unsigned int>(scan.GetValue<sdpDataType>()));
      case sdpDataSource:
        return create_rule(rule, scan.GetValue<sdpDataSource>());
      case sdpDataDestination:
        return create_rule(rule, scan.GetValue<sdpDataDestination>());
      default:
        return create_rule(rule, scan.GetValue<sdpTransProtocolName>());
    }
  }
  if (!detail.IsPresent(static_cast<DetailDataProps>(p.position))) return std::make_unique<logical_rule>();
  switch (p.position) {
    case ddpNumberOfRecipients:
      return create_rule(rule, static_cast<unsigned int>(detail.GetValue<ddpNumberOfRecipients>()));
    case ddpFileName:
      return create_rule(rule, detail.GetValue<ddpFileName>());
    case ddpFileSize:
      return create_rule(rule, static_cast<unsigned long long>(detail.GetValue<ddpFileSize>()));
    case ddpMessageSubject:
      return create_rule(rule, detail.GetValue<ddpMessageSubject>());
    default:
      return create_rule(rule, detail.GetValue<ddpHasAttachment>());
  }
}

// Reads an operand whole by its type: 0 a condition node, 1 a rule node.
std::unique_ptr<stored_node> ReadOperand(Group* group, const char* unknownText) {
  // A failed read_operand_type gives -1, which ends in the default branch together with unknown
  // codes. Nested conditions recurse through read_condition, whose try block also catches the
  // exception thrown here.
  switch (read_operand_type(group)) {
    case CONDITION:
      return read_condition(group);
    case RULE:
      return read_rule_node(group);
    default:
      Fail(unknownText);
  }
}

template <class T, template <class> class Op>
std::unique_ptr<condition> Compare(const T& property, const T& value) {
  return std::make_unique<compare<T, Op<T>>>(property, value);
}

}  // namespace

// Returns the stored code unchecked; the switch in read_condition decides whether it is a known
// operator. A null group or a missing value is logged and gives -1.
std::int32_t read_operator_type(Group* group) {
  CTraceScope scope(kSource, __LINE__, u"filtering::utils::read_operator_type");
  try {
    if (!group) Fail("Rule is damaged!");
    std::uint32_t code = 0;
    if (!ReadUInt32(group, "Operator", &code)) Fail("Condition has no operator!");
    return static_cast<std::int32_t>(code);
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return -1;
  }
}

// Works like read_operator_type, for the "Type" value. The settings storage also calls it, to tell
// whether a filter's root is a condition or a single rule.
std::int32_t read_operand_type(Group* group) {
  CTraceScope scope(kSource, __LINE__, u"filtering::utils::read_operand_type");
  try {
    if (!group) Fail("Operand is damaged!");
    std::uint32_t code = 0;
    if (!ReadUInt32(group, "Type", &code)) Fail("Operand has no type!");
    return static_cast<std::int32_t>(code);
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return -1;
  }
}

// Fills a local copy and moves it out only at the end, so rule keeps its old content when false is
// returned. Kind and variant alternative are set together: a 32-bit 5 gives kind 1 with a
// std::uint32_t, a 64-bit 5 gives kind 2 with a std::uint64_t. Whether the kind suits the macros
// is left to read_rule_node.
bool read_rule(Group* group, stored_rule& rule) {
  CTraceScope scope(kSource, __LINE__, u"filtering::utils::read_rule");
  try {
    if (!group) Fail("Rule is damaged!");
    stored_rule read;
    // The code is not checked here. An unknown one fails in create_rule, and so only when the rule
    // is built for an object that has the property.
    if (!ReadUInt32(group, "Rule", &read.rule)) Fail("Rule group has no rule type!");
    {
      CKVDPtr<Value> macros = SetValue(group, "Macros");
      const char* text = nullptr;
      if (!macros || macros->GetString(&text) != 0) Fail("Rule group has no macros!");
      // Converted while the holder of the value that supplied the text is still alive.
      read.macros = Wide(text);
    }
    CKVDPtr<Value> value = SetValue(group, "Value");
    if (!value) Fail("Rule group has no value!");
    switch (value->GetType()) {
      case QVN::MB::MB_UINT32: {
        std::uint32_t v = 0;
        if (value->GetUInt32(&v) != 0) Fail("Rule group has no value!");
        read.kind = 1;
        read.value = v;
        break;
      }
      case QVN::MB::MB_UINT64: {
        std::uint64_t v = 0;
        if (value->GetUInt64(&v) != 0) Fail("Rule group has no value!");
        read.kind = 2;
        read.value = v;
        break;
      }
      case QVN::MB::MB_STRING: {
        const char* v = nullptr;
        if (value->GetString(&v) != 0) Fail("Rule group has no value!");
        read.kind = 3;
        read.value = Wide(v);
        break;
      }
      case QVN::MB::MB_BOOLEAN: {
        bool v = false;
        if (value->GetBoolean(&v) != 0) Fail("Rule group has no value!");
        read.kind = 0;
        read.value = v;
        break;
      }
      default:
        Fail("Rule group has unknown value type!");
    }
    rule = std::move(read);
    return true;
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return false;
  }
}

std::unique_ptr<condition> create_rule(const stored_rule& rule, const std::u16string& property) {
  CTraceScope scope(kSource, __LINE__, u"filtering::utils::create_rule");
  try {
    // std::get throws when the value is not text, and the catch below turns that into null. The
    // kind check in read_rule_node keeps such rules out of the trees it returns.
    const std::u16string& value = std::get<std::u16string>(rule.value);
    switch (rule.rule) {
      case EQUAL:
        return Compare<std::u16string, std::equal_to>(property, value);
      case CONTAIN:
        // contain compiles its expression in operator(), so a compile error surfaces when the rule
        // is evaluated, outside this try block.
        return std::make_unique<contain<std::u16string>>(property, value);
      case MATCH:
        return std::make_unique<match<std::u16string>>(property, value);
      default:
        Fail("Rule group has rule type which can not be applied for string value!");
    }
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return nullptr;
  }
}

std::unique_ptr<condition> create_rule(const stored_rule& rule, bool property) {
  CTraceScope scope(kSource, __LINE__, u"filtering::utils::create_rule");
  try {
    // The stored value may be true or false, so either state can be tested without a NOT around
    // the rule.
    if (rule.rule != EQUAL) Fail("Rule group has rule type which can not be applied for boolean value!");
    return Compare<bool, std::equal_to>(property, std::get<bool>(rule.value));
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return nullptr;
  }
}

namespace {

// Throws for other rule codes and relies on the try block of the create_rule that called it.
template <class T>
std::unique_ptr<condition> CreateNumberRule(const stored_rule& rule, T property, T value) {
  switch (rule.rule) {
    case EQUAL:
      return Compare<T, std::equal_to>(property, value);
    case GREATER:
      return Compare<T, std::greater>(property, value);
    case LESS:
      return Compare<T, std::less>(property, value);
    default:
      Fail("Rule group has rule type which can not be applied for integer value!");
  }
}

}  // namespace

std::unique_ptr<condition> create_rule(const stored_rule& rule, unsigned int property) {
  CTraceScope scope(kSource, __LINE__, u"filtering::utils::create_rule");
  try {
    return CreateNumberRule<unsigned int>(rule, property, std::get<std::uint32_t>(rule.value));
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return nullptr;
  }
}

std::unique_ptr<condition> create_rule(const stored_rule& rule, unsigned long long property) {
  CTraceScope scope(kSource, __LINE__, u"filtering::utils::create_rule");
  try {
    // T is named because std::uint64_t may be unsigned long, a type distinct from unsigned long
    // long; deduction from the two arguments would then conflict.
    return CreateNumberRule<unsigned long long>(rule, property, std::get<std::uint64_t>(rule.value));
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return nullptr;
  }
}

// Accepts a rule only when its value type is the one its property expects. For %FileSize% (kind 2)
// a value of 1000 stored as 64-bit passes and the node gets property 6; the same 1000 stored as
// 32-bit has kind 1 and the node is refused.
std::unique_ptr<stored_node> read_rule_node(Group* group) {
  CTraceScope scope(kSource, __LINE__, u"filtering::utils::read_rule_node");
  try {
    if (!group) Fail("Rule is damaged!");
    auto node = std::make_unique<stored_node>();
    node->type = RULE;
    if (!read_rule(group, node->rule)) Fail("Rule group can not be read from KVD!");
    const Property* p = FindProperty(node->rule.macros);
    if (!p || p->kind != node->rule.kind) Fail("Value and macros type does not match!");
    node->property = static_cast<int>(p - kProperties);
    return node;
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return nullptr;
  }
}

std::unique_ptr<stored_node> read_condition(Group* group) {
  CTraceScope scope(kSource, __LINE__, u"filtering::utils::read_condition");
  try {
    if (!group) Fail("Condition is damaged!");
    CKVDPtr<Group> left, right;
    // Both operand groups must exist even for IS and NOT, although the right one is then not
    // looked into.
    if (group->GetGroup("LeftOperand", left.Receive()) != 0) Fail("Can not read left operand from condition!");
    if (group->GetGroup("RightOperand", right.Receive()) != 0) Fail("Can not read right operand from condition!");
    auto node = std::make_unique<stored_node>();
    node->type = CONDITION;
    node->op = read_operator_type(group);
    switch (node->op) {
      case IS:
      case NOT:
        node->left = ReadOperand(left.Get(), "Condition has unknown left operand type!");
        if (!node->left) Fail("Condition has invalid left operand!");
        return node;
      case AND:
      case OR:
        node->left = ReadOperand(left.Get(), "Condition has unknown left operand type!");
        node->right = ReadOperand(right.Get(), "Condition has unknown right operand type!");
        // The operand's own fault was logged where it was found. Failing again here carries it
        // upwards, so a bad leaf rejects the tree and not just its branch.
        if (!node->left || !node->right) Fail("Condition has invalid operand!");
        return node;
      default:
        Fail("Condition has unknown operator!");
    }
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return nullptr;
  }
}

// Recurses to the leaves and joins the results on the way back. For AND over "%FileSize% GREATER
// 1000" and "%HasAttachment% EQUAL true", each side becomes a leaf holding this object's value,
// say 1500 and true, and a complex_condition takes both. Nothing is evaluated until the caller
// invokes the root. The tree is only read, so the result belongs to one object while the tree can
// be reused.
std::unique_ptr<condition> build_condition(const stored_node& tree, const VXLCORE::ScanDataInfo& scan,
                                           const VXLCORE::DetailDataInfo& detail) {
  try {
    if (tree.type == RULE) {
      // Guards the table access: read_rule_node stores 0 to 8, but a node filled in elsewhere
      // could hold another number.
      if (tree.property < 0 || tree.property >= static_cast<int>(sizeof kProperties / sizeof kProperties[0]))
        Fail("Value and macros type does not match!");
      return BuildLeaf(kProperties[tree.property], tree.rule, scan, detail);
    }
    switch (tree.op) {
      case IS:
      case NOT: {
        std::unique_ptr<condition> operand = tree.left ? build_condition(*tree.left, scan, detail) : nullptr;
        if (!operand) Fail("Condition has invalid left operand!");
        std::unique_ptr<unary_operator> o;
        if (tree.op == IS)
          o = std::make_unique<is>();
        else
          o = std::make_unique<not_>();
        auto* operandRaw = operand.release();
        return std::make_unique<simple_condition>(operandRaw, o.release());
      }
      case AND:
      case OR: {
        std::unique_ptr<condition> l = tree.left ? build_condition(*tree.left, scan, detail) : nullptr;
        std::unique_ptr<condition> r = tree.right ? build_condition(*tree.right, scan, detail) : nullptr;
        // Both sides are built before either is evaluated, so a side that cannot be built spoils
        // the condition even where the other would settle the answer.
        if (!l || !r) Fail("Condition has invalid operand!");
        std::unique_ptr<binary_operator> o;
        if (tree.op == AND)
          o = std::make_unique<and_>();
        else
          o = std::make_unique<or_>();
        return std::make_unique<complex_condition>(l.release(), r.release(), o.release());
      }
      default:
        Fail("Condition has unknown operator!");
    }
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return nullptr;
  }
}

// Reads and builds in one go, so the store is read on each call; null when either half fails.
std::unique_ptr<condition> load_rule(Group* group, const VXLCORE::ScanDataInfo& scan,
                                     const VXLCORE::DetailDataInfo& detail) {
  CTraceScope scope(kSource, __LINE__, u"filtering::utils::load_rule");
  std::unique_ptr<stored_node> node = read_rule_node(group);
  return node ? build_condition(*node, scan, detail) : nullptr;
}

// The counterpart of load_rule for a root that is a condition group. Neither looks at the root's
// "Type", so the caller has to know which one applies.
std::unique_ptr<condition> load_condition(Group* group, const VXLCORE::ScanDataInfo& scan,
                                          const VXLCORE::DetailDataInfo& detail) {
  CTraceScope scope(kSource, __LINE__, u"filtering::utils::load_condition");
  std::unique_ptr<stored_node> tree = read_condition(group);
  return tree ? build_condition(*tree, scan, detail) : nullptr;
}

}  // namespace utils
}  // namespace filtering
