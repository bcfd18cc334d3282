// A fixed set of worker threads sharing one priority queue of tasks.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <cstdint>
#include <deque>

#include "qvn/message.h"
#include "qvn/priority_queue.h"
#include "qvn/thread.h"

namespace QVN {

class CThreadPoolTask {
 public:
  virtual ~CThreadPoolTask() = default;
  virtual void Run() = 0;
};

class CThreadPool;

class CThreadPoolHandler {
 public:
  virtual ~CThreadPoolHandler() = default;
  virtual void OnTaskDone(CThreadPool* pool, CThreadPoolTask* task) = 0;
};

class CThreadPool : public CThreadPoolHandler {
 public:
  static constexpr std::int32_t kTaskMessageId = 527;
  static constexpr std::int32_t kStopMessageId = 99993347;
  static constexpr std::uint32_t kCapacity = 1024;

  CThreadPool();
  ~CThreadPool() override;

  // Creates and starts that many workers; a thread that cannot be created throws.
  void Start(std::uint32_t workers);
  // Queues the task (the pool owns it from here), or runs it on the calling
  // thread when the queue is full. Refused (deleted unrun) while stopping.
  void PutTask(CThreadPoolTask* task, std::int32_t priority);
  // Ends and deletes every worker. Tasks left behind the stop message are
  // deleted unrun; their number is returned so the owner can report it.
  std::size_t Stop();
  void OnTaskDone(CThreadPool* pool, CThreadPoolTask* task) override;

  std::size_t WorkerCount() const { return workers_.size(); }
  std::uint32_t Waiting() const { return queue_.Count(); }

 private:
  class CThreadPoolWorker;
  class CTaskMessage;

  CThreadPoolHandler* handler_;
  CPriorityQueue queue_;
  std::deque<CThreadPoolWorker*> workers_;
  bool stopping_ = false;
  boost::shared_mutex lock_;
};

}  // namespace QVN
