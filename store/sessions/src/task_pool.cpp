// Threads shared by the sessions' queues.
#include "kvdsessions/task_pool.h"

#include <system_error>
#include <utility>

namespace QVN {
namespace KVD {

TaskPool::TaskPool(std::size_t kept, std::chrono::milliseconds idle) : kept_(kept), idleTime_(idle) {}

TaskPool::~TaskPool() {
  std::unique_lock<std::mutex> g(lock_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(g, [this] { return threads_ == 0; });
}

TaskPool& TaskPool::Shared() {
  // Used by sessions until the process ends; never destroyed.
  // Two threads stay; the others end after two idle seconds.
  static TaskPool* pool = new TaskPool(2, std::chrono::seconds(2));
  return *pool;
}

void TaskPool::Submit(std::function<void()> job) {
  std::lock_guard<std::mutex> g(lock_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    work_.notify_one();
    return;
  }
  // Every queued job has a free thread to take it: a job that blocks never
  // holds up the others.
  try {
    std::thread([this] { Worker(); }).detach();
    ++threads_;
  } catch (const std::system_error&) {
    if (threads_ == 0) {
      jobs_.pop_back();
      throw;
    }
    // The busy threads take it when they are done.
  }
}

std::size_t TaskPool::Threads() {
  std::lock_guard<std::mutex> g(lock_);
  return threads_;
}

std::size_t TaskPool::Idle() {
  std::lock_guard<std::mutex> g(lock_);
  return idle_;
}

void TaskPool::Worker() {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      const bool got = work_.wait_for(g, idleTime_, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!got && threads_ > kept_) break;
      continue;
    }
    if (jobs_.empty()) break;  // stopping
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    g.unlock();
    job();
    job = nullptr;
    g.lock();
  }
  --threads_;
  if (threads_ == 0) ended_.notify_all();
}

SerialQueue::SerialQueue(TaskPool* pool) : pool_(pool) {}

SerialQueue::~SerialQueue() { CloseAndWait(); }

bool SerialQueue::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_) return false;
  tasks_.push_back(std::move(task));
  Schedule();
  return true;
}

void SerialQueue::Start(std::function<void()> first) {
  std::lock_guard<std::mutex> g(lock_);
  if (started_) return;
  started_ = true;
  if (closed_) {
    tasks_.clear();  // closed before it ever ran: nothing is started any more
    return;
  }
  if (first) tasks_.push_front(std::move(first));
  Schedule();
}

void SerialQueue::Schedule() {
  if (!started_ || scheduled_ || tasks_.empty()) return;
  scheduled_ = true;
  try {
    pool_->Submit([this] { Run(); });
  } catch (...) {
    scheduled_ = false;
    throw;
  }
}

void SerialQueue::Run() {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    runner_ = std::this_thread::get_id();
    // A few tasks per turn, then the pool's other work gets its turn.
    for (int n = 0; n < 64 && !tasks_.empty(); ++n) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      g.unlock();
      task();
      task = nullptr;
      g.lock();
    }
    runner_ = std::thread::id();
    if (tasks_.empty()) break;
    // Still running as far as the queue's users see: scheduled_ stays set.
    try {
      pool_->Submit([this] { Run(); });
      return;
    } catch (...) {
      // No thread left to take the turn: go on here.
    }
  }
  if (closed_ && drained_) {
    // The waiters of CloseAndWait wait for the hook too.
    std::function<void()> hook = drained_;
    runner_ = std::this_thread::get_id();
    g.unlock();
    hook();
    g.lock();
    runner_ = std::thread::id();
  }
  scheduled_ = false;
  idle_.notify_all();
}

void SerialQueue::Close() {
  std::lock_guard<std::mutex> g(lock_);
  closed_ = true;
}

void SerialQueue::Clear() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> g(lock_);
    dropped.swap(tasks_);
  }
}

void SerialQueue::CloseAndWait() {
  std::unique_lock<std::mutex> g(lock_);
  closed_ = true;
  if (runner_ == std::this_thread::get_id()) return;
  if (!started_) tasks_.clear();  // never run: nothing waits for them
  idle_.wait(g, [this] { return !scheduled_; });
}

std::size_t SerialQueue::Size() {
  std::lock_guard<std::mutex> g(lock_);
  return tasks_.size();
}

bool SerialQueue::Closed() {
  std::lock_guard<std::mutex> g(lock_);
  return closed_;
}

bool SerialQueue::InTask() {
  std::lock_guard<std::mutex> g(lock_);
  return runner_ == std::this_thread::get_id();
}

}  // namespace KVD
}  // namespace QVN
