// The sessions' shared threads: order within a queue, a blocked queue beside
// running ones, closing with tasks queued, idle threads ending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "kvdsessions/task_pool.h"
#include "testkit/testkit.h"

namespace {

using QVN::KVD::SerialQueue;
using QVN::KVD::TaskPool;
using namespace std::chrono_literals;

// Posts 500 tasks to each of 20 queues in turn. A queue gives its thread back after 64 tasks, so a
// long backlog also checks that order survives the change of turn.
TEST(SessionTaskPool, EachQueueRunsItsTasksInOrderOneAtATime) {
  TaskPool pool(2, 200ms);
  constexpr int kQueues = 20, kTasks = 500;
  std::vector<std::unique_ptr<SerialQueue>> queues;
  std::vector<std::vector<int>> seen(kQueues);
  // Above zero while a task of that queue runs; a second task that finds it so counts as an
  // overlap.
  std::vector<std::atomic<int>> running(kQueues);
  std::atomic<int> overlaps{0};
  for (int q = 0; q < kQueues; ++q) {
    queues.push_back(std::make_unique<SerialQueue>(&pool));
    queues.back()->Start();
  }
  for (int i = 0; i < kTasks; ++i)
    for (int q = 0; q < kQueues; ++q)
      ASSERT_TRUE(queues[q]->Post([&, q, i] {
        if (running[q].fetch_add(1) != 0) ++overlaps;
        seen[q].push_back(i);
        running[q].fetch_sub(1);
      }));
  // Runs what is still queued before it returns, so seen can be read below without a lock.
  for (auto& q : queues) q->CloseAndWait();
  EXPECT_EQ(overlaps.load(), 0);
  for (int q = 0; q < kQueues; ++q) {
    ASSERT_EQ(seen[q].size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[q][i], i) << "queue " << q;
  }
  EXPECT_FALSE(queues[0]->Post([] {})) << "a closed queue refuses tasks";
}

TEST(SessionTaskPool, ABlockedQueueDoesNotHoldUpOthers) {
  TaskPool pool(1, 200ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // More blocked queues than the pool keeps threads.
  std::vector<std::unique_ptr<SerialQueue>> blocked;
  // Each blocked task occupies a thread, so the pool, which keeps one, must start more for the
  // last queue to run at all.
  for (int i = 0; i < 8; ++i) {
    blocked.push_back(std::make_unique<SerialQueue>(&pool));
    blocked.back()->Start();
    blocked.back()->Post([released] { released.wait(); });
  }
  SerialQueue other(&pool);
  other.Start();
  std::atomic<bool> ran{false};
  other.Post([&] { ran = true; });
  // A failed wait must not leave the test here: the queues' destructors would wait for tasks that
  // are not released yet.
  EXPECT_TRUE(testkit::WaitFor([&] { return ran.load(); }, 20s));
  release.set_value();
  for (auto& q : blocked) q->CloseAndWait();
  other.CloseAndWait();
}

TEST(SessionTaskPool, TasksWaitForStartAndTheFirstTaskComesFirst) {
  TaskPool pool;
  SerialQueue q(&pool);
  std::vector<int> order;
  q.Post([&] { order.push_back(2); });
  q.Post([&] { order.push_back(3); });
  // Start puts its task in front of those already posted: 2, 3 becomes 1, 2, 3.
  q.Start([&] { order.push_back(1); });
  q.CloseAndWait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SessionTaskPool, ClosingRunsTheQueuedTasksThenTheDrainedHook) {
  TaskPool pool;
  SerialQueue q(&pool);
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::mutex m;
  std::vector<std::string> order;
  q.SetDrainedHook([&] {
    std::lock_guard<std::mutex> g(m);
    order.push_back("drained");
  });
  q.Start();
  // Holds the queue until go is set, so "c" is posted before "b" closes the queue; afterwards Post
  // would refuse it.
  q.Post([&, going] {
    going.wait();
    std::lock_guard<std::mutex> g(m);
    order.push_back("a");
  });
  q.Post([&] {
    std::lock_guard<std::mutex> g(m);
    order.push_back("b");
    // Close only marks the queue and does not wait, so a task may call it; "c" is already queued
    // and still runs.
    q.Close();  // the queue ends itself
  });
  q.Post([&] {
    std::lock_guard<std::mutex> g(m);
    order.push_back("c");
  });
  go.set_value();
  // Waits without closing from outside, which shows that the task's own Close is enough to bring
  // on the hook.
  ASSERT_TRUE(testkit::WaitFor([&] {
    std::lock_guard<std::mutex> g(m);
    return order.size() == 4;
  }, 20s));
  q.CloseAndWait();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "drained"}));
}

TEST(SessionTaskPool, ClearDropsWhatHasNotBegunAndANeverStartedQueueRunsNothing) {
  TaskPool pool;
  {
    SerialQueue q(&pool);
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    std::atomic<int> ran{0};
    q.Start();
    q.Post([&, going] { going.wait(); ++ran; });
    // Adds 100 each, so a single one that escaped Clear would make the total 101 instead of 1.
    for (int i = 0; i < 10; ++i) q.Post([&] { ran += 100; });
    // A size of 10, not 11, means that the first task has been taken off the queue and Clear can
    // no longer drop it.
    ASSERT_TRUE(testkit::WaitFor([&] { return q.Size() == 10; }, 20s));
    q.Clear();
    go.set_value();
    q.CloseAndWait();
    EXPECT_EQ(ran.load(), 1);
  }
  std::atomic<int> ran{0};
  {
    SerialQueue never(&pool);
    never.Post([&] { ++ran; });
    // Drops the posted task and returns at once, because a queue that was not started has no turn
    // to wait for.
    never.CloseAndWait();
    never.Start([&] { ++ran; });  // after the end: nothing starts any more
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(SessionTaskPool, ThreadsBeyondTheKeptOnesEndWhenIdle) {
  TaskPool pool(1, 100ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::unique_ptr<SerialQueue>> queues;
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    queues.push_back(std::make_unique<SerialQueue>(&pool));
    queues.back()->Start();
    queues.back()->Post([&, released] {
      ++started;
      released.wait();
    });
  }
  // All six tasks are blocked at the same time here, so they hold six different threads.
  ASSERT_TRUE(testkit::WaitFor([&] { return started.load() == 6; }, 20s));
  EXPECT_GE(pool.Threads(), 6u);
  release.set_value();
  for (auto& q : queues) q->CloseAndWait();
  // Idle threads end after 100 ms while more than one is left; each leaves under the pool's lock,
  // so the count stops at the one kept.
  EXPECT_TRUE(testkit::WaitFor([&] { return pool.Threads() == 1; }, 20s)) << pool.Threads();
}

}  // namespace
