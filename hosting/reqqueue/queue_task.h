// One queued call: a deep copy of the caller's request container, run once on a
// pool worker or on the ordered queue thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "hosting/interfaces.h"
#include "qvn/message.h"
#include "thread_pool.h"

class CQueueTask : public QVN::CThreadPoolTask, public QVN::CMessage {
 public:
  static constexpr std::int32_t kRequestMessageId = 10101;

  // Copies the array; a failed copy throws std::runtime_error with the HRESULT.
  CQueueTask(RequestPriority priority, SAFEARRAY* request);
  ~CQueueTask() override;

  void Run() override { RunTask(); }
  void RunTask();

  static std::int32_t PriorityOf(RequestPriority p);
  // While set, a request whose components host cannot be reached stops trying at once
  // (the queue is stopping).
  static void SetStopping(bool stopping);

 protected:
  void OnFinalRelease() override {}

 private:
  void OnProceededRequest();

  VARIANT container_;
};

// Process-wide counters: tasks in existence ("QueueSize") and running ("BusyThreads").
struct QueueCounters {
  static std::atomic<std::int32_t>& QueueSize();
  static std::atomic<std::int32_t>& BusyThreads();
};

// Where the counters are published (set by the settings storage).
class IQueueStatistics {
 public:
  virtual ~IQueueStatistics() = default;
  virtual void PublishQueueSize(std::int32_t value) = 0;
  virtual void PublishBusyThreads(std::int32_t value) = 0;
};
void SetQueueStatistics(IQueueStatistics* stats);

// Deep copy of a VARIANT that follows VT_BYREF, so that nothing in a queued
// request points into the caller's memory.
HRESULT CopyIndirect(VARIANT* dst, const VARIANT* src, int depth = 0);
