/*
 * Prepares the pages of large blocks, and lets a string inside a received frame become a BSTR in
 * the frame's own block. The bytes around the string move to a smaller frame, where the reader
 * goes on.
 */
#include "frame.h"

#include <sys/mman.h>

#include "com/bstr.h"

namespace vxl {
namespace com {
namespace remoting {

void Populate(char* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = 4096;
  // Only whole pages are touched: for p 0x1010 and n 0x3000 the range is 0x2000 to 0x4000.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

BSTR FrameDonor::Give(wire::Reader& r, const uint8_t* p, size_t n) {
  size_t at = static_cast<size_t>(reinterpret_cast<const char*>(p) - f_.data());
  const size_t tail_from = at + n;
  if (at < 9 || tail_from > f_.size()) return nullptr;
  const size_t tail = f_.size() - tail_from;
  // For a string of 1000 bytes, a tail of 500 is accepted and one of 501 is not.
  if (tail > n / 2 || n > 0x7FFFFFF0u) return nullptr;  // more to copy than kept
  const size_t head = at;
  Frame rest(head + tail);
  std::memcpy(rest.data(), f_.data(), at);
  std::memcpy(rest.data() + at, f_.data() + tail_from, tail);
  // Growing may move the block, so its address is read only afterwards.
  if (!f_.Grow(at + n + 2)) return nullptr;
  char* block = f_.data();
  if (at & 1) {
    // Characters must be aligned: one byte down (over bytes already read).
    std::memmove(block + at - 1, block + at, n);
    --at;
  }
  BSTR b = vxl::com::BstrInPlace(block, at, static_cast<UINT>(n));
  if (!b) return nullptr;
  // The block is the string's now; without this the assignment below would free it.
  f_.Release();
  f_ = std::move(rest);
  r.Rebase(f_.data() + head, tail);
  return b;
}

}  // namespace remoting
}  // namespace com
}  // namespace vxl
