// The host's call log (HostOptions::call_log) and the texts of its lines.
#pragma once

#include <string>

#include "calllog.h"

namespace fwhost {

extern CallLog g_calls;
// Writes the line (an expression, built only when the log is open).
#define FWX_CALL(expr)                          \
  do {                                          \
    if (g_calls.enabled()) g_calls.Write(expr); \
  } while (0)

std::string Hex(long hr);
// "0x..." of a pointer, "null" for none.
std::string Ptr(const void* p);

}  // namespace fwhost
