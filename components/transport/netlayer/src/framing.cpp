/*
 * Cuts a received byte stream into frames that start with their own length. Append adds bytes to
 * one buffer, Extract hands out a pointer into it and marks the frame consumed, and the next
 * Append removes the consumed bytes, so a frame has to be used up before more data is appended.
 */
#include "framing.h"

#include "netlayer/tli.h"

namespace QVN {
namespace TLI {

namespace {
constexpr std::size_t kShrinkAbove = 1u << 20;
}

void FrameReader::Append(const unsigned char* data, std::uint32_t size) {
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    // A large frame leaves a large allocation behind; erase keeps it, swapping with a new string
    // gives it back.
    if (buffer_.empty() && buffer_.capacity() > kShrinkAbove) std::string().swap(buffer_);
  }
  buffer_.append(reinterpret_cast<const char*>(data), size);
}

std::uint32_t FrameReader::Extract(const unsigned char** data, std::uint32_t* size) {
  const std::size_t available = buffer_.size() - consumed_;
  if (available < 4) return kFrameMoreData;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer_.data()) + consumed_;
  // Zero means the prefix is unread. A length once read is kept between calls, so a later SetMax
  // does not touch the frame under way.
  if (pendingLength_ == 0) {
    const std::uint32_t length = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                 (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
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
  // The prefix is part of the count: 00 00 00 0A moves on by ten bytes, six of them payload.
  consumed_ += pendingLength_;
  pendingLength_ = 0;
  return kFrameReady;
}

void FrameReader::Reset() {
  pendingLength_ = 0;
  consumed_ = 0;
  std::string().swap(buffer_);
  reason_.clear();
}

}  // namespace TLI
}  // namespace QVN
