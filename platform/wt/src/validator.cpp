/*
 * Checks text input against a rule and answers with a state instead of throwing. In each validator
 * empty input is decided first, by the mandatory flag alone, so patterns and ranges apply only to
 * non-empty text.
 */
#include <Wt/WValidator.h>

#include <boost/regex.hpp>
#include <cerrno>
#include <cstdlib>

namespace Wt {

WValidator::State WValidator::validate(const std::string& input) const {
  if (input.empty()) return mandatory_ ? InvalidEmpty : Valid;
  return Valid;
}

struct WRegExpValidator::Impl {
  boost::regex re;
  // False until a pattern compiles, so a validator without a pattern refuses any non-empty input.
  bool ok = false;
};

WRegExpValidator::WRegExpValidator(WObject* parent) : WValidator(parent), impl_(new Impl) {}

WRegExpValidator::WRegExpValidator(const std::string& pattern, WObject* parent)
    : WValidator(parent), impl_(new Impl) {
  setRegExp(pattern);
}

WRegExpValidator::~WRegExpValidator() = default;

// A pattern that does not compile is still stored in pattern_, but validate() then refuses all
// non-empty input.
void WRegExpValidator::setRegExp(const std::string& pattern) {
  pattern_ = pattern;
  try {
    impl_->re.assign(pattern, boost::regex::perl);
    impl_->ok = true;
  } catch (const std::exception&) {
    impl_->ok = false;
  }
}

WValidator::State WRegExpValidator::validate(const std::string& input) const {
  if (input.empty()) return isMandatory() ? InvalidEmpty : Valid;
  if (!impl_->ok) return Invalid;
  try {
    // The whole input must match: [0-9]+ accepts "12" and refuses "12a".
    return boost::regex_match(input, impl_->re) ? Valid : Invalid;
  } catch (const std::exception&) {
    return Invalid;  // a pattern too complex for the input
  }
}

WIntValidator::WIntValidator(WObject* parent)
    : WValidator(parent), bottom_(INT64_MIN), top_(INT64_MAX) {}

WIntValidator::WIntValidator(int64_t bottom, int64_t top, WObject* parent)
    : WValidator(parent), bottom_(bottom), top_(top) {}

// Digits are checked by hand because strtoll would also accept leading blanks. A lone sign is
// refused before that.
WValidator::State WIntValidator::validate(const std::string& input) const {
  if (input.empty()) return isMandatory() ? InvalidEmpty : Valid;
  size_t i = 0;
  if (input[0] == '-' || input[0] == '+') i = 1;
  if (i == input.size()) return Invalid;
  for (size_t k = i; k < input.size(); ++k)
    if (input[k] < '0' || input[k] > '9') return Invalid;
  // strtoll does not reset errno itself. For 9223372036854775808, one above the largest value, it
  // returns that largest value, and only ERANGE shows the overflow.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(input.c_str(), &end, 10);
  if (errno == ERANGE || *end) return Invalid;
  return v >= bottom_ && v <= top_ ? Valid : Invalid;
}

}  // namespace Wt
