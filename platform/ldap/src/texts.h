// The directory's texts: UTF-8 on the wire, UTF-16 at the calls.
#pragma once

#include <string>

#include "win/types.h"

namespace vxl {
namespace ldap {

std::string Utf8(const std::u16string& s);
// False for bytes that are no UTF-8.
bool Utf16(const std::string& s, std::u16string* out);
// Bytes that are no UTF-8 are taken one for one.
std::u16string Utf16Lossy(const std::string& s);
std::u16string FromPointer(LPCWSTR p);
std::string Lower(std::string s);

}  // namespace ldap
}  // namespace vxl
