/*
 * Turns a typed time of day into seconds since midnight, falling back to the edge of the day when
 * the text is no valid time.
 */
#include "adminconsole/monitoring/windowtime.h"

#include <cctype>

namespace ADMIN_WC {

namespace {

// Takes at most two digits and moves i past them. A third digit is left for the caller, which
// expects a colon or the end and so refuses "123:00".
bool Field(const std::string& t, std::size_t& i, unsigned limit, unsigned& value) {
  std::size_t start = i;
  value = 0;
  while (i < t.size() && i - start < 2 && std::isdigit(static_cast<unsigned char>(t[i])))
    value = value * 10 + static_cast<unsigned>(t[i++] - '0');
  return i > start && value <= limit;
}

bool Read(const std::string& t, std::uint32_t& seconds) {
  std::size_t b = 0, e = t.size();
  while (b < e && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
  std::string s = t.substr(b, e - b);
  std::size_t i = 0;
  unsigned h, m, sec = 0;
  if (!Field(s, i, 23, h) || i >= s.size() || s[i++] != ':' || !Field(s, i, 59, m)) return false;
  if (i < s.size()) {
    if (s[i++] != ':' || !Field(s, i, 59, sec)) return false;
  }
  if (i != s.size()) return false;
  // Written only on success; " 7:05 " gives 7 * 3600 + 5 * 60 = 25500.
  seconds = h * 3600 + m * 60 + sec;
  return true;
}

}  // namespace

std::uint32_t WindowTimeOfDay(const std::string& text, WindowBound bound) {
  std::uint32_t seconds;
  if (Read(text, seconds)) return seconds;
  // An unreadable begin becomes 0 and an unreadable end 86399, so the window widens to the whole
  // day.
  return bound == WindowBound::Begin ? 0 : 23 * 3600 + 59 * 60 + 59;
}

}  // namespace ADMIN_WC
