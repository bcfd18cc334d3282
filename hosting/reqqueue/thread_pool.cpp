#include "thread_pool.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "qvn/queue_thread.h"

namespace QVN {

class CThreadPool::CTaskMessage : public CMessage {
 public:
  CTaskMessage(std::int32_t priority, CThreadPoolTask* task)
      : CMessage(kTaskMessageId, priority), task_(task) {}
  CThreadPoolTask* task() const { return task_; }

 private:
  CThreadPoolTask* task_;
};

class CThreadPool::CThreadPoolWorker : public CThread {
 public:
  CThreadPoolWorker(CPriorityQueue* queue, CThreadPoolHandler* handler, CThreadPool* pool)
      : queue_(queue), handler_(handler), pool_(pool) {}
  ~CThreadPoolWorker() override { Join(); }

 protected:
  std::uint32_t Run() override {
    queue_->RegisterConsumer(std::this_thread::get_id());
    for (;;) {
      CMessage* m = queue_->Pop();
      if (!m) continue;
      if (m->GetId() == kTaskMessageId) {
        CThreadPoolTask* task = static_cast<CTaskMessage*>(m)->task();
        task->Run();
        handler_->OnTaskDone(pool_, task);
        m->Release();
      } else if (m->GetId() == kStopMessageId) {
        m->Release();
        // Hand the stop on to the next worker; a consumer is never refused.
        queue_->Push(new CQueueThread::CStopMessage(2));
        return 0;
      } else {
        m->Release();
      }
    }
  }

 private:
  CPriorityQueue* queue_;
  CThreadPoolHandler* handler_;
  CThreadPool* pool_;
};

CThreadPool::CThreadPool() : handler_(this), queue_(kCapacity, false) {}

CThreadPool::~CThreadPool() {
  if (!workers_.empty()) Stop();
}

void CThreadPool::Start(std::uint32_t workers) {
  for (std::uint32_t i = 0; i < workers; ++i) {
    auto* w = new CThreadPoolWorker(&queue_, handler_, this);
    workers_.push_back(w);
    w->Start();
  }
}

void CThreadPool::PutTask(CThreadPoolTask* task, std::int32_t priority) {
  if (!task) return;
  {
    boost::shared_lock<boost::shared_mutex> lk(lock_);
    if (stopping_) {
      delete task;  // never queued, never run: nobody else owns it
      return;
    }
  }
  auto* m = new CTaskMessage(priority, task);
  if (queue_.Push(m) != 0) {
    // Full: the caller's thread runs it, so nothing is lost or blocked.
    task->Run();
    handler_->OnTaskDone(this, task);
    m->Release();
  }
}

std::size_t CThreadPool::Stop() {
  {
    std::unique_lock<boost::shared_mutex> lk(lock_);
    stopping_ = true;
  }
  // With no workers nobody would take the stop message (and a full queue would
  // refuse it for ever).
  for (; !workers_.empty();) {
    CMessage* stop = new CQueueThread::CStopMessage(2);
    if (queue_.Push(stop) == 0) break;
    stop->Release();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (CThreadPoolWorker* w : workers_) {
    w->Join();
    delete w;
  }
  workers_.clear();
  // What the workers never reached.
  std::size_t dropped = 0;
  while (queue_.Count() > 0) {
    CMessage* m = queue_.Pop();
    if (!m) continue;
    if (m->GetId() == kTaskMessageId) {
      delete static_cast<CTaskMessage*>(m)->task();
      ++dropped;
    }
    m->Release();
  }
  return dropped;
}

void CThreadPool::OnTaskDone(CThreadPool*, CThreadPoolTask* task) { delete task; }

}  // namespace QVN
