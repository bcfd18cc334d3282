// The default framing: a 32-bit big-endian total length (prefix included)
// in front of every frame.
#pragma once

#include <cstdint>
#include <string>

namespace QVN {
namespace TLI {

class FrameReader {
 public:
  explicit FrameReader(std::uint32_t maxFrame) : maxFrame_(maxFrame < 4 ? 4 : maxFrame) {}

  void Append(const unsigned char* data, std::uint32_t size);
  // kFrameReady with the frame (valid until the next call), kFrameMoreData,
  // or kFrameBroken when the announced length is below 4 or above the
  // maximum (Reason() then says which).
  std::uint32_t Extract(const unsigned char** data, std::uint32_t* size);
  const std::string& Reason() const { return reason_; }
  void Reset();
  // A new largest frame, for frames whose length is not read yet.
  void SetMax(std::uint32_t maxFrame) { maxFrame_ = maxFrame < 4 ? 4 : maxFrame; }
  // Bytes received and not yet handed out as frames.
  std::size_t Buffered() const { return buffer_.size() - consumed_; }

 private:
  std::uint32_t maxFrame_;
  std::uint32_t pendingLength_ = 0;
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::string reason_;
};

}  // namespace TLI
}  // namespace QVN
