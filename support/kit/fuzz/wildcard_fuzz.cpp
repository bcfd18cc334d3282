// Differential fuzzing of the wildcard matcher (the one behind the rules'
// MATCH and the list groups) against fnmatch(3) in the C locale, for
// patterns without "[" and "\" (which fnmatch reads as classes and escapes).
#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // pattern 0x00 text, ASCII only (non-ASCII is compared as itself by both).
  std::string pattern, text;
  std::size_t i = 0;
  for (; i < size && data[i] != 0; ++i) pattern.push_back(static_cast<char>(data[i] & 0x7F));
  for (++i; i < size; ++i) text.push_back(static_cast<char>(data[i] & 0x7F));
  for (std::string* s : {&pattern, &text})
    for (char& c : *s)
      if (c == 0) c = 'z';  // a zero would end the C strings of fnmatch
  if (pattern.find_first_of("[\\") != std::string::npos) return 0;
  const std::u16string p(pattern.begin(), pattern.end()), t(text.begin(), text.end());

  const bool exact = QVN::StringHelpers::WildcardMatch(p, t, false);
  if (exact != (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0)) std::abort();
  std::string up = pattern, ut = text;
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (char& c : ut)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  const bool folded = QVN::StringHelpers::WildcardMatch(p, t, true);
  if (folded != (::fnmatch(up.c_str(), ut.c_str(), 0) == 0)) std::abort();
  return 0;
}
