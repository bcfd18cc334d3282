// The runtime's time-to-text routine.
#pragma once

#include <cstdint>
#include <string>

namespace QVN {

// Seconds since 1970-01-01 UTC shifted by the local offset from UTC in whole
// hours (as it stands at the moment of the call) as "dd.mm.yyyy hh:mm:ss";
// the year unpadded.
std::string LocalTimeText(uint64_t seconds);

}  // namespace QVN
