// The time of day of an incidents window's bound, as its time edit holds it.
#pragma once

#include <cstdint>
#include <string>

namespace ADMIN_WC {

enum class WindowBound { Begin, End };

// Seconds since midnight of "h:m" or "h:m:s", each field one or two digits
// (hours to 23, minutes and seconds to 59), blanks around the text allowed. A
// text that does not read so counts as the bound's end of the day: 00:00:00
// for a begin, 23:59:59 for an end.
std::uint32_t WindowTimeOfDay(const std::string& text, WindowBound bound);

}  // namespace ADMIN_WC
