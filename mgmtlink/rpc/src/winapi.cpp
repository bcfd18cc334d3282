#include "mgmtlink/rpc/winapi.h"

#include "win/codepage.h"
#include "win/messages.h"
#include "win/types.h"

namespace vexlor_winapi_helper {

std::string format_error_message(std::uint32_t code) {
  // The system's English text, its line breaks dropped (the width mask).
  std::string out;
  for (char16_t c : vxl::SystemMessage(code)) {
    if (c == u'\r' || c == u'\n') continue;
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

std::string make_mb_string(const char16_t* text, unsigned code_page) {
  winapi_check_error_t checker("make_mb_string");
  const auto* w = reinterpret_cast<LPCWSTR>(text);
  int n = WideCharToMultiByte(code_page, 0, w, -1, nullptr, 0, nullptr, nullptr);
  checker.check(n != 0, GetLastError());
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  int r = WideCharToMultiByte(code_page, 0, w, -1, &buf[0], n + 1, nullptr, nullptr);
  checker.check(r != 0, GetLastError());
  return std::string(buf.c_str());
}

std::string make_mb_string(const std::u16string& text, unsigned code_page) {
  return make_mb_string(text.c_str(), code_page);
}

std::u16string make_ws_string(const char* text, unsigned code_page) {
  winapi_check_error_t checker("make_ws_string");
  int n = MultiByteToWideChar(code_page, 0, text, -1, nullptr, 0);
  checker.check(n != 0, GetLastError());
  std::u16string buf(static_cast<size_t>(n) + 1, u'\0');
  int r = MultiByteToWideChar(code_page, 0, text, -1, reinterpret_cast<LPWSTR>(&buf[0]), n + 1);
  checker.check(r != 0, GetLastError());
  return std::u16string(buf.c_str());
}

std::u16string make_ws_string(const std::string& text, unsigned code_page) {
  return make_ws_string(text.c_str(), code_page);
}

}  // namespace vexlor_winapi_helper
