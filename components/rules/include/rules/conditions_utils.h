// The rule loader: reads a profile's filtering tree from the store through
// the bus and builds the condition objects for one scanned object, in one go
// (load_condition) or in two steps: the tree read whole once (read_condition)
// and built for each object (build_condition). Nothing throws to the caller:
// a fault is written as a level-0 record (when that level is on) and the
// function answers its failure value; a tree with any fault yields no
// condition.
//
// The stored form: every node is a group. A condition node holds "Operator"
// (UInt32: 0 IS, 1 NOT, 2 AND, 3 OR), "Type" 0 and the child groups
// "LeftOperand" and (for AND and OR) "RightOperand". A rule node holds
// "Type" 1, "Rule" (UInt32: 1 EQUAL, 2 GREATER, 4 LESS, 8 CONTAIN, 16
// MATCH), "Macros" (String, one of the nine property names below) and
// "Value" (Boolean, UInt32, UInt64 or String, as the property requires).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "msgbus/msgbus.h"
#include "records/data_info.h"
#include "rules/conditions.h"

namespace filtering {

enum OPERAND_TYPE : std::int32_t { CONDITION = 0, RULE = 1 };
enum OPERATOR_TYPE : std::int32_t { IS = 0, NOT = 1, AND = 2, OR = 3 };
enum RULE_TYPE : std::int32_t { EQUAL = 1, GREATER = 2, LESS = 4, CONTAIN = 8, MATCH = 16 };

namespace utils {

// What a rule node holds. kind: 0 Boolean, 1 UInt32, 2 UInt64, 3 text; the
// value's alternative index equals the kind.
struct stored_rule {
  std::uint32_t rule = 0;
  std::u16string macros;
  int kind = -1;
  std::variant<bool, std::uint32_t, std::uint64_t, std::u16string> value;
};

// A tree read whole from the store: what its nodes hold, without any
// object's values. A rule node holds its rule and the position of its
// property among the nine; a condition node its operator and operands (the
// right one for AND and OR only).
struct stored_node {
  std::int32_t type = CONDITION;
  std::int32_t op = IS;
  stored_rule rule;
  int property = -1;
  std::unique_ptr<stored_node> left, right;
};

// The operator code of a condition node, or -1.
std::int32_t read_operator_type(QVN::MB::Group* group);
// The "Type" code of an operand node, or -1.
std::int32_t read_operand_type(QVN::MB::Group* group);
// True when the rule node was read into rule.
bool read_rule(QVN::MB::Group* group, stored_rule& rule);
// The leaf for the rule's code and the object's property value, or null.
std::unique_ptr<condition> create_rule(const stored_rule& rule, const std::u16string& property);
std::unique_ptr<condition> create_rule(const stored_rule& rule, bool property);
std::unique_ptr<condition> create_rule(const stored_rule& rule, unsigned int property);
std::unique_ptr<condition> create_rule(const stored_rule& rule, unsigned long long property);
// The condition of a rule node for the object, or null.
std::unique_ptr<condition> load_rule(QVN::MB::Group* group, const VXLCORE::ScanDataInfo& scan,
                                     const VXLCORE::DetailDataInfo& detail);
// The condition of a condition node (the entry point), or null.
std::unique_ptr<condition> load_condition(QVN::MB::Group* group, const VXLCORE::ScanDataInfo& scan,
                                          const VXLCORE::DetailDataInfo& detail);

// A rule node read whole, or null: the faults load_rule finds before it
// looks at the object.
std::unique_ptr<stored_node> read_rule_node(QVN::MB::Group* group);
// A condition node (the entry point) and everything below it read whole, or
// null: the faults load_condition finds before it looks at the object.
std::unique_ptr<stored_node> read_condition(QVN::MB::Group* group);
// The condition of a tree read whole, for the object, or null: the faults
// load_condition finds in the object's values (a rule that cannot be applied
// to the value the object holds).
std::unique_ptr<condition> build_condition(const stored_node& tree, const VXLCORE::ScanDataInfo& scan,
                                           const VXLCORE::DetailDataInfo& detail);

}  // namespace utils
}  // namespace filtering
