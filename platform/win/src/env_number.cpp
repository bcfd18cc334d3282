#include "win/env_number.h"

#include <cerrno>
#include <cstdlib>

namespace vxl {

long long EnvNumber(const char* name, long long fallback, long long lo, long long hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  // strtoll alone would take leading blanks and a '+'; a setting is its digits only.
  const char* digits = *v == '-' ? v + 1 : v;
  if (*digits < '0' || *digits > '9') return fallback;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v, &end, 10);
  if (errno != 0 || !end || *end != '\0' || n < lo || n > hi) return fallback;
  return n;
}

}  // namespace vxl
