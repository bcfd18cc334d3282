// Threads that serve incoming requests (and those that read connections).
#pragma once

#include <deque>
#include <functional>
#include <condition_variable>
#include <mutex>

namespace vxl {
namespace com {
namespace remoting {

// True on the threads that serve incoming requests.
extern thread_local bool t_serving;

// Threads that serve incoming requests: one more is started whenever none is idle.
// A connection's reader may serve a request itself (and hand the reading on):
// such a thread counts against the same limit while it serves.
class WorkerPool {
 public:
  // Beyond this many threads, requests wait for a free one.
  static constexpr int kMaxThreads = 256;
  // `serving`: the pool's threads serve requests (else they read connections).
  explicit WorkerPool(int max_threads = kMaxThreads, bool serving = true)
      : max_(max_threads), serving_(serving) {}

  void Post(std::function<void()> f);

  // Takes a serving place for the calling thread; false when all are taken.
  bool TryEnter();
  void Leave();
  // A serving thread that waits for its server's own turn counts against the limit no
  // more while it waits (Lend), and again afterwards (Return).
  void Lend();
  void Return();

 private:
  // Idle threads that were woken but have not yet taken their task still count
  // as idle: a new thread is started while the tasks outnumber them. Never throws.
  void StartIfNeeded();
  void Loop();

  const int max_;
  const bool serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  int idle_ = 0;
  int total_ = 0;
  int inline_ = 0;  // callers' threads serving now
  int lent_ = 0;    // serving threads waiting for their server's own turn
};

}  // namespace remoting
}  // namespace com
}  // namespace vxl
