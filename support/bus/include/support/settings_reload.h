// The reload of a settings storage: the first change of a burst arms a timer,
// and when it fires (after 2 to 3 whole seconds of its one-second ticks) the
// reload runs on the storage's own message thread, once for the whole burst.
// A periodic task, if any, runs on that thread too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "qvn/queue_thread.h"
#include "qvn/timer_thread.h"

class CSettingsReload : public QVN::TimerEventsListener {
 public:
  // reload and periodic run on the message thread; what they throw is theirs
  // to catch.
  explicit CSettingsReload(std::function<void()> reload, std::function<void()> periodic = nullptr);
  ~CSettingsReload() override;
  CSettingsReload(const CSettingsReload&) = delete;
  CSettingsReload& operator=(const CSettingsReload&) = delete;

  // Starts the message thread and the timer; changes may be scheduled from now on.
  void Start();
  // Runs the periodic task every period seconds (at least 3).
  void StartPeriodic(std::int32_t period);
  // Arms the timer unless a reload is pending already; the timer's id when
  // this call armed it, else 0.
  std::uint32_t Schedule();
  // Removes the timers and stops both threads; nothing runs after it returns
  // until the next Start.
  void Stop();

  std::int32_t OnTimer(std::uint32_t id) override;

 private:
  static constexpr std::int32_t kReloadMessageId = 2000;
  static constexpr std::int32_t kPeriodicMessageId = 2001;
  static constexpr std::uint32_t kStopped = 0xFFFFFFFFu;
  static constexpr std::int32_t kDelay = 3;
  class CQueue;
  void OnMessage(QVN::CMessage* message);

  std::function<void()> reload_;
  std::function<void()> periodic_;
  std::unique_ptr<CQueue> queue_;
  std::unique_ptr<QVN::CTimerThread> timer_;
  std::mutex lock_;
  std::atomic<std::uint32_t> reload_id_{0};
  std::atomic<std::uint32_t> periodic_id_{0};
};
