#include <algorithm>
#include <string>

#include "ldap/adsi.h"

namespace vxl {
namespace ldap {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool GuidTextToBytes(const std::string& textIn, std::string* bytes) {
  std::string text = textIn;
  if (!text.empty() && text.front() == '{') {
    if (text.size() < 2 || text.back() != '}') return false;
    text = text.substr(1, text.size() - 2);
  }
  std::string hex;
  bool dashed = false;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      const bool dashAt = i == 8 || i == 13 || i == 18 || i == 23;
      if (dashAt != (text[i] == '-')) return false;
      if (!dashAt) hex += text[i];
    }
    dashed = true;
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return false;
  }
  std::string out(16, '\0');
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  if (dashed) {
    std::reverse(out.begin(), out.begin() + 4);
    std::reverse(out.begin() + 4, out.begin() + 6);
    std::reverse(out.begin() + 6, out.begin() + 8);
  }
  *bytes = out;
  return true;
}

std::string GuidBytesToText(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace ldap
}  // namespace vxl
