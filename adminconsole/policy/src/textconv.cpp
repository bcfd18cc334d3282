/*
 * Converts between text and numbers, decodes percent escapes in place, and translates wildcard
 * masks to regular expressions and back.
 */
#include "adminconsole/policy/textconv.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <sstream>

template <class T>
T StringToNumber(const std::string& text) {
  std::istringstream in(text);
  T value = 0;
  in >> value;
  // Text without a leading number, or with one too large, gives 0.
  if (in.fail()) return 0;
  return value;
}

template unsigned int StringToNumber<unsigned int>(const std::string&);
template unsigned long long StringToNumber<unsigned long long>(const std::string&);

template <class T>
bool ReadTypedNumber(const std::string& text, T& value) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // On failure value stays untouched. Text after the digits is ignored, so "12abc" reads as 12.
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  T n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    T d = static_cast<T>(text[i] - '0');
    // Tested before multiplying, so n cannot wrap. With a 32-bit maximum of 4294967295, 429496729
    // followed by 6 is refused.
    if (n > (std::numeric_limits<T>::max() - d) / 10) return false;
    n = static_cast<T>(n * 10 + d);
  }
  value = n;
  return true;
}

template bool ReadTypedNumber<unsigned int>(const std::string&, unsigned int&);
template bool ReadTypedNumber<unsigned long long>(const std::string&, unsigned long long&);

void DecodePercentEscapes(std::string& text) {
  // A decoded character is not examined again: "%2541" becomes "%41" and stays so.
  for (std::size_t pos = 0; text.size() >= 3 && pos < text.size() - 2; ++pos) {
    if (text[pos] != '%') continue;
    char digits[3] = {text[pos + 1], text[pos + 2], '\0'};
    char* end = nullptr;
    long code = std::strtol(digits, &end, 16);
    if (end == digits + 2) text.replace(pos, 3, 1, static_cast<char>(code & 0xff));
  }
}

namespace {

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // Stepping past the inserted text keeps the star in ".*" from being replaced endlessly.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

std::string WildcardToRegex(const std::string& mask) {
  // "a*?" becomes "a.*.{1}"; neither replacement inserts a character the other looks for.
  return ReplaceAll(ReplaceAll(mask, "*", ".*"), "?", ".{1}");
}

std::string RegexToWildcard(const std::string& pattern) {
  return ReplaceAll(ReplaceAll(pattern, ".*", "*"), ".{1}", "?");
}
