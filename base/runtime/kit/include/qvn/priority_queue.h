// A bounded queue of messages with three priority levels (3 first, FIFO
// within a level). Pushes into a full blocking queue wait until a message is
// taken (and try again at least every fullWait); registered consumer threads
// are never held back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qvn/event.h"
#include "qvn/message.h"

namespace QVN {

class CPriorityQueue {
 public:
  static constexpr int kLevels = 3;

  // fullWait: the longest a push into a full blocking queue waits between tries.
  CPriorityQueue(std::uint32_t capacity, bool blocking,
                 std::chrono::microseconds fullWait = std::chrono::milliseconds(100));
  CPriorityQueue(const CPriorityQueue&) = delete;
  CPriorityQueue& operator=(const CPriorityQueue&) = delete;
  // Releases every message still queued.
  virtual ~CPriorityQueue();

  // Takes the caller's reference: 0 when taken, 1 when full and not blocking
  // (the caller keeps its reference). Priorities below 1 count as 1, above 3 as 3.
  std::uint32_t Push(CMessage* message);
  // The next message (the caller gets its reference), or null after waiting
  // for the queue to become non-empty; the caller then simply pops again.
  CMessage* Pop();
  void RegisterConsumer(std::thread::id consumer);

  std::uint32_t Count() const;
  std::uint32_t Capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<std::deque<CMessage*>> levels_[kLevels];
  std::uint32_t count_ = 0;
  std::uint32_t capacity_;
  bool blocking_;
  std::chrono::microseconds full_wait_;
  std::vector<std::thread::id> consumers_;
  std::condition_variable not_full_;
  std::uint32_t full_waiters_ = 0;
  CEvent not_empty_;
};

}  // namespace QVN
