// The requests queue: one ordered queue thread for itInQueue requests and a
// thread pool for all others, with the service's settings and statistics.
#pragma once

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "hosting/host_support.h"
#include "hosting/interfaces.h"
#include "support/mb_settings.h"
#include "qvn/priority_queue.h"
#include "qvn/thread.h"
#include "queue_task.h"
#include "thread_pool.h"

// The queue's settings storage: "ThreadPoolSize" and the two statistics
// variables of the application group. The bus connector binds it at connect
// (the application group) and unbinds it at disconnect.
class CMBAppSettingsStorage : public IVariableContainer, public IQueueStatistics {
 public:
  CMBAppSettingsStorage();
  ~CMBAppSettingsStorage() override;

  bool BindApplicationGroup(QVN::IBase* group) override { return FillContainer(group); }
  void Unbind() override { ReleaseContainer(); }

  // False when "Application Settings" or "Application Statistics" is missing.
  bool FillContainer(QVN::IBase* group);
  void ReleaseContainer();
  // Throws std::runtime_error when the setting is missing or not a UInt32.
  std::uint32_t GetThreadPoolSize();
  void PublishQueueSize(std::int32_t value) override;
  void PublishBusyThreads(std::int32_t value) override;

 private:
  enum Slot : std::size_t { kQueueSize = 0, kBusyThreads = 1 };
  std::mutex mu_;
  CMBSingleSetting pool_size_;
  vxlhost::CStatisticsPublisher statistics_{2};
};

namespace impl {

// Gives the allocator's free memory back to the system once the queue has been idle for a
// while after requests came. Every thread that serves or runs requests (the COM layer's,
// the pool's, the ordered one) gets an arena of its own from the allocator, and each keeps
// what a burst of large requests freed there (measured: 41 arenas holding 177 MB free after
// 6,400 requests of 1-512 KB from 16 callers, the heap in use under 1 MB, none of it given
// back while idle; bench/reqqueue).
class CIdleTrim {
 public:
  explicit CIdleTrim(std::chrono::milliseconds idle) : idle_(idle) {}
  ~CIdleTrim() { Stop(); }
  void Start();
  void Stop();
  // A request came.
  void Came() { came_.fetch_add(1, std::memory_order_relaxed); }
  // Trims made so far.
  std::uint64_t trims() const { return trims_.load(); }

 private:
  void Loop();
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
  std::atomic<std::uint64_t> came_{0}, trims_{0};
};

class VXLRequestsQueueImpl : public QVN::CThread {
 public:
  enum State : int { kNotInitialised = 0, kRunning = 1, kStopped = 2 };

  VXLRequestsQueueImpl();
  ~VXLRequestsQueueImpl() override;

  bool Initialize();
  HRESULT PutRequest(InvokeType type, RequestPriority priority, SAFEARRAY* request);
  void Disconnect();

  // Connection attempts at start and the pause before each (22 and 1000 ms).
  void SetConnectRetry(int attempts, unsigned delay_ms);
  int state();
  std::size_t pool_workers() const { return pool_.WorkerCount(); }
  // The allocator trims made once the queue was idle (2 s after the last request).
  std::uint64_t idle_trims() const { return trim_.trims(); }

 protected:
  std::uint32_t Run() override;
  void OnHandleMessage(QVN::CMessage* message);

 private:
  QVN::CPriorityQueue queue_;
  QVN::CThreadPool pool_;
  boost::upgrade_mutex state_lock_;
  int state_ = kNotInitialised;
  int attempts_ = 22;
  unsigned delay_ms_ = 1000;
  std::atomic<std::size_t> dropped_{0};
  std::atomic<bool> serving_{false};
  vxlhost::CKeepAliveAnswer keep_alive_{[this] { return serving_.load() && IsStarted(); }};
  CIdleTrim trim_{std::chrono::seconds(2)};
};

}  // namespace impl
