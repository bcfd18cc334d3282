// PunycodeDecode on arbitrary bytes, with a capacity taken from the input.
#include <cstdint>
#include <vector>

#include "fuzz_root.h"
#include "urlfilter/url_parser.h"

// Traps when a successful decode reports more output than its capacity, then runs the host decoder
// over the whole input, first byte included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t capacity = data[0];
  // The extra element keeps the buffer non-empty at capacity 0.
  std::vector<std::uint32_t> out(capacity + 1);
  std::size_t count = capacity;
  int rc = urlf::PunycodeDecode(size - 1, reinterpret_cast<const char*>(data + 1), &count, out.data());
  if (rc == urlf::punycode_success && count > capacity) __builtin_trap();
  urlf::DecodeIdnHost(reinterpret_cast<const char*>(data), size);
  return 0;
}
