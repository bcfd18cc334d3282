// The thread pool on its own: priority order, the caller running a task when
// the queue is full, stopping, and each task deleted once after its run.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/testkit.h"
#include "thread_pool.h"

namespace {

// Tasks keep a raw pointer to this, so it has to outlive the pool that runs and deletes them. The
// mutex covers both vectors, which grow together: threads[i] ran the task tagged order[i]. The
// deleted count is atomic because destructors raise it without the lock.
struct Journal {
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> deleted{0};
};

// Holds a worker inside Run until the test opens it. It never closes again, so a task that arrives
// after Open passes straight through.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Task : public QVN::CThreadPoolTask {
 public:
  Task(Journal* j, int tag, Gate* gate = nullptr, std::atomic<int>* started = nullptr)
      : j_(j), tag_(tag), gate_(gate), started_(started) {}
  // Counted in the destructor, after Run has let go of the journal, so a test that waits for this
  // count also finds the order entries written.
  ~Task() override { ++j_->deleted; }
  void Run() override {
    // Raised before the gate, so a test that sees the count knows a worker has taken this task and
    // is held by it.
    if (started_) ++*started_;
    if (gate_) gate_->Pass();
    std::lock_guard<std::mutex> lk(j_->mu);
    j_->order.push_back(tag_);
    j_->threads.push_back(std::this_thread::get_id());
  }

 private:
  Journal* j_;
  int tag_;
  Gate* gate_;
  std::atomic<int>* started_;
};

TEST(ThreadPool, WaitingTasksRunHighestPriorityFirst) {
  Journal j;
  Gate gate;
  std::atomic<int> started{0};
  {
    QVN::CThreadPool pool;
    pool.Start(1);
    pool.PutTask(new Task(&j, 0, &gate, &started), 2);
    // Without this wait the tasks below could be queued before the worker picks tag 0, and 31
    // would run first.
    ASSERT_TRUE(testkit::WaitFor([&] { return started == 1; }));
    // The worker is busy: these wait and are served 3, 3, 2, 1, in arrival
    // order within a priority.
    pool.PutTask(new Task(&j, 1), 1);
    pool.PutTask(new Task(&j, 31), 3);
    pool.PutTask(new Task(&j, 2), 2);
    pool.PutTask(new Task(&j, 32), 3);
    gate.Open();
    ASSERT_TRUE(testkit::WaitFor([&] { return j.deleted == 5; }));
    pool.Stop();
  }
  EXPECT_EQ(j.order, (std::vector<int>{0, 31, 32, 2, 1}));
  EXPECT_EQ(j.deleted, 5);
}

TEST(ThreadPool, FullQueueRunsTheTaskOnTheCaller) {
  Journal j;
  Gate gate;
  std::atomic<int> started{0};
  QVN::CThreadPool pool;
  pool.Start(1);
  pool.PutTask(new Task(&j, -1, &gate, &started), 2);
  ASSERT_TRUE(testkit::WaitFor([&] { return started == 1; }));
  for (int i = 0; i < 1024; ++i) pool.PutTask(new Task(&j, i), 2);
  EXPECT_EQ(pool.Waiting(), 1024u);
  // Has no gate: it runs on this thread, which is the one that opens the gate later.
  pool.PutTask(new Task(&j, 5000), 2);  // the 1025th
  {
    std::lock_guard<std::mutex> lk(j.mu);
    ASSERT_EQ(j.order.size(), 1u);
    EXPECT_EQ(j.order[0], 5000);
    EXPECT_EQ(j.threads[0], std::this_thread::get_id());
  }
  gate.Open();
  // 1 gated task + 1024 queued + 1 run by the caller = 1026.
  ASSERT_TRUE(testkit::WaitFor([&] { return j.deleted == 1026; }));
  pool.Stop();
  EXPECT_EQ(j.deleted, 1026);
}

TEST(ThreadPool, StopEndsEveryWorkerAndDropsWhatWasNotReached) {
  Journal j;
  {
    QVN::CThreadPool pool;
    pool.Start(4);
    EXPECT_EQ(pool.WorkerCount(), 4u);
    EXPECT_EQ(pool.Stop(), 0u);
    EXPECT_EQ(pool.WorkerCount(), 0u);
    // Refused after stop: deleted, not run.
    pool.PutTask(new Task(&j, 1), 2);
    EXPECT_EQ(j.deleted, 1);
  }
  // Tasks waiting in a pool without workers are dropped (and deleted) at stop.
  QVN::CThreadPool idle;
  for (int i = 0; i < 5; ++i) idle.PutTask(new Task(&j, i), 1);
  EXPECT_EQ(idle.Stop(), 5u);
  // The one refused above plus the five dropped here.
  EXPECT_EQ(j.deleted, 6);
  EXPECT_TRUE(j.order.empty());
}

TEST(ThreadPool, StopWithAFullQueueEndsEveryWorker) {
  Journal j;
  Gate gate;
  std::atomic<int> started{0};
  QVN::CThreadPool pool;
  pool.Start(2);
  pool.PutTask(new Task(&j, -1, &gate, &started), 3);
  pool.PutTask(new Task(&j, -1, &gate, &started), 3);
  ASSERT_TRUE(testkit::WaitFor([&] { return started == 2; }));
  for (int i = 0; i < 1024; ++i) pool.PutTask(new Task(&j, i), 1);
  // Both workers are held at the gate, so Stop gets its own thread and this one stays free to open
  // it.
  std::thread stopper([&] { pool.Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.Open();
  stopper.join();
  EXPECT_EQ(pool.WorkerCount(), 0u);
  EXPECT_EQ(j.deleted, 1026);  // run or dropped, each deleted once
}

}  // namespace
