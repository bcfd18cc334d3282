#include "large_blocks.h"

#include "com/kept_blocks.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "win/env_number.h"

namespace vxl {
namespace com {
namespace blocks {
namespace {

using Clock = std::chrono::steady_clock;

// At most this many blocks, together no more than one frame's most (64 MiB), are kept.
constexpr size_t kMostBlocks = 4;
constexpr size_t kMostBlock = size_t(64) << 20;
constexpr size_t kMostKept = kMostBlock;

struct Block {
  void* p;
  size_t size;
};

struct Keep {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Block> blocks;  // by size, smallest first
  size_t bytes = 0;
  Clock::time_point last_use;
  pid_t trimmer = 0;  // the process whose trimming thread runs (none after a fork)
};

Keep& K() {
  static Keep* k = new Keep;  // never destroyed: freeing may come from detached threads
  return *k;
}

std::chrono::milliseconds Idle() {
  static const long ms = static_cast<long>(vxl::EnvNumber("VXL_COM_KEEP_IDLE_MS", 2000, 1, 600000));
  return std::chrono::milliseconds(ms);
}

// Gives the kept blocks back once none was taken or freed for the idle time,
// and ends then.
void Trim() {
  Keep& k = K();
  std::unique_lock<std::mutex> lk(k.mu);
  for (;;) {
    const Clock::time_point due = k.last_use + Idle();
    if (Clock::now() >= due) break;
    k.cv.wait_until(lk, due);
  }
  std::vector<Block> gone;
  gone.swap(k.blocks);
  k.bytes = 0;
  k.trimmer = 0;
  lk.unlock();
  for (const Block& b : gone) std::free(b.p);
}

}  // namespace

void* Take(size_t n, size_t* capacity, bool* whole) {
  Keep& k = K();
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> lk(k.mu);
    // A block too large to be kept afterwards leaves the kept ones alone.
    if (!k.blocks.empty() && n <= kMostBlock) {
      auto fit = std::find_if(k.blocks.begin(), k.blocks.end(), [n](const Block& b) { return b.size >= n; });
      if (fit == k.blocks.end()) --fit;  // the largest, grown below
      p = fit->p;
      k.bytes -= fit->size;
      k.blocks.erase(fit);
      k.last_use = Clock::now();
    }
  }
  if (whole) *whole = p && malloc_usable_size(p) >= n;
  if (p && malloc_usable_size(p) < n) {
    // Grown where it lies, or moved by the system: its pages are kept either way.
    void* q = std::realloc(p, n);
    if (!q) std::free(p);
    p = q;
  }
  if (!p) p = std::malloc(n);
  if (p && capacity) *capacity = malloc_usable_size(p);
  return p;
}

void Give(void* p) {
  if (!p) return;
  const size_t size = malloc_usable_size(p);
  if (size < kKeepFrom || size > kMostBlock) {
    std::free(p);
    return;
  }
  Keep& k = K();
  std::vector<void*> gone;
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(k.mu);
    auto at = std::lower_bound(k.blocks.begin(), k.blocks.end(), size,
                               [](const Block& b, size_t s) { return b.size < s; });
    k.blocks.insert(at, Block{p, size});
    k.bytes += size;
    while (k.blocks.size() > kMostBlocks || k.bytes > kMostKept) {  // the smallest go first
      gone.push_back(k.blocks.front().p);
      k.bytes -= k.blocks.front().size;
      k.blocks.erase(k.blocks.begin());
    }
    k.last_use = Clock::now();
    const pid_t self = ::getpid();
    if (k.trimmer != self) {
      k.trimmer = self;
      start = true;
    }
  }
  for (void* q : gone) std::free(q);
  if (start) {
    try {
      std::thread(Trim).detach();
    } catch (...) {
      // No thread to trim with: the blocks go back at once.
      std::vector<Block> all;
      {
        std::lock_guard<std::mutex> lk(k.mu);
        all.swap(k.blocks);
        k.bytes = 0;
        k.trimmer = 0;
      }
      for (const Block& b : all) std::free(b.p);
    }
  }
}

size_t KeptBytes() {
  Keep& k = K();
  std::lock_guard<std::mutex> lk(k.mu);
  return k.bytes;
}

}  // namespace blocks

size_t KeptLargeBlockBytes() { return blocks::KeptBytes(); }

}  // namespace com
}  // namespace vxl
