// A failed system call as one exception (operation name, error code, message
// text), and the text conversions built on it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vexlor_winapi_helper {

class winapi_exception_t : public std::exception {
 public:
  winapi_exception_t(std::string context, std::string message, std::uint32_t error_code)
      : context(std::move(context)), message(std::move(message)), error_code(error_code) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string context;
  std::string message;
  std::uint32_t error_code;
};

// The English system text of an error code, line breaks dropped; empty when none.
std::string format_error_message(std::uint32_t code);

template <class Derived>
class winapi_check_error_base_t {
 public:
  explicit winapi_check_error_base_t(std::string context) : context(std::move(context)) {}
  virtual ~winapi_check_error_base_t() = default;
  std::string context;
};

class winapi_check_error_t : public winapi_check_error_base_t<winapi_check_error_t> {
 public:
  using winapi_check_error_base_t::winapi_check_error_base_t;
  void check(bool ok, std::uint32_t code) const {
    if (!ok) throw winapi_exception_t(context, format_error_message(code), code);
  }
};

// Wide (UTF-16) to narrow in a code page, up to the first zero character.
std::string make_mb_string(const char16_t* text, unsigned code_page);
std::string make_mb_string(const std::u16string& text, unsigned code_page);
// Narrow in a code page to wide.
std::u16string make_ws_string(const char* text, unsigned code_page);
std::u16string make_ws_string(const std::string& text, unsigned code_page);

}  // namespace vexlor_winapi_helper
