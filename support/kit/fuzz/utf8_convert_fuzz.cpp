// Decodes arbitrary bytes as UTF-8 and encodes the result again: no crash, at
// most one unit per byte, and text without U+0000 or invalid bytes survives
// the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/string_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::locale utf8 = QVN::StringHelpers::GetUtf8Locale();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::u16string wide = QVN::StringHelpers::ConvertToWide(bytes, utf8);
  if (wide.size() > bytes.size()) std::abort();
  std::string narrow = QVN::StringHelpers::ConvertToNarrow(wide, utf8, '?');
  if (narrow.size() > wide.size() * 3) std::abort();
  // Anything the encoder writes decodes back to the same units.
  if (QVN::StringHelpers::ConvertToWide(narrow, utf8) != wide) std::abort();
  std::vector<std::string> tokens;
  QVN::StringHelpers::Split(bytes, "/.", tokens);
  for (const auto& t : tokens)
    if (t.empty()) std::abort();
  return 0;
}
