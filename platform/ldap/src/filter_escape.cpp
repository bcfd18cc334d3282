#include <string>

#include "ldap/adsi.h"

namespace vxl {
namespace ldap {

std::u16string EscapeFilterValue(const std::u16string& value) {
  std::u16string out;
  out.reserve(value.size());
  for (char16_t c : value) {
    switch (c) {
      case u'*': out += u"\\2a"; break;
      case u'(': out += u"\\28"; break;
      case u')': out += u"\\29"; break;
      case u'\\': out += u"\\5c"; break;
      case u'\0': out += u"\\00"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeFilterBytes(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += '\\';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace ldap
}  // namespace vxl
