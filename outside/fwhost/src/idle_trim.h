// The allocator's free memory given back to the system once the host is quiet. Each
// connection runs on a thread of its own and the allocator keeps the memory a thread freed
// in that thread's arena for the next one (the COM layer lets each keep megabytes at its
// top); after a busy spell those arenas would hold it while nothing runs. When no client
// came or went for a whole period after some did, the free pages of every arena go back.
#pragma once

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace fwhost {

class IdleTrim {
 public:
  // activity: a count that moves whenever a client comes or goes.
  IdleTrim(std::function<std::uint64_t()> activity, std::chrono::milliseconds period)
      : activity_(std::move(activity)), period_(period), thread_([this] { Loop(); }) {}
  ~IdleTrim() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  IdleTrim(const IdleTrim&) = delete;
  IdleTrim& operator=(const IdleTrim&) = delete;

  std::uint64_t Trims() const { return trims_; }

 private:
  void Loop() {
    std::uint64_t seen = activity_(), trimmed = seen;
    std::unique_lock<std::mutex> lk(mu_);
    while (!cv_.wait_for(lk, period_, [this] { return stop_; })) {
      const std::uint64_t now = activity_();
      if (now != seen) {
        seen = now;  // clients came or went in this period: not quiet yet
        continue;
      }
      if (now == trimmed) continue;  // nothing since the last trim
      lk.unlock();
      ::malloc_trim(0);
      lk.lock();
      trimmed = now;
      ++trims_;
    }
  }

  std::function<std::uint64_t()> activity_;
  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::uint64_t trims_ = 0;
  std::thread thread_;
};

}  // namespace fwhost
