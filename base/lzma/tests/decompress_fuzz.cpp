// Feeds arbitrary bytes to the stand-alone stream decoder: it must fail or succeed
// cleanly, never read or write outside its buffers, and keep its memory bounded.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "file_coder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  auto reader = [&](void* buf, std::size_t want) -> long long {
    // Small, uneven reads so that the decoder's input-boundary handling is exercised.
    std::size_t n = want < 7 ? want : 7;
    if (n > size - pos) n = size - pos;
    std::memcpy(buf, data + pos, n);
    pos += n;
    return static_cast<long long>(n);
  };
  std::uint64_t written = 0;
  auto writer = [&](const void*, std::size_t n) {
    written += n;
    // A tiny input can still describe a long output; stop well before it costs time.
    return written < (std::uint64_t(64) << 20);
  };
  QVN::LZMA::detail::DecodeStream(reader, writer, std::uint64_t(1) << 30);
  return 0;
}
