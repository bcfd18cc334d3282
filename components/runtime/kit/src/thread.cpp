/*
 * Runs an object's Run on its own std::thread, started at most once; mutex_ guards the thread
 * pointer and id, join_mutex_ admits one joiner at a time.
 */
#include "qvn/thread.h"

namespace QVN {

struct CThread::StartFunctor {
  CThread* self;
  void operator()() const {
    self->started_.Set();
    self->Run();
  }
};

CThread::~CThread() {
  Join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a thread that destroys its own object is still attached here.
  if (thread_ && thread_->joinable()) thread_->detach();
}

void CThread::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Join keeps the pointer, so a finished thread is not started again.
    if (thread_) return;
    thread_.reset(new std::thread(StartFunctor{this}));
    id_ = thread_->get_id();
  }
  started_.Wait();
}

void CThread::Join() {
  std::lock_guard<std::mutex> join(join_mutex_);
  std::thread* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_ || !thread_->joinable() || id_ == std::this_thread::get_id()) return;
    t = thread_.get();
  }
  // Waits without mutex_, because Run may call IsOwnThread or IsStarted, which would otherwise
  // deadlock with this join.
  t->join();
}

bool CThread::IsStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_ != nullptr;
}

bool CThread::IsOwnThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_ && id_ == std::this_thread::get_id();
}

}  // namespace QVN
