// Error records of the policy pages, written only when error tracing is on.
#pragma once

#include <string>

#include "support/trace.h"
#include "win/utf8.h"

namespace ADMIN_WC {

inline void TracePageError(const char16_t* file, int line, const std::string& text) {
  if (!IsLogLevelEnabled0()) return;
  std::u16string out;
  out += vxl::FromUtf8(text);
  WriteLog0(file, line, out);
}

}  // namespace ADMIN_WC
