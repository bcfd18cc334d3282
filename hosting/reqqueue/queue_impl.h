// The requests queue: one ordered queue thread for itInQueue requests and a
// thread pool for all others, with the service's settings and statistics.
#pragma once

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <memory>
#include <mutex>

#include "hosting/bus.h"
#include "hosting/interfaces.h"
#include "qvn/priority_queue.h"
#include "qvn/thread.h"
#include "queue_task.h"
#include "thread_pool.h"

// The queue's settings storage: "ThreadPoolSize" and the two statistics variables.
class CMBAppSettingsStorage : public vxlbus::IVariableContainer, public IQueueStatistics {
 public:
  bool FillContainer(const std::shared_ptr<vxlbus::IGroup>& group) override;
  void ReleaseContainer() override;
  // Throws std::runtime_error when the setting is missing or not a UInt32.
  std::uint32_t GetThreadPoolSize();
  void PublishQueueSize(std::int32_t value) override;
  void PublishBusyThreads(std::int32_t value) override;

 private:
  std::mutex mu_;
  std::shared_ptr<vxlbus::IGroup> settings_;
  std::shared_ptr<vxlbus::IStatisticsVariable> queue_size_;
  std::shared_ptr<vxlbus::IStatisticsVariable> busy_threads_;
};

namespace impl {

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
};

}  // namespace impl
