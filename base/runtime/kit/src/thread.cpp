#include "qvn/thread.h"

namespace QVN {

// The start event is shared by the two threads rather than kept in the object:
// a thread whose Run deletes its own object may do so while Start is still
// leaving the event's Wait.
struct CThread::StartFunctor {
  CThread* self;
  std::shared_ptr<CEvent> started;
  void operator()() const {
    started->Set();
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
  auto started = std::make_shared<CEvent>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_) return;
    thread_.reset(new std::thread(StartFunctor{this, started}));
    id_ = thread_->get_id();
  }
  started->Wait();
}

void CThread::Join() {
  std::lock_guard<std::mutex> join(join_mutex_);
  std::thread* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_ || !thread_->joinable() || id_ == std::this_thread::get_id()) return;
    t = thread_.get();
  }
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
