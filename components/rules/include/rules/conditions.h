// The evaluable form of a profile's filtering tree: condition nodes that
// combine their operands with IS, NOT, AND or OR, and leaves that already
// hold both the scanned object's property value and the rule's stored value.
// A tree belongs to the thread that built it; destroying the root destroys
// the whole tree.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace filtering {

class condition {
 public:
  virtual ~condition() = default;
  // The value of the subtree; a leaf also keeps it as its result.
  virtual bool operator()() = 0;
};

class unary_operator {
 public:
  typedef condition argument_type;
  typedef bool result_type;
  virtual ~unary_operator() = default;
  virtual bool operator()(condition& operand) = 0;
};

class binary_operator {
 public:
  typedef condition first_argument_type;
  typedef condition second_argument_type;
  typedef bool result_type;
  virtual ~binary_operator() = default;
  virtual bool operator()(condition& left, condition& right) = 0;
};

// The operators; the names not, and, or are reserved, hence the underscore.
class is : public unary_operator {
 public:
  bool operator()(condition& operand) override { return operand(); }
};
class not_ : public unary_operator {
 public:
  bool operator()(condition& operand) override { return !operand(); }
};
// Short-circuit: the right operand is evaluated only when the left is true.
class and_ : public binary_operator {
 public:
  bool operator()(condition& left, condition& right) override { return left() && right(); }
};
// Short-circuit: the right operand is evaluated only when the left is false.
class or_ : public binary_operator {
 public:
  bool operator()(condition& left, condition& right) override { return left() || right(); }
};

// Owns its operand and operator (destroyed operator first).
class simple_condition : public condition {
 public:
  simple_condition(condition* operand, unary_operator* op) : operand_(operand), op_(op) {}
  ~simple_condition() override {
    op_.reset();
    operand_.reset();
  }
  bool operator()() override { return (*op_)(*operand_); }

 private:
  std::unique_ptr<condition> operand_;
  std::unique_ptr<unary_operator> op_;
};

// Owns both operands and the operator (destroyed operator, right, left).
class complex_condition : public condition {
 public:
  complex_condition(condition* left, condition* right, binary_operator* op) : left_(left), right_(right), op_(op) {}
  ~complex_condition() override {
    op_.reset();
    right_.reset();
    left_.reset();
  }
  bool operator()() override { return (*op_)(*left_, *right_); }

 private:
  std::unique_ptr<condition> left_;
  std::unique_ptr<condition> right_;
  std::unique_ptr<binary_operator> op_;
};

// A leaf: returns its stored result. Bare, it is the constant-false rule of
// a property the object does not have.
class logical_rule : public condition {
 public:
  bool operator()() override { return m_result; }

 protected:
  bool m_result = false;
};

// Op(property, value).
template <class T, class Op>
class compare : public logical_rule {
 public:
  compare(const T& property, const T& value) : m_property(property), m_value(value) {}
  bool operator()() override { return m_result = Op()(m_property, m_value); }

 private:
  T m_property;
  T m_value;
};

// The property text holds a piece that fits the pattern ("*" any run, "?"
// one character; letters without regard to case). Compiled as a
// case-insensitive Perl expression at every evaluation; "{" and "}" keep
// their meaning. An expression the engine rejects, or a search that exceeds
// the engine's match limit, throws out of the evaluation.
template <class T>
class contain;
template <>
class contain<std::u16string> : public logical_rule {
 public:
  contain(const std::u16string& property, const std::u16string& pattern) : m_property(property), m_pattern(pattern) {}
  bool operator()() override;

  // The pattern as the expression text: the thirteen characters
  // \ ^ . $ | ( ) [ ] * + ? / escaped in that order, then "\?" made "."
  // and "\*" made ".*".
  static std::u16string ToExpression(const std::u16string& pattern);
  // Empty when the engine takes the pattern, else the engine's text: the
  // console refuses such a value before it is stored.
  static std::string CheckPattern(const std::u16string& pattern);

 private:
  std::u16string m_property;
  std::u16string m_pattern;
};

// The whole property text fits the whole wildcard pattern, a-z and A-Z
// taken as equal (nothing else).
template <class T>
class match;
template <>
class match<std::u16string> : public logical_rule {
 public:
  match(const std::u16string& property, const std::u16string& pattern) : m_property(property), m_pattern(pattern) {}
  bool operator()() override;

 private:
  std::u16string m_property;
  std::u16string m_pattern;
};

}  // namespace filtering
