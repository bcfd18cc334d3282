/*
 * Keeps a deque per level, created on first use, under one mutex, with count_ as the total across
 * levels. A push into an empty queue sets not_empty_ for Pop; a take that makes room wakes a held
 * pusher through not_full_. The message's reference travels with its pointer.
 */
#include "qvn/priority_queue.h"

#include <algorithm>

namespace QVN {

CPriorityQueue::CPriorityQueue(std::uint32_t capacity, bool blocking,
                               std::chrono::microseconds fullWait)
    : capacity_(capacity), blocking_(blocking), full_wait_(fullWait) {}

CPriorityQueue::~CPriorityQueue() {
  for (auto& level : levels_) {
    if (!level) continue;
    for (CMessage* m : *level) m->Release();
    level.reset();
  }
}

std::uint32_t CPriorityQueue::Push(CMessage* message) {
  if (!message) return 1;
  int level = std::min(std::max(message->GetPriority(), 1), kLevels) - 1;
  const std::thread::id self = std::this_thread::get_id();
  std::uint32_t old = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      bool consumer = std::find(consumers_.begin(), consumers_.end(), self) != consumers_.end();
      // Holding a consumer here could stop the thread that makes room, so its pushes may take
      // count_ past capacity_.
      if (count_ < capacity_ || consumer) break;
      if (!blocking_) return 1;
      // Woken when a message is taken; the timeout bounds the wait between tries.
      ++full_waiters_;
      not_full_.wait_for(lock, full_wait_);
      --full_waiters_;
    }
    if (!levels_[level]) levels_[level].reset(new std::deque<CMessage*>());
    levels_[level]->push_back(message);
    old = count_++;
  }
  if (old == 0) not_empty_.Set();
  return 0;
}

CMessage* CPriorityQueue::Pop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0) {
      for (int level = kLevels - 1; level >= 0; --level) {
        auto& list = levels_[level];
        if (list && !list->empty()) {
          CMessage* m = list->front();
          list->pop_front();
          --count_;
          // After consumer pushes overfill the queue, say 6 with capacity 4, takes down to 4
          // notify nobody; the one reaching 3 does.
          if (full_waiters_ > 0 && count_ < capacity_) not_full_.notify_one();
          return m;
        }
      }
    }
  }
  // The mutex is free by now, so Push can get in; a Set left from an earlier push may end this
  // wait with the queue empty.
  not_empty_.Wait();
  return nullptr;
}

void CPriorityQueue::RegisterConsumer(std::thread::id consumer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(consumers_.begin(), consumers_.end(), consumer) == consumers_.end())
    consumers_.push_back(consumer);
}

std::uint32_t CPriorityQueue::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace QVN
