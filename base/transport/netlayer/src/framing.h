// The default framing: a 32-bit big-endian total length (prefix included)
// in front of every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace QVN {
namespace TLI {

class FrameReader {
 public:
  explicit FrameReader(std::uint32_t maxFrame) : maxFrame_(maxFrame < 4 ? 4 : maxFrame) {}

  void Append(const unsigned char* data, std::uint32_t size);
  // Room for up to `size` more bytes at the end of what is buffered, for a
  // read straight into the buffer; Commit then says how many arrived.
  unsigned char* Reserve(std::size_t size);
  void Commit(std::size_t size);
  // How many bytes the next read may usefully take: the rest of a frame whose
  // length is known (up to `most`), else `least`.
  std::size_t NextReadSize(std::size_t least, std::size_t most) const;
  // kFrameReady with the frame (valid until the next call), kFrameMoreData,
  // or kFrameBroken when the announced length is below 4 or above the
  // maximum (Reason() then says which).
  std::uint32_t Extract(const unsigned char** data, std::uint32_t* size);
  const std::string& Reason() const { return reason_; }
  void Reset();
  // Gives a buffer of at most `small` bytes back when it holds nothing (an
  // idle connection keeps none; a stream of large frames keeps its own).
  void ReleaseIfEmpty(std::size_t small);
  // A new largest frame, for frames whose length is not read yet.
  void SetMax(std::uint32_t maxFrame) { maxFrame_ = maxFrame < 4 ? 4 : maxFrame; }
  // Bytes received and not yet handed out as frames.
  std::size_t Buffered() const { return end_ - begin_; }

 private:
  // Moves what is left to the front and makes room for `more` bytes after it.
  void MakeRoom(std::size_t more);

  std::uint32_t maxFrame_;
  std::uint32_t pendingLength_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first byte not handed out
  std::size_t end_ = 0;    // end of the received bytes
  std::string reason_;
};

}  // namespace TLI
}  // namespace QVN
