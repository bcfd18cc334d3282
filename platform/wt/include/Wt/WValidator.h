// Validators of form fields. They run on the server and only mark a field as invalid.
#pragma once
#include <Wt/WObject.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Wt {

class WValidator : public WObject {
 public:
  enum State { Invalid, InvalidEmpty, Valid };
  explicit WValidator(WObject* parent = nullptr) : WObject(parent) {}
  explicit WValidator(bool mandatory, WObject* parent = nullptr) : WObject(parent), mandatory_(mandatory) {}
  void setMandatory(bool m) { mandatory_ = m; }
  bool isMandatory() const { return mandatory_; }
  virtual State validate(const std::string& input) const;
  void setInvalidBlankText(const WString& t) { blankText_ = t; }
  const WString& invalidBlankText() const { return blankText_; }

 private:
  bool mandatory_ = false;
  WString blankText_;
};

// Whole-input match against a Perl-syntax regular expression (\A and \Z work).
class WRegExpValidator : public WValidator {
 public:
  explicit WRegExpValidator(WObject* parent = nullptr);
  WRegExpValidator(const std::string& pattern, WObject* parent = nullptr);
  ~WRegExpValidator() override;
  // A pattern that does not compile makes every non-empty input invalid.
  void setRegExp(const std::string& pattern);
  const std::string& regExp() const { return pattern_; }
  void setNoMatchText(const WString& t) { noMatch_ = t; }
  const WString& noMatchText() const { return noMatch_; }
  State validate(const std::string& input) const override;

 private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
  WString noMatch_;
};

// Decimal integers within 64-bit bounds.
class WIntValidator : public WValidator {
 public:
  explicit WIntValidator(WObject* parent = nullptr);
  WIntValidator(int64_t bottom, int64_t top, WObject* parent = nullptr);
  void setBottom(int64_t b) { bottom_ = b; }
  void setTop(int64_t t) { top_ = t; }
  void setRange(int64_t b, int64_t t) { bottom_ = b; top_ = t; }
  int64_t bottom() const { return bottom_; }
  int64_t top() const { return top_; }
  State validate(const std::string& input) const override;

 private:
  int64_t bottom_;
  int64_t top_;
};

}  // namespace Wt
