// Threads shared by the sessions' queues. Each session keeps its own queues
// (its session queue, its change-report queue): their tasks run one at a
// time and in the order they were posted, on whichever thread of the pool is
// free. A task may block (a change report waits for the application's
// acknowledgement): the pool then starts another thread, so that a blocked
// session never holds up another one. Threads that had nothing to do for a
// while end, down to a few kept for the next work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace QVN {
namespace KVD {

class TaskPool {
 public:
  // kept: threads that stay when idle; idle: how long a further thread waits
  // for work before it ends.
  explicit TaskPool(std::size_t kept = 2, std::chrono::milliseconds idle = std::chrono::seconds(10));
  // Waits for the threads to end; the queues that use the pool must be gone.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process's pool of the store's sessions (lives until the process ends).
  static TaskPool& Shared();

  // Runs the job on a pool thread; a thread is started when none is free.
  // When the system refuses a new thread the job waits for a busy one; with
  // no thread at all the refusal is thrown (std::system_error).
  void Submit(std::function<void()> job);

  std::size_t Threads();
  std::size_t Idle();

 private:
  void Worker();

  const std::size_t kept_;
  const std::chrono::milliseconds idleTime_;
  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Tasks that run one at a time in the order posted, on a pool's threads.
class SerialQueue {
 public:
  explicit SerialQueue(TaskPool* pool = &TaskPool::Shared());
  // Refuses further tasks and waits for the queued ones (not from a task).
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues a task; false when the queue is closed (the task is dropped).
  // Tasks posted before Start wait for it.
  bool Post(std::function<void()> task);
  // Lets the tasks run, first the given one (may be empty) then the queued.
  void Start(std::function<void()> first = nullptr);
  // Refuses further tasks; those already queued still run.
  void Close();
  // Drops the queued tasks that have not begun.
  void Clear();
  // Closes the queue and waits until no task of it runs or waits. From inside
  // one of its own tasks it only closes.
  void CloseAndWait();
  // Queued tasks, the running one not included.
  std::size_t Size();
  bool Closed();
  // True on the thread that runs a task of this queue.
  bool InTask();
  // Called on the pool thread once the queue is closed and has run its last
  // task (not when it is closed while idle: the closer sees that itself).
  void SetDrainedHook(std::function<void()> hook) { drained_ = std::move(hook); }

 private:
  void Schedule();  // with lock_ held
  void Run();

  TaskPool* pool_;
  std::mutex lock_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  std::function<void()> drained_;
  bool started_ = false;
  bool scheduled_ = false;  // a pool job runs or waits for this queue
  bool closed_ = false;
  std::thread::id runner_;
};

}  // namespace KVD
}  // namespace QVN
