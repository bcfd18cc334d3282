/*
 * Holds the shared call log and formats result codes and pointers for log lines.
 */
#include "host_calls.h"

#include <cstdio>

namespace fwhost {

CallLog g_calls;

std::string Hex(long hr) { return HexResult(hr); }
std::string Ptr(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return p ? b : "null";
}

}  // namespace fwhost
