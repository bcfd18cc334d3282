// SplitItemList on arbitrary texts: no empty piece, no separator in a piece,
// and the pieces in order are the text without its separators.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "profiles_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  std::u16string joined;
  for (const std::u16string& piece : SplitItemList(text)) {
    if (piece.empty() || piece.find(u';') != std::u16string::npos) std::abort();
    joined += piece;
  }
  std::u16string expected;
  for (char16_t c : text)
    if (c != u';') expected.push_back(c);
  if (joined != expected) std::abort();
  return 0;
}
