// An event that resets itself when its last waiter leaves. A Set with no
// waiter stays set, so the next Wait returns at once (and clears it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace QVN {

class CEvent {
 public:
  CEvent() = default;
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;
  // Waits for any Set still in progress.
  virtual ~CEvent();

  void Set();
  void Wait();

 private:
  bool flag_ = false;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::int32_t waiters_ = 0;
  std::shared_mutex closing_;
};

}  // namespace QVN
