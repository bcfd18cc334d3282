#include "qvn/event.h"

namespace QVN {

CEvent::~CEvent() { std::unique_lock<std::shared_mutex> closing(closing_); }

void CEvent::Set() {
  std::shared_lock<std::shared_mutex> closing(closing_);
  std::lock_guard<std::mutex> lock(mutex_);
  flag_ = true;
  cond_.notify_all();
}

void CEvent::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiters_;
  cond_.wait(lock, [this] { return flag_; });
  // The last waiter to leave resets the event.
  if (--waiters_ == 0) flag_ = false;
}

}  // namespace QVN
