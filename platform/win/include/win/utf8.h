// UTF-8 <-> UTF-16 without iconv. Invalid sequences (overlong forms, encoded surrogates,
// values past U+10FFFF, stray or missing continuation bytes) and lone surrogates become
// U+FFFD.
#pragma once

#include <string>

namespace vxl {

std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);

}  // namespace vxl
