// A whole number from the environment, for the settings that tests and administrators
// give processes through it (time-outs, periods, limits).
#pragma once

namespace vxl {

// The decimal value of the environment variable `name` when it is set, holds only
// digits (one leading '-' for a negative number) and lies within lo..hi; `fallback`
// otherwise (unset, empty, not a number, out of range).
long long EnvNumber(const char* name, long long fallback, long long lo, long long hi);

}  // namespace vxl
