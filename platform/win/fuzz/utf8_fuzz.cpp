// Arbitrary bytes through the UTF-8 decoder and back: the decoder never yields a lone
// surrogate, and what it yields encodes to UTF-8 that decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "win/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = vxl::FromUtf8(bytes);
  if (wide.size() > bytes.size()) std::abort();
  for (size_t i = 0; i < wide.size(); ++i) {
    const char16_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) std::abort();
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      std::abort();
    }
  }
  const std::string back = vxl::ToUtf8(wide);
  if (vxl::FromUtf8(back) != wide) std::abort();
  // Valid input comes back byte for byte.
  if (wide.find(u'\uFFFD') == std::u16string::npos && back != bytes) std::abort();
  return 0;
}
