/*
 * Writes progress lines straight to a file descriptor, without stdio buffering, and can produce a
 * bulk of them to measure how long a slow reader blocks the writer.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace updsvc {

void Say(int fd, const std::string& line) {
  std::string l = line + "\n";
  // For "ab" the text is "ab\n" with 3 bytes, so the first write carries "a" and the second "b\n".
  size_t half = l.size() / 2;
  ssize_t r = ::write(fd, l.data(), half);
  (void)r;
  r = ::write(fd, l.data() + half, l.size() - half);
  (void)r;
}

void Flood(size_t bytes) {
  std::string block;
  while (block.size() < 65536) block += "components_total=1;component_current=1;total_steps=1;current_step=1\n";
  size_t written = 0;
  long long longest_us = 0;
  while (written < bytes) {
    size_t n = std::min(bytes - written, block.size());
    auto t0 = std::chrono::steady_clock::now();
    ssize_t w = ::write(1, block.data(), n);
    long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    longest_us = std::max(longest_us, us);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    // A short write counts only what went out; the next round starts again at the block's
    // beginning.
    written += static_cast<size_t>(w);
  }
  Say(2, "flood_bytes=" + std::to_string(written) + ";longest_write_us=" + std::to_string(longest_us));
}

}  // namespace updsvc
