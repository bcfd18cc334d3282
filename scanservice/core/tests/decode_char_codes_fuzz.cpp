// DecodeCharCodes on any text: one character per piece between backslashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scanservice/app_settings.h"

// Reads the input as little-endian 16-bit characters, leaving out an odd last byte, and aborts
// when the decoded length differs from the count SplitTokens returns for the same text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const std::u16string out = CMBApplicationSettings::DecodeCharCodes(text);
  std::vector<std::u16string> pieces;
  if (out.size() != SplitTokens(text, u"\\", pieces)) std::abort();
  return 0;
}
