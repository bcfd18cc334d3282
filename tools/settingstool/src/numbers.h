// Strict decimal conversions for command-line and file values: one optional
// sign and one or more digits, nothing else.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace settingstool {

// The error of a failed number conversion.
class BadLexicalCast : public std::bad_cast {
 public:
  const char* what() const noexcept override {
    return "bad lexical cast: source type value could not be interpreted as target";
  }
};

// Digits with an optional sign; the magnitude in *value. False for anything else
// or a magnitude above limit.
inline bool ParseMagnitude(const std::string& text, bool* negative, std::uint64_t* value, std::uint64_t limit) {
  std::size_t i = 0;
  *negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    *negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

inline std::int32_t ParseInt32(const std::string& text) {
  bool neg = false;
  std::uint64_t v = 0;
  if (!ParseMagnitude(text, &neg, &v, 2147483648ull)) throw BadLexicalCast();
  if (!neg && v > 2147483647ull) throw BadLexicalCast();
  return neg ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v)) : static_cast<std::int32_t>(v);
}

// A leading "-" gives the value negated modulo 2 to the power 32.
inline std::uint32_t ParseUInt32(const std::string& text) {
  bool neg = false;
  std::uint64_t v = 0;
  if (!ParseMagnitude(text, &neg, &v, 4294967295ull)) throw BadLexicalCast();
  std::uint32_t u = static_cast<std::uint32_t>(v);
  return neg ? static_cast<std::uint32_t>(0u - u) : u;
}

}  // namespace settingstool
