/*
 * Two checks for the console: whether a registry key names an install directory, and whether a
 * text is a usable time-out in seconds. Neither depends on the other.
 */
#include "adminconsole/policy/consolehelpers.h"

#include <cctype>

#include "registry/registry.h"

namespace ADMIN_WC {

bool IsInstalledComponentKey(const std::string& key) {
  const std::u16string wide(key.begin(), key.end());
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  char16_t buffer[260] = {};
  DWORD type = 0;
  DWORD bytes = sizeof buffer;
  const LSTATUS rc = RegQueryValueExW(h, u"Installdir", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || bytes % 2 != 0) return false;
  const DWORD chars = bytes / 2;
  // The count includes the terminator, so at least two characters must come before it; a value
  // stored without a terminator is refused.
  return chars > 2 && chars <= 260 && buffer[chars - 1] == 0;
}

bool ReadTimeoutSeconds(const std::string& text, std::int32_t* milliseconds) {
  // A scan needs some time: 0, a negative or a part number of seconds is no time-out.
  constexpr long long kMaxSeconds = 2147483;
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  long long seconds = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    seconds = seconds * 10 + (text[i] - '0');
    // Checked after each digit, so long input cannot overflow. 2147483 gives 2147483000
    // milliseconds, which fits 32 bits; 2147484 would not.
    if (seconds > kMaxSeconds) return false;
  }
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // The output is left alone on refusal; " +30 " passes and gives 30000.
  if (i != text.size() || seconds < 1) return false;
  *milliseconds = static_cast<std::int32_t>(seconds * 1000);
  return true;
}

}  // namespace ADMIN_WC
