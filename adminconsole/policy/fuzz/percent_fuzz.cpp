// Percent decoding and mask conversions from any input: the text never grows,
// and a mask without the pattern signs comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adminconsole/policy/textconv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string decoded = text;
  DecodePercentEscapes(decoded);
  if (decoded.size() > text.size()) std::abort();
  if (text.find('%') == std::string::npos && decoded != text) std::abort();

  std::string pattern = WildcardToRegex(text);
  if (text.find('.') == std::string::npos && RegexToWildcard(pattern) != text) std::abort();
  unsigned int n32 = 0;
  unsigned long long n64 = 0;
  if (ReadTypedNumber(text, n32) && StringToNumber<unsigned int>(text) != n32) std::abort();
  if (ReadTypedNumber(text, n64) && StringToNumber<unsigned long long>(text) != n64) std::abort();
  return 0;
}
