// Reading the string arguments of the service's methods within their BSTRs.
#pragma once

#include <cstdint>
#include <vector>

#include "com/bstr.h"

namespace VXLCORE {

// Copies the zero-terminated string at the start of a BSTR, read within its
// byte length, as wide (`wide`) or narrow text; the copy ends in zeros. Used
// for URLs and paths so that an odd byte length never reads past the string.
std::vector<std::uint8_t> BoundedStringCopy(BSTR s, bool wide);

}  // namespace VXLCORE
