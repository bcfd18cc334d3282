// Text helpers every module of the installer shares: conversions, formatting,
// trimming and replacing, random names and the text of a Win32 error code.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "win/types.h"

namespace setup {

using wstr = std::u16string;

std::string WideToUtf8(const wstr& text);
wstr Utf8ToWide(const std::string& text);
// Narrow text in the locale's code set (output of programs the installer runs).
wstr AnsiToWide(const std::string& text);
// ASCII widened unit by unit (for literals and numbers).
wstr Widen(const std::string& ascii);

wstr BoolToString(bool value);
wstr IntToString(int value);

template <typename T>
wstr ToString(const T& value) {
  std::ostringstream s;
  s << value;
  return Widen(s.str());
}
inline wstr ToString(const wstr& value) { return value; }
inline wstr ToString(const char16_t* value) { return wstr(value); }
inline wstr ToString(unsigned short value) { return Widen(std::to_string(value)); }

std::string& ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);
wstr& ReplaceAll(wstr& text, const wstr& pattern, const wstr& replacement);
wstr& Trim(wstr& text, const wstr& set);
void TrimAndUnquote(wstr& text);
void EscapeDirectionMarks(std::string& utf8);
std::vector<wstr> Split(const wstr& text, const wstr& separator);

// The 62 characters of random names: a-z, A-Z, then 1-9 and 0.
extern const char kNameAlphabet[];
// Five characters of the name alphabet from a freshly seeded generator.
wstr RandomString();

// "error <code>: <system text>" (the text ends in "\r\n"; "(null)" when the system
// has none). -1 stands for the thread's last error.
wstr FormatErrorMessage(long long code = -1);

}  // namespace setup
