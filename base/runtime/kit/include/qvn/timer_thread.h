// A timer thread: one heartbeat (one second by default) for any number of
// listeners, each called every N ticks, once or repeatedly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "qvn/thread.h"

namespace QVN {

class TimerEventsListener {
 public:
  virtual ~TimerEventsListener() = default;
  // Called on the timer thread with the registration's id. The result is ignored.
  virtual std::int32_t OnTimer(std::uint32_t id) = 0;
};

class CTimerThread : public CThread {
 public:
  // One registration.
  class EvLstnrCtr {
   public:
    EvLstnrCtr(TimerEventsListener* l, std::int32_t ticks, bool rep, std::uint32_t i)
        : listener(l), period(ticks), countdown(ticks), repeat(rep), id(i) {}
    virtual ~EvLstnrCtr() = default;

    TimerEventsListener* listener;
    std::int32_t period;
    std::int32_t countdown;
    bool repeat;
    std::uint32_t id;
    bool removed = false;
  };

  // tick: the heartbeat; one second unless a caller (a test) asks otherwise.
  explicit CTimerThread(std::chrono::microseconds tick = std::chrono::seconds(1));
  // Stops and joins a running thread, then deletes the remaining entries.
  ~CTimerThread() override;

  // Registers listener to be called after ticks heartbeats (and every ticks
  // heartbeats when repeat). Returns the id, counting from 1. Callable from any
  // thread, also from a callback of this timer (the new entry counts from the
  // next tick).
  std::uint32_t AddListener(TimerEventsListener* listener, std::int32_t ticks, bool repeat);
  // Marks the registration removed; it is not called again and is erased at
  // the next tick. Unknown ids change nothing.
  void RemoveListener(std::uint32_t id);

  // The heartbeat.
  std::chrono::microseconds tick() const { return tick_; }

  void Start() override;
  // Clears the running flag and joins (not when called from a callback);
  // returns the previous flag.
  std::int32_t Stop();

 protected:
  std::uint32_t Run() override;

 private:
  void Tick();

  std::atomic<std::int32_t> running_{0};
  std::mutex id_mutex_;
  std::int32_t last_id_ = 0;
  std::recursive_mutex table_mutex_;
  std::unordered_map<std::uint32_t, EvLstnrCtr*> table_;
  // Entries added by a callback while a tick walks the table.
  std::vector<EvLstnrCtr*> pending_;
  bool in_tick_ = false;
  std::chrono::microseconds tick_;
};

}  // namespace QVN
