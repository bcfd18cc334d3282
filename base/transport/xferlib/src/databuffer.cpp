#include "databuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace QVN {
namespace TRANSFERLIB {

namespace {
// From this capacity on, buffers are mapped.
constexpr std::size_t kMapFrom = 1u << 20;
constexpr std::size_t kFirstCapacity = 64u << 10;
}  // namespace

MessageBytes& MessageBytes::operator=(MessageBytes&& o) noexcept {
  if (this != &o) {
    Free();
    p_ = o.p_;
    n_ = o.n_;
    capacity_ = o.capacity_;
    mapped_ = o.mapped_;
    o.p_ = nullptr;
    o.n_ = o.capacity_ = 0;
    o.mapped_ = false;
  }
  return *this;
}

void MessageBytes::Free() {
  if (!p_) return;
  if (mapped_)
    ::munmap(p_, capacity_);
  else
    std::free(p_);
  p_ = nullptr;
  n_ = capacity_ = 0;
  mapped_ = false;
}

void MessageBytes::Append(const char* bytes, std::size_t len) {
  const std::size_t need = n_ + len + 1;  // and the NUL
  if (need > capacity_) {
    // A first append of a known size takes just that; a growing message doubles.
    std::size_t capacity = capacity_ == 0 ? need : std::max({need, capacity_ * 2, kFirstCapacity});
    char* p = nullptr;
    if (capacity >= kMapFrom) {
      const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      capacity = (capacity + page - 1) / page * page;
      void* m = mapped_ ? ::mremap(p_, capacity_, capacity, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) throw std::bad_alloc();
      p = static_cast<char*>(m);
      // Large pages where the system gives them: a fraction of the page faults.
      ::madvise(p, capacity, MADV_HUGEPAGE);
      if (!mapped_ && p_) {
        std::memcpy(p, p_, n_);
        std::free(p_);
      }
      mapped_ = true;
    } else {
      p = static_cast<char*>(std::realloc(p_, capacity));
      if (!p) throw std::bad_alloc();
    }
    p_ = p;
    capacity_ = capacity;
  }
  if (len) std::memcpy(p_ + n_, bytes, len);
  n_ += len;
  p_[n_] = '\0';
}

MessageBytes SpareBytes::Take(std::size_t len) {
  std::lock_guard<std::mutex> g(lock_);
  if (spare_.Capacity() <= len) return MessageBytes();
  used_ = true;
  MessageBytes b = std::move(spare_);
  b.Clear();
  return b;
}

void SpareBytes::GiveBack(MessageBytes&& b) {
  std::lock_guard<std::mutex> g(lock_);
  if (b.Capacity() <= spare_.Capacity()) return;
  spare_ = std::move(b);
  used_ = true;
}

void SpareBytes::Trim() {
  MessageBytes gone;
  std::lock_guard<std::mutex> g(lock_);
  if (!used_) gone = std::move(spare_);
  used_ = false;
}

void SpareBytes::Drop() {
  MessageBytes gone;
  std::lock_guard<std::mutex> g(lock_);
  gone = std::move(spare_);
}

DataBuffer::AppendResult DataBuffer::Append(std::uint64_t seq, const char* chunk, std::size_t len) {
  MessageBytes* entry = nullptr;
  if (cached_ && cached_key_ == seq && seq != 0) {
    entry = cached_;
  } else {
    auto it = map_.find(seq);
    if (it == map_.end()) {
      if (map_.size() >= max_entries_) return kTooManyMessages;
      if (len > max_message_) return kMessageTooLarge;
      if (total_ + len > max_total_) return kTooManyBytes;
      it = map_.emplace(seq, spare_.Take(0)).first;  // the kept buffer, if any
    }
    entry = &it->second;
    cached_key_ = seq;
    cached_ = entry;
  }
  if (entry->size() + len > max_message_) return kMessageTooLarge;
  if (total_ + len > max_total_) return kTooManyBytes;
  entry->Append(chunk, len);
  total_ += len;
  return kAppended;
}

MessageBytes DataBuffer::TakeBytes(std::uint64_t seq) {
  MessageBytes out;
  auto it = map_.find(seq);
  if (it == map_.end()) return out;
  out = std::move(it->second);
  total_ -= out.size();
  map_.erase(it);
  if (cached_key_ == seq) {
    cached_key_ = 0;
    cached_ = nullptr;
  }
  return out;
}

void DataBuffer::Erase(std::uint64_t seq) { TakeBytes(seq); }

void DataBuffer::GiveBack(MessageBytes&& bytes) { spare_.GiveBack(std::move(bytes)); }

void DataBuffer::TrimSpare() { spare_.Trim(); }

void DataBuffer::Clear() {
  map_.clear();
  spare_.Drop();
  total_ = 0;
  cached_key_ = 0;
  cached_ = nullptr;
}

}  // namespace TRANSFERLIB
}  // namespace QVN
