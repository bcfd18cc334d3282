// What the sessions use of the runtime kit and the transport, in one place.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "netlayer/tli.h"
#include "qvn/kit.h"

namespace QVN {
namespace TRANSFERLIB {

constexpr std::size_t kQueueCapacity = QVN::CQueueThread::kQueueCapacity;

// Posts a message to a queue thread (the queue takes the reference; waits
// while the queue is full).
inline void PushMessage(QVN::CQueueThread& thread, QVN::CMessage* message) { thread.Push(message); }

// Stops a queue thread and joins it (the messages still queued are dropped
// with the thread object).
inline void StopQueueThread(QVN::CQueueThread& thread) { thread.Stop(false, false); }

// Closes a transport connection that the session lets go of.
void CloseTransport(QVN::TLI::Connection* connection);

// The clock shared by the sessions of one factory: one timer thread, started
// on first use, calling every registered session once per tick.
class SessionClock {
 public:
  explicit SessionClock(std::chrono::microseconds tick) : timer_(tick) {}
  ~SessionClock() { Stop(); }
  void Start() {
    std::lock_guard<std::mutex> g(lock_);
    if (!started_) {
      timer_.Start();
      started_ = true;
    }
  }
  void Stop() {
    std::lock_guard<std::mutex> g(lock_);
    if (started_) {
      timer_.Stop();
      started_ = false;
    }
  }
  bool Started() {
    std::lock_guard<std::mutex> g(lock_);
    return started_;
  }
  std::uint32_t AddListener(QVN::TimerEventsListener* listener) { return timer_.AddListener(listener, 1, true); }
  void RemoveListener(std::uint32_t id) { timer_.RemoveListener(id); }

 private:
  QVN::CTimerThread timer_;
  std::mutex lock_;
  bool started_ = false;
};

}  // namespace TRANSFERLIB
}  // namespace QVN
