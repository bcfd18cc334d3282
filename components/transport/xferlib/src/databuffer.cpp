#include "databuffer.h"

namespace QVN {
namespace TRANSFERLIB {

DataBuffer::AppendResult DataBuffer::Append(std::uint64_t seq, const char* chunk, std::size_t len) {
  std::string* entry = nullptr;
  if (cached_ && cached_key_ == seq && seq != 0) {
    entry = cached_;
  } else {
    auto it = map_.find(seq);
    if (it == map_.end()) {
      if (map_.size() >= max_entries_) return kTooManyMessages;
      if (len > max_message_) return kMessageTooLarge;
      if (total_ + len > max_total_) return kTooManyBytes;
      it = map_.emplace(seq, std::string()).first;
    }
    entry = &it->second;
    cached_key_ = seq;
    cached_ = entry;
  }
  if (entry->size() + len > max_message_) return kMessageTooLarge;
  if (total_ + len > max_total_) return kTooManyBytes;
  entry->append(chunk, len);
  total_ += len;
  return kAppended;
}

std::string DataBuffer::Take(std::uint64_t seq) {
  std::string out;
  auto it = map_.find(seq);
  if (it == map_.end()) return out;
  out.swap(it->second);
  total_ -= out.size();
  map_.erase(it);
  if (cached_key_ == seq) {
    cached_key_ = 0;
    cached_ = nullptr;
  }
  return out;
}

void DataBuffer::Erase(std::uint64_t seq) { Take(seq); }

void DataBuffer::Clear() {
  map_.clear();
  total_ = 0;
  cached_key_ = 0;
  cached_ = nullptr;
}

}  // namespace TRANSFERLIB
}  // namespace QVN
