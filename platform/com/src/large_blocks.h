// Large blocks kept for the next large value.
//
// A block of 4 MiB and more is not kept by the heap (the allocator maps it and
// gives it back to the system when freed), so every large value received or
// made had its pages made and cleared by the system anew. Freed large blocks are
// kept instead, a few at a time, for the next large frame or string, and given
// back to the system once none was taken or freed for a while (two seconds;
// VXL_COM_KEEP_IDLE_MS for tests), so an idle process holds none of them.
#pragma once

#include <cstddef>

namespace vxl {
namespace com {
namespace blocks {

// Blocks from this size on are kept; smaller ones are the heap's.
constexpr size_t kKeepFrom = size_t(4) << 20;

// A block of at least n bytes (n >= kKeepFrom): a kept one when one fits (the
// smallest that does), else a kept one grown in place or moved by the system
// without a copy, else a new one (always for a block over the most kept). Its
// usable size in *capacity; *whole (when asked) tells whether all n bytes lie in
// pages kept. nullptr when there is no memory. The block is the heap's
// (std::free may free it).
void* Take(size_t n, size_t* capacity, bool* whole = nullptr);

// Frees a block of the heap: one of kKeepFrom bytes up to 64 MiB is kept, a
// smaller or larger one freed. At most four blocks of together 64 MiB are kept;
// beyond that the smallest go.
void Give(void* p);

// The bytes of the blocks kept now.
size_t KeptBytes();

}  // namespace blocks
}  // namespace com
}  // namespace vxl
