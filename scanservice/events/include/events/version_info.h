// The product report and the watch over the engine's virus bases: on a
// timer thread of its own it asks the engine for the bases' update time and
// its description, builds the report (build, product modules, quarantine,
// updater, engine), writes it into "FullVersionInfo" once publication was
// asked for, and posts 10011 when the bases changed and 10010 while they stay
// older than a day.
//
// Use it through tvk::singleton<CVersionInfo>::instance().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qvn/timer_thread.h"

// The heartbeat of the service's timer threads: one second, or the
// milliseconds of VXL_SCANSRV_TICK_MS (1 to 60000) read once at start.
std::chrono::microseconds ServiceTimerTick();

// The count of pooled engine clients from "RpcSEClients": 4 to 32.
std::uint32_t BoundedClientCount(std::uint32_t setting);

class CVersionInfo : public QVN::TimerEventsListener {
 public:
  CVersionInfo();
  ~CVersionInfo() override;
  CVersionInfo(const CVersionInfo&) = delete;
  CVersionInfo& operator=(const CVersionInfo&) = delete;

  // Starts the timer with the first collection one tick from now; until the engine has
  // answered once, collections follow one tick apart for one start period, then one start
  // period apart.
  void init(std::uint32_t startPeriod);
  // Ends the collections and the timer thread; never waits on a collection
  // held up by the engine for longer than that collection takes.
  void free();
  std::int32_t OnTimer(std::uint32_t id) override;
  // From the next collection on (one start period later) the report is
  // written into "FullVersionInfo".
  void RequestPublication();
  // True once the engine's description has been read.
  bool IsCollected();
  // One collection; true when the engine answered.
  bool CheckBaseUpdate();
  // The product section of the report.
  static std::u16string DescribeProductModules();

  // The current calendar time in seconds (the system clock unless a test sets another).
  void SetClock(std::function<std::int64_t()> clock);

 private:
  void DescribeProduct(std::int64_t updateTime, const std::u16string& description);
  void Arm(std::uint32_t period);

  std::unique_ptr<QVN::CTimerThread> m_timer;
  std::int64_t m_lastUpdate = 0;
  // Guards every field; a collection holds it from its first to its last step.
  std::mutex m_mutex;
  // Ticks until the pending collection; all ones when none is pending.
  std::uint32_t m_countdown = static_cast<std::uint32_t>(-1);
  bool m_publish = false;
  bool m_collected = false;
  bool m_stopped = false;
  std::uint32_t m_startPeriod = 0;
  // Ticks left of the first start period after init.
  std::uint32_t m_firstWindow = 0;
  std::function<std::int64_t()> m_clock;
  // Read without the mutex: true once collected (it never goes back).
  std::atomic<bool> m_collectedFlag{false};
};
