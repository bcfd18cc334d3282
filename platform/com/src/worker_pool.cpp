#include "worker_pool.h"

#include <chrono>
#include <thread>

#include "internal.h"

namespace vxl {
namespace com {
namespace remoting {

thread_local bool t_serving = false;

void WorkerPool::Post(std::function<void()> f) {
  std::unique_lock<std::mutex> lk(mu_);
  q_.push_back(std::move(f));
  StartIfNeeded();
  // Woken after the lock is let go, so that the thread does not wake only to
  // wait for it (the pool lives as long as the process).
  lk.unlock();
  cv_.notify_one();
}

bool WorkerPool::TryEnter() {
  std::lock_guard<std::mutex> lk(mu_);
  if (total_ + inline_ - lent_ >= max_) return false;
  ++inline_;
  return true;
}
void WorkerPool::Leave() {
  std::lock_guard<std::mutex> lk(mu_);
  --inline_;
  StartIfNeeded();
}

void WorkerPool::Lend() {
  std::lock_guard<std::mutex> lk(mu_);
  ++lent_;
  StartIfNeeded();
}
void WorkerPool::Return() {
  std::lock_guard<std::mutex> lk(mu_);
  --lent_;
}

void WorkerPool::StartIfNeeded() {
  if (q_.size() > static_cast<size_t>(idle_) && total_ + inline_ - lent_ < max_) {
    try {
      std::thread(&WorkerPool::Loop, this).detach();  // it waits for mu_, held here
      ++total_;
    } catch (...) {
      // No thread could be started now: the tasks wait for one that comes free, as beyond
      // the limit; a task posted is never lost.
    }
  }
}

void WorkerPool::Loop() {
  t_serving = serving_;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    while (q_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !q_.empty(); });
      --idle_;
      if (!woke) {
        --total_;
        return;
      }
    }
    auto f = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    f();
    lk.lock();
  }
}

}  // namespace remoting

namespace internal {

bool ServingThread() { return remoting::t_serving; }

}  // namespace internal
}  // namespace com
}  // namespace vxl
