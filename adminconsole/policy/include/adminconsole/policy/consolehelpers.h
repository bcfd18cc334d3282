// Helpers the console's pages share: the edition gate and trace texts.
#pragma once

#include <cstdint>
#include <string>

#include <boost/lexical_cast.hpp>

namespace ADMIN_WC {

// The setup keys of the product editions, below HKEY_LOCAL_MACHINE.
inline const std::string kFirewallEditionKey = "SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings";
inline const std::string kExchangeEditionKey = "SOFTWARE\\Vexlor\\Setup\\Vexlor for Microsoft Exchange\\Settings";
inline const std::string kSharepointEditionKey = "SOFTWARE\\Vexlor\\Setup\\Vexlor for Microsoft Sharepoint\\Settings";

// True when the key opens for reading and its "Installdir" is a string of at
// least two characters that fits 260; false on every failure. On the machine
// that runs the console.
bool IsInstalledComponentKey(const std::string& key);

// Appends value as wide text; a conversion that fails leaves text as it was.
template <class T>
std::u16string& AppendTraceText(std::u16string& text, const T& value) {
  try {
    const std::string s = boost::lexical_cast<std::string>(value);
    text.append(s.begin(), s.end());
  } catch (...) {
  }
  return text;
}
inline std::u16string& AppendTraceText(std::u16string& text, const char16_t* value) {
  if (value) text += value;
  return text;
}
inline std::u16string& AppendTraceText(std::u16string& text, const std::u16string& value) { return text += value; }
inline std::u16string& AppendTraceText(std::u16string& text, const char* value) {
  if (value) for (const char* p = value; *p; ++p) text += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return text;
}

// The scanning page's time-out field: a whole number of seconds from 1 to 2147483
// (blanks around it and a "+" allowed) as milliseconds. False for anything else:
// 0, a negative or a part number, a unit after it, or more than the Int32
// variable can hold.
bool ReadTimeoutSeconds(const std::string& text, std::int32_t* milliseconds);

}  // namespace ADMIN_WC
