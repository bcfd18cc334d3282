// The stand-alone LZMA file coder behind the compressor objects: a 13-byte
// header (properties byte, dictionary size, uncompressed size) and the raw
// LZMA stream, on the SDK's encoder and decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace QVN {
namespace LZMA {
namespace detail {

constexpr std::size_t kHeaderSize = 13;
constexpr std::uint64_t kSizeUnknown = ~std::uint64_t(0);

// A source of bytes: fills up to `size` bytes of `buf`, returns the number read
// (0 at the end), or -1 on a read error.
using Reader = std::function<long long(void* buf, std::size_t size)>;
// A sink: takes all `size` bytes or returns false.
using Writer = std::function<bool(const void* buf, std::size_t size)>;

// Compresses exactly `size` bytes of `in` with the level-5 settings (16 MiB
// dictionary, lc 3, lp 0, pb 2, normal mode, 32 fast bytes, BT4, 32 cycles, no end
// marker), header first. A source that ends before `size` bytes is a failure.
// Returns true on success.
bool EncodeStream(const Reader& in, std::uint64_t size, const Writer& out);

// Decodes one stand-alone stream (header first) from `in` into `out`. A stored size
// is decoded exactly; the size "unknown" (all ones) needs the end marker. The
// dictionary buffer grows with the output and never exceeds the header's dictionary
// size (nor `max_dictionary`, beyond which the stream is refused). Returns true on
// success.
bool DecodeStream(const Reader& in, const Writer& out,
                  std::uint64_t max_dictionary = ~std::uint64_t(0));

// File forms of the two: 0 success, 1 failure (a missing input creates no output).
int CompressFile(const char* in_path, const char* out_path);
int DecompressFile(const char* in_path, const char* out_path);

}  // namespace detail
}  // namespace LZMA
}  // namespace QVN
