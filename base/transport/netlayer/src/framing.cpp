/*
 * Received bytes collect in one growing buffer and are cut into length-prefixed frames. Bytes
 * enter either through Append or through Reserve, a direct read and Commit; Extract then hands out
 * pointers into the same buffer. The unread bytes lie between begin_ and end_, and pendingLength_
 * remembers a length that has been read but whose frame is still incomplete.
 */
#include "framing.h"

#include <algorithm>
#include <cstring>

#include "netlayer/tli.h"

namespace QVN {
namespace TLI {

namespace {
constexpr std::size_t kShrinkAbove = 1u << 20;
}

void FrameReader::MakeRoom(std::size_t more) {
  const std::size_t held = end_ - begin_;
  if (held == 0 && capacity_ > kShrinkAbove) {
    // A large frame has gone: give its memory back.
    buffer_.reset();
    capacity_ = 0;
  }
  if (begin_ > 0) {
    if (held) std::memmove(buffer_.get(), buffer_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  if (held + more <= capacity_) return;
  // Doubling keeps repeated small appends cheap. With 4096 bytes of capacity, 3000 held and 6000
  // more wanted, 8192 is still too small, so 16384 is allocated.
  std::size_t grown = std::max<std::size_t>(capacity_ * 2, 4096);
  while (grown < held + more) grown *= 2;
  std::unique_ptr<unsigned char[]> bigger(new unsigned char[grown]);
  if (held) std::memcpy(bigger.get(), buffer_.get(), held);
  buffer_ = std::move(bigger);
  capacity_ = grown;
}

void FrameReader::Append(const unsigned char* data, std::uint32_t size) {
  MakeRoom(size);
  if (size) std::memcpy(buffer_.get() + end_, data, size);
  end_ += size;
}

unsigned char* FrameReader::Reserve(std::size_t size) {
  MakeRoom(size);
  return buffer_.get() + end_;
}

// The clamp keeps end_ inside the allocation even if more is reported than was reserved.
void FrameReader::Commit(std::size_t size) { end_ = std::min(end_ + size, capacity_); }

std::size_t FrameReader::NextReadSize(std::size_t least, std::size_t most) const {
  const std::size_t held = end_ - begin_;
  // Zero means that no length has been read yet. A 100000-byte frame with 4096 bytes held lacks
  // 95904, so a `most` of 65536 caps the read.
  if (pendingLength_ == 0 || pendingLength_ <= held) return least;
  return std::min(most, std::max(least, pendingLength_ - held));
}

std::uint32_t FrameReader::Extract(const unsigned char** data, std::uint32_t* size) {
  const std::size_t available = end_ - begin_;
  if (available < 4) return kFrameMoreData;
  const unsigned char* p = buffer_.get() + begin_;
  if (pendingLength_ == 0) {
    const std::uint32_t length = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                 (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    // The length counts its own four bytes, so 4 is an empty frame. On failure nothing is
    // consumed, and the next call meets the same prefix again.
    if (length < 4 || length > maxFrame_) {
      reason_ = "frame length " + std::to_string(length) + " outside 4.." +
                std::to_string(maxFrame_);
      return kFrameBroken;
    }
    pendingLength_ = length;
  }
  if (pendingLength_ > available) return kFrameMoreData;
  *data = p;
  *size = pendingLength_;
  // Only the offset moves; the bytes stay in place until MakeRoom shifts or replaces them, which
  // is why the returned pointer is still usable.
  begin_ += pendingLength_;
  pendingLength_ = 0;
  return kFrameReady;
}

void FrameReader::ReleaseIfEmpty(std::size_t small) {
  if (end_ != begin_ || pendingLength_ != 0 || capacity_ > small) return;
  begin_ = end_ = 0;
  buffer_.reset();
  capacity_ = 0;
}

void FrameReader::Reset() {
  pendingLength_ = 0;
  begin_ = end_ = 0;
  buffer_.reset();
  capacity_ = 0;
  reason_.clear();
}

}  // namespace TLI
}  // namespace QVN
