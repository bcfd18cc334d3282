// UTF-8 <-> UTF-16 without iconv. Invalid sequences (overlong forms, encoded surrogates,
// values past U+10FFFF, stray or missing continuation bytes) and lone surrogates become
// U+FFFD; the checked forms refuse them instead. One decoder and one encoder serve the
// whole product: no other spelling of a character ever decodes to it.
#pragma once

#include <string>
#include <string_view>

namespace vxl {

std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);

// The same conversions for callers that must refuse bad input rather than replace it:
// false at the first invalid sequence (or lone surrogate), with what came before it
// appended to *out.
bool FromUtf8Checked(std::string_view s, std::u16string* out);
bool ToUtf8Checked(std::u16string_view s, std::string* out);

}  // namespace vxl
