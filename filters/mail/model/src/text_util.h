// ASCII case-insensitive comparisons of the model's names and values.
#pragma once

#include <cstring>
#include <string>

namespace Mail {
namespace text {

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  return true;
}

inline bool EqualNoCase(const std::string& s, const char* other) {
  return s.size() == std::strlen(other) && StartsWithNoCase(s, other);
}

}  // namespace text
}  // namespace Mail
