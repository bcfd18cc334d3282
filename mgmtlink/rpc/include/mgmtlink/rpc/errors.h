// The one exception of the management protocol library.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace cnx9_proto_ns {
namespace protocol {
namespace errors {

// A protocol failure: a code of the schema's error enum, or one the agent sent,
// with the detail text given when it was thrown. what() is the code's
// description ("Unknown error" for a code the enum does not know), followed by
// "; (" text ")" when there is a text.
class protocol_error_exception : public std::exception {
 public:
  protocol_error_exception(std::uint64_t code, const std::string& text);
  const char* what() const noexcept override { return description_.c_str(); }
  std::uint64_t code() const { return code_; }
  const std::string& text() const { return text_; }

 private:
  std::uint64_t code_;
  std::string description_;
  std::string text_;
};

// The description of a code from the schema ("Unknown error" when none).
std::string error_description(std::uint64_t code);

}  // namespace errors
}  // namespace protocol
}  // namespace cnx9_proto_ns
