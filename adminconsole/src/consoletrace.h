// What the console's source files share (internal, no part of include/): the trace line
// of a level, written under the file's name when that level is on.
#pragma once

#include <string>

#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

inline void TraceIn(const char16_t* file, int level, const std::string& text) {
  const std::u16string w = QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale());
  switch (level) {
    case 0: if (IsLogLevelEnabled0()) WriteLog0(file, 0, w); break;
    case 1: if (IsLogLevelEnabled1()) WriteLog1(file, 0, w); break;
    case 2: if (IsLogLevelEnabled2()) WriteLog2(file, 0, w); break;
    default: if (IsLogLevelEnabled3()) WriteLog3(file, 0, w); break;
  }
}

}  // namespace ADMIN_WC
