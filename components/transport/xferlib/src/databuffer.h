// Reassembly of incoming multi-fragment messages, by sequence number, with
// limits on the size of one message, on the number of messages in progress
// and on the bytes held for all of them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace QVN {
namespace TRANSFERLIB {

class DataBuffer {
 public:
  enum AppendResult { kAppended, kMessageTooLarge, kTooManyMessages, kTooManyBytes };

  DataBuffer(std::uint64_t maxMessage, std::uint32_t maxEntries, std::uint64_t maxTotal)
      : max_message_(maxMessage), max_entries_(maxEntries), max_total_(maxTotal) {}

  // Adds a chunk to the message seq (a new entry when there is none). Nothing
  // is stored when a limit would be passed.
  AppendResult Append(std::uint64_t seq, const char* chunk, std::size_t len);
  // Moves the message's bytes out and removes the entry (empty when unknown).
  std::string Take(std::uint64_t seq);
  void Erase(std::uint64_t seq);
  void Clear();
  bool Has(std::uint64_t seq) const { return map_.count(seq) != 0; }
  std::size_t Entries() const { return map_.size(); }
  std::uint64_t TotalBytes() const { return total_; }

 private:
  std::unordered_map<std::uint64_t, std::string> map_;
  // The entry appended to last: fragments of one message arrive back to back.
  std::uint64_t cached_key_ = 0;
  std::string* cached_ = nullptr;
  std::uint64_t total_ = 0;
  const std::uint64_t max_message_;
  const std::uint32_t max_entries_;
  const std::uint64_t max_total_;
};

}  // namespace TRANSFERLIB
}  // namespace QVN
