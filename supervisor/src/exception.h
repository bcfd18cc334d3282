// The start/stop manager's error type and the texts of the bus result codes
// that its records carry after " Result: ".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace QVN {
namespace SSM {

// Trace levels of the records.
enum Level : int { kFatal = -1, kError = 0, kWarning = 1, kInformation = 2, kDebug = 3 };

class Exception : public std::runtime_error {
 public:
  Exception(int level, const std::string& text) : std::runtime_error(text), level_(level) {}
  Exception(int level, std::uint32_t code, const std::string& text)
      : std::runtime_error(text), level_(level), code_(code), has_code_(true) {}

  int GetLevel() const { return level_; }
  std::uint32_t GetCode() const { return code_; }
  bool HasCode() const { return has_code_; }

 private:
  int level_;
  std::uint32_t code_ = 0;
  bool has_code_ = false;
};

// The text of a bus result code: 0 "Ok!" ... 8 "Access denied!"; 6 and any code
// above 8 "Invalid operation!".
const std::string& ResultText(std::uint32_t code);

// The record an exception is written as: its text, and " Result: " with the code's
// text when it carries a code.
std::string RecordText(const Exception& e);

}  // namespace SSM
}  // namespace QVN
