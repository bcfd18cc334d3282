// Narrow text in the locale's code set (nl_langinfo(CODESET) of the environment's
// locale) to UTF-16: what a program run by us writes on its standard output.
#pragma once

#include <string>
#include <string_view>

namespace vxl {

// Bytes the code set does not define become U+FFFD; never fails.
std::u16string LocaleToWide(std::string_view bytes);

}  // namespace vxl
