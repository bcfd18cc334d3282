// Reassembly of incoming multi-fragment messages, by sequence number, with
// limits on the size of one message, on the number of messages in progress
// and on the bytes held for all of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace QVN {
namespace TRANSFERLIB {

// The bytes of one message, always followed by a NUL. Large buffers are
// mapped memory that grows in place (remapped, not copied).
class MessageBytes {
 public:
  MessageBytes() = default;
  MessageBytes(MessageBytes&& o) noexcept { *this = std::move(o); }
  MessageBytes& operator=(MessageBytes&& o) noexcept;
  MessageBytes(const MessageBytes&) = delete;
  MessageBytes& operator=(const MessageBytes&) = delete;
  ~MessageBytes() { Free(); }
  const char* data() const { return p_ ? p_ : ""; }
  std::size_t size() const { return n_; }
  // Throws std::bad_alloc when no memory is to be had.
  void Append(const char* bytes, std::size_t len);
  std::string ToString() const { return std::string(data(), n_); }
  // Empties it, keeping the memory.
  void Clear() {
    n_ = 0;
    if (p_) p_[0] = '\0';
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  void Free();
  char* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

// One buffer kept between large messages of any thread, so that a stream of
// them does not fault in fresh pages for each; freed when a period passed
// without use.
class SpareBytes {
 public:
  // The kept buffer, emptied, when it holds at least len bytes; else an empty one.
  MessageBytes Take(std::size_t len);
  // Keeps b when it is larger than what is kept.
  void GiveBack(MessageBytes&& b);
  // Frees the kept buffer when it was not used since the last call.
  void Trim();
  // Frees the kept buffer.
  void Drop();

 private:
  std::mutex lock_;
  MessageBytes spare_;
  bool used_ = false;
};

class DataBuffer {
 public:
  enum AppendResult { kAppended, kMessageTooLarge, kTooManyMessages, kTooManyBytes };

  DataBuffer(std::uint64_t maxMessage, std::uint32_t maxEntries, std::uint64_t maxTotal)
      : max_message_(maxMessage), max_entries_(maxEntries), max_total_(maxTotal) {}

  // Adds a chunk to the message seq (a new entry when there is none). Nothing
  // is stored when a limit would be passed.
  AppendResult Append(std::uint64_t seq, const char* chunk, std::size_t len);
  // Moves the message's bytes out and removes the entry (empty when unknown).
  MessageBytes TakeBytes(std::uint64_t seq);
  std::string Take(std::uint64_t seq) { return TakeBytes(seq).ToString(); }
  void Erase(std::uint64_t seq);
  void Clear();
  // Keeps the memory of a taken message for the next one (one such buffer),
  // so that a stream of large messages is not given fresh pages each time.
  void GiveBack(MessageBytes&& bytes);
  // Frees the kept memory when it was not used since the last call.
  void TrimSpare();
  bool Has(std::uint64_t seq) const { return map_.count(seq) != 0; }
  std::size_t Entries() const { return map_.size(); }
  std::uint64_t TotalBytes() const { return total_; }

 private:
  std::unordered_map<std::uint64_t, MessageBytes> map_;
  SpareBytes spare_;
  // The entry appended to last: fragments of one message arrive back to back.
  std::uint64_t cached_key_ = 0;
  MessageBytes* cached_ = nullptr;
  std::uint64_t total_ = 0;
  const std::uint64_t max_message_;
  const std::uint32_t max_entries_;
  const std::uint64_t max_total_;
};

}  // namespace TRANSFERLIB
}  // namespace QVN
