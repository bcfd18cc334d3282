#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qvn/kit.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-way gate that threads wait on until it opens.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    c_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m_);
    c_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable c_;
  bool open_ = false;
};

// A message that counts its final release.
class CountedMessage : public QVN::CMessage {
 public:
  CountedMessage(int id, int prio, std::atomic<int>* freed) : CMessage(id, prio), freed_(freed) {}

 protected:
  void OnFinalRelease() override { ++*freed_; }

 private:
  std::atomic<int>* freed_;
};

TEST(QvnPriorityQueue, StrictPriorityFifoWithinLevel) {
  std::atomic<int> freed{0};
  QVN::CPriorityQueue q(16, false);
  const int order[][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 2}, {5, 1}, {6, 3}, {7, 0}, {8, 9}};
  for (auto& o : order) ASSERT_EQ(q.Push(new CountedMessage(o[0], o[1], &freed)), 0u);
  EXPECT_EQ(q.Count(), 8u);
  std::vector<int> got;
  for (int i = 0; i < 8; ++i) {
    QVN::CMessage* m = q.Pop();
    ASSERT_NE(m, nullptr);
    got.push_back(m->GetId());
    m->Release();
  }
  // Out-of-range priorities land on the nearest level (0 -> 1, 9 -> 3).
  EXPECT_EQ(got, (std::vector<int>{3, 6, 8, 2, 4, 1, 5, 7}));
  EXPECT_EQ(freed.load(), 8);
}

TEST(QvnPriorityQueue, FullNonBlockingRefusesAndDestroyReleases) {
  std::atomic<int> freed{0};
  {
    QVN::CPriorityQueue q(2, false);
    EXPECT_EQ(q.Push(new CountedMessage(1, 2, &freed)), 0u);
    EXPECT_EQ(q.Push(new CountedMessage(2, 1, &freed)), 0u);
    auto* refused = new CountedMessage(3, 3, &freed);
    EXPECT_EQ(q.Push(refused), 1u);
    EXPECT_EQ(freed.load(), 0);
    refused->Release();  // still the caller's
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(q.Push(nullptr), 1u);
  }
  EXPECT_EQ(freed.load(), 3);
}

TEST(QvnPriorityQueue, EmptyPopWaitsUntilPushed) {
  QVN::CPriorityQueue q(4, true);
  std::atomic<int> freed{0};
  std::thread producer([&] {
    std::this_thread::sleep_for(30ms);
    q.Push(new CountedMessage(42, 2, &freed));
  });
  QVN::CMessage* m = nullptr;
  auto deadline = Clock::now() + 10s;
  while (!m && Clock::now() < deadline) m = q.Pop();
  producer.join();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetId(), 42);
  m->Release();
}

// A producer held by a full queue gets in as soon as a message is taken, not
// at its next try: here the tries are a minute apart.
TEST(QvnPriorityQueue, FullPushTakenWhenAMessageIsTaken) {
  std::atomic<int> freed{0};
  QVN::CPriorityQueue q(2, true, std::chrono::minutes(1));
  ASSERT_EQ(q.Push(new CountedMessage(1, 2, &freed)), 0u);
  ASSERT_EQ(q.Push(new CountedMessage(2, 2, &freed)), 0u);
  constexpr int kProducers = 3;
  std::atomic<int> pushed{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      q.Push(new CountedMessage(10 + p, 2, &freed));
      ++pushed;
    });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pushed.load(), 0);  // held while full
  for (int taken = 1; taken <= kProducers; ++taken) {
    QVN::CMessage* m = q.Pop();
    ASSERT_NE(m, nullptr);
    m->Release();
    // Each message taken lets exactly one waiting producer in.
    ASSERT_TRUE(testkit::WaitFor([&] { return pushed.load() == taken; }, 10s, 1ms));
    EXPECT_EQ(q.Count(), 2u);
  }
  for (auto& t : producers) t.join();
  while (q.Count() > 0) q.Pop()->Release();
  EXPECT_EQ(freed.load(), 2 + kProducers);
}

TEST(QvnEvent, SetBeforeWaitReturnsAtOnceThenClears) {
  QVN::CEvent e;
  e.Set();
  e.Wait();  // returns at once
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    e.Wait();
    woke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke.load());  // the flag was cleared by the first Wait
  e.Set();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(QvnEvent, OneSetWakesEveryWaiterAndTheLastResets) {
  QVN::CEvent e;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
    e.Wait();
    ++woke;
  });
  std::this_thread::sleep_for(30ms);
  e.Set();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke.load(), 3);
  std::atomic<bool> again{false};
  std::thread late([&] {
    e.Wait();
    again = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(again.load());
  e.Set();
  late.join();
}

TEST(QvnRefCounter, CountsAndFinalReleaseOnAnyThread) {
  std::atomic<int> freed{0};
  auto* m = new CountedMessage(1, 2, &freed);
  EXPECT_EQ(m->AddRef(), 2u);
  EXPECT_EQ(m->AddRef(), 3u);
  EXPECT_EQ(m->Release(), 2u);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) ts.emplace_back([m] { m->Release(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(freed.load(), 1);
}

// A queue thread that records what it dispatches.
class Recorder : public QVN::CQueueThread {
 public:
  std::mutex m;
  std::vector<int> ids;
  std::vector<std::string> events;
  Gate* hold_first = nullptr;  // the first message waits on it
  Gate* hold_done = nullptr;
  std::atomic<bool> done_finished{false};
  std::atomic<int> seen{0};
  std::function<void(QVN::CMessage*)> extra;

  ~Recorder() override { Stop(); }

 protected:
  void OnInit() override {
    std::lock_guard<std::mutex> l(m);
    events.push_back("init");
  }
  void OnMessage(QVN::CMessage* msg) override {
    if (seen.fetch_add(1) == 0 && hold_first) hold_first->Wait();
    if (extra) extra(msg);
    std::lock_guard<std::mutex> l(m);
    ids.push_back(msg->GetId());
    events.push_back("msg");
  }
  std::uint32_t OnDone() override {
    if (hold_done) hold_done->Wait();
    {
      std::lock_guard<std::mutex> l(m);
      events.push_back("done");
    }
    done_finished = true;
    return 7;
  }
};

TEST(QvnQueueThread, InitMessagesDoneInOrderAndStopJoins) {
  std::atomic<int> freed{0};
  Recorder t;
  t.Start();
  t.Start();  // a second start changes nothing
  for (int i = 1; i <= 5; ++i) t.Push(new CountedMessage(i, 2, &freed));
  t.Push(new CountedMessage(QVN::CQueueThread::kInitMessageId, 2, &freed));
  t.Push(new CountedMessage(QVN::CQueueThread::kDoneMessageId, 2, &freed));
  t.Stop();
  EXPECT_TRUE(t.done_finished.load());
  EXPECT_EQ(t.ids, (std::vector<int>{1, 2, 3, 4, 5, 99993345, 99993346}));
  ASSERT_FALSE(t.events.empty());
  EXPECT_EQ(t.events.front(), "init");
  EXPECT_EQ(t.events.back(), "done");
  EXPECT_EQ(freed.load(), 7);
}

TEST(QvnQueueThread, StopIsTakenAfterHigherAndEarlierMessagesOnly) {
  std::atomic<int> freed{0};
  Gate gate;
  {
    Recorder t;
    t.hold_first = &gate;
    t.Start();
    t.Push(new CountedMessage(100, 2, &freed));  // occupies the consumer
    ASSERT_TRUE(testkit::WaitFor([&] { return t.seen.load() == 1; }));
    t.Push(new CountedMessage(11, 1, &freed));  // lower level: never dispatched
    t.Push(new CountedMessage(21, 2, &freed));
    t.Push(new CountedMessage(31, 3, &freed));
    t.Push(new CountedMessage(22, 2, &freed));
    t.Push(new CountedMessage(32, 3, &freed));
    t.Push(new CountedMessage(33, 3, &freed));
    std::thread stopper([&] { t.Stop(); });
    ASSERT_TRUE(testkit::WaitFor([&] { return t.GetQueue().Count() == 7; }));
    t.Push(new CountedMessage(23, 2, &freed));  // same level, after the stop
    gate.Open();
    stopper.join();
    EXPECT_EQ(t.ids, (std::vector<int>{100, 31, 32, 33, 21, 22}));
    EXPECT_EQ(freed.load(), 6);
  }
  EXPECT_EQ(freed.load(), 8);  // the two left in the queue go with it
}

TEST(QvnQueueThread, HighStopOvertakesQueuedMessages) {
  std::atomic<int> freed{0};
  Gate gate;
  Recorder t;
  t.hold_first = &gate;
  t.Start();
  t.Push(new CountedMessage(100, 2, &freed));
  ASSERT_TRUE(testkit::WaitFor([&] { return t.seen.load() == 1; }));
  for (int i = 0; i < 10; ++i) t.Push(new CountedMessage(i, 2, &freed));
  std::thread stopper([&] { t.Stop(false, true); });
  ASSERT_TRUE(testkit::WaitFor([&] { return t.GetQueue().Count() == 11; }));
  gate.Open();
  stopper.join();
  EXPECT_EQ(t.ids, (std::vector<int>{100}));
  EXPECT_EQ(t.events.back(), "done");
}

TEST(QvnQueueThread, NoJoinStopLeavesTheJoinToTheCaller) {
  Gate done_gate;
  Recorder t;
  t.hold_done = &done_gate;
  t.Start();
  t.Stop(true);  // returns with OnDone still held
  EXPECT_FALSE(t.done_finished.load());
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    t.Join();
    joined = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(joined.load());
  done_gate.Open();
  joiner.join();
  EXPECT_TRUE(t.done_finished.load());
}

TEST(QvnQueueThread, AnyMessageWithTheStopIdEndsTheLoop) {
  std::atomic<int> freed{0};
  Recorder t;
  t.Start();
  t.Push(new CountedMessage(1, 2, &freed));
  t.Push(new CountedMessage(QVN::CQueueThread::kStopMessageId, 2, &freed));
  t.Join();
  EXPECT_TRUE(t.done_finished.load());
  EXPECT_EQ(t.ids, (std::vector<int>{1}));
  EXPECT_EQ(freed.load(), 2);
}

TEST(QvnQueueThread, ManyProducersEachKeepTheirOrder) {
  std::atomic<int> freed{0};
  Recorder t;
  t.Start();
  const int producers = 8, each = 500;
  std::vector<std::thread> ts;
  for (int p = 0; p < producers; ++p)
    ts.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) t.Push(new CountedMessage(p * 100000 + i, 2, &freed));
    });
  for (auto& th : ts) th.join();
  t.Stop();
  ASSERT_EQ(t.ids.size(), static_cast<size_t>(producers * each));
  std::vector<int> next(producers, 0);
  for (int id : t.ids) {
    int p = id / 100000, i = id % 100000;
    EXPECT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
  }
  EXPECT_EQ(freed.load(), producers * each);
}

TEST(QvnQueueThread, FullQueueHoldsProducersButNotTheConsumer) {
  std::atomic<int> freed{0};
  Gate gate;
  Recorder t;
  t.hold_first = &gate;
  std::atomic<bool> self_posted{false};
  std::atomic<std::uint32_t> count_after_self{0};
  t.extra = [&](QVN::CMessage* m) {
    if (m->GetId() == 0) {
      // On the queue thread: a full queue takes these at once.
      for (int i = 0; i < 5; ++i) t.Push(new CountedMessage(7000 + i, 2, &freed));
      count_after_self = t.GetQueue().Count();
      self_posted = true;
    }
  };
  t.Start();
  t.Push(new CountedMessage(0, 2, &freed));  // taken by the consumer, which then waits
  ASSERT_TRUE(testkit::WaitFor([&] { return t.seen.load() == 1; }));
  for (std::uint32_t i = 0; i < QVN::CQueueThread::kQueueCapacity; ++i)
    ASSERT_EQ(t.Push(new CountedMessage(1, 2, &freed)), 0u);
  EXPECT_EQ(t.GetQueue().Count(), 1024u);

  std::atomic<bool> pushed{false};
  Clock::time_point pushed_at;
  std::thread producer([&] {
    t.Push(new CountedMessage(2, 2, &freed));
    pushed_at = Clock::now();
    pushed = true;
  });
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(pushed.load());  // held while full
  auto opened = Clock::now();
  gate.Open();
  ASSERT_TRUE(testkit::WaitFor([&] { return pushed.load(); }, 10s, 1ms));
  producer.join();
  // Taken once the consumer makes room.
  EXPECT_LT(pushed_at - opened, 3s);
  EXPECT_TRUE(self_posted.load());
  EXPECT_GT(count_after_self.load(), 1024u);
  t.Stop();
  EXPECT_EQ(freed.load(), 1 + 1024 + 1 + 5);
}

// Destroying a running queue thread without Stop must neither crash nor
// leave a thread behind that uses the freed object. (The test first waits for
// one message so that the thread's start is ordered before the destruction.)
class Idle : public QVN::CQueueThread {
 public:
  std::atomic<int> seen{0};
  std::atomic<long> tid{0};  // the kernel's id of the queue's thread, once it took a message

 protected:
  void OnMessage(QVN::CMessage*) override {
    tid = ::syscall(SYS_gettid);
    ++seen;
  }
};

void StartAndSettle(Idle* t) {
  t->Start();
  t->Push(new QVN::CMessage(1, 2));
  ASSERT_TRUE(testkit::WaitFor([&] { return t->seen.load() == 1; }, 10s, 1ms));
}

// The threads of this process as the kernel lists them.
size_t ThreadsOfThisProcess() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

TEST(QvnQueueThread, DestroyedWhileRunningStopsAndJoins) {
  ASSERT_GT(ThreadsOfThisProcess(), 0u);
  // The queue's own thread, by its kernel id: a sanitizer's helper thread that starts
  // meanwhile does not count.
  auto listed = [](long tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; };
  for (int i = 0; i < 20; ++i) {
    auto* t = new Idle();
    StartAndSettle(t);
    const long tid = t->tid.load();
    ASSERT_GT(tid, 0) << "round " << i;
    EXPECT_TRUE(listed(tid)) << "round " << i;
    delete t;
    // The destructor has joined the thread: the kernel lets its entry go as
    // soon as the thread has ended, and no later message reaches the freed object.
    EXPECT_TRUE(testkit::WaitFor([&] { return !listed(tid); }, 10s, 1ms)) << "round " << i;
  }
}

TEST(QvnQueueThread, DestroyedAfterItsLoopEndedWithAFullQueue) {
  std::atomic<int> freed{0};
  auto* t = new Idle();
  StartAndSettle(t);
  t->Push(new CountedMessage(QVN::CQueueThread::kStopMessageId, 2, &freed));
  t->Join();  // the loop has ended; nobody takes messages any more
  for (std::uint32_t i = 0; i < QVN::CQueueThread::kQueueCapacity; ++i)
    t->Push(new CountedMessage(5, 2, &freed));
  delete t;  // must not wait for room in the full queue
  EXPECT_EQ(freed.load(), 1 + 1024);
}

class PlainThread : public QVN::CThread {
 public:
  std::atomic<bool> ran{false};
  ~PlainThread() override { Join(); }

 protected:
  std::uint32_t Run() override {
    std::this_thread::sleep_for(20ms);
    ran = true;
    return 0;
  }
};

TEST(QvnThread, StartReturnsWithTheThreadRunningAndStartsOnce) {
  PlainThread t;
  EXPECT_FALSE(t.IsStarted());
  t.Start();
  EXPECT_TRUE(t.IsStarted());
  t.Start();
  t.Join();
  EXPECT_TRUE(t.ran.load());
  t.Join();  // a second join is harmless
}

// Timer listener recording its calls.
class Ticks : public QVN::TimerEventsListener {
 public:
  std::mutex m;
  std::vector<std::pair<std::uint32_t, Clock::time_point>> calls;
  std::function<void(std::uint32_t)> action;
  std::int32_t OnTimer(std::uint32_t id) override {
    {
      std::lock_guard<std::mutex> l(m);
      calls.emplace_back(id, Clock::now());
    }
    if (action) action(id);
    return 0;
  }
  int CountOf(std::uint32_t id) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (auto& c : calls) n += c.first == id;
    return n;
  }
  size_t Total() {
    std::lock_guard<std::mutex> l(m);
    return calls.size();
  }
};

constexpr auto kTick = std::chrono::milliseconds(40);

TEST(QvnTimerThread, IdsFromOneOneShotAndRepeating) {
  Ticks l;
  QVN::CTimerThread timer(kTick);
  timer.RemoveListener(12345);  // never issued: no effect
  std::uint32_t once = timer.AddListener(&l, 3, false);
  std::uint32_t every = timer.AddListener(&l, 1, true);
  EXPECT_EQ(once, 1u);
  EXPECT_EQ(every, 2u);
  auto added = Clock::now();
  timer.Start();
  ASSERT_TRUE(testkit::WaitFor([&] { return l.CountOf(every) >= 8; }));
  EXPECT_EQ(l.CountOf(once), 1);
  {
    std::lock_guard<std::mutex> g(l.m);
    for (auto& c : l.calls) {
      if (c.first == once) {
        EXPECT_GE(c.second - added, 3 * kTick - 5ms);
      }
    }
  }
  timer.RemoveListener(every);
  EXPECT_EQ(timer.AddListener(&l, 1, false), 3u);
  EXPECT_EQ(timer.Stop(), 1);
  EXPECT_EQ(timer.Stop(), 0);
  int after = l.CountOf(every);
  std::this_thread::sleep_for(3 * kTick);
  EXPECT_EQ(l.CountOf(every), after);
}

TEST(QvnTimerThread, SlowTickIsFollowedAtOnceByTheNext) {
  const auto tick = 500ms;
  Ticks l;
  QVN::CTimerThread timer(tick);
  std::atomic<int> n{0};
  Clock::time_point slow_end;
  l.action = [&](std::uint32_t) {
    if (n.fetch_add(1) == 1) {
      std::this_thread::sleep_for(tick * 3 / 2);
      slow_end = Clock::now();
    }
  };
  timer.AddListener(&l, 1, true);
  timer.Start();
  ASSERT_TRUE(testkit::WaitFor([&] { return l.Total() >= 4; }));
  timer.Stop();
  std::lock_guard<std::mutex> g(l.m);
  // Call 2 overran; call 3 starts without a sleep, call 4 a tick later.
  EXPECT_LT(l.calls[2].second - slow_end, tick / 2);
  EXPECT_GE(l.calls[3].second - l.calls[2].second, tick - 20ms);
}

TEST(QvnTimerThread, CallbacksMayAddAndRemoveListeners) {
  Ticks l;
  QVN::CTimerThread timer(std::chrono::milliseconds(5));
  std::vector<std::uint32_t> added;
  std::atomic<int> rounds{0};
  std::uint32_t driver = 0;
  l.action = [&](std::uint32_t id) {
    if (id != driver) return;
    // Enough new entries to make the table grow while it is being walked.
    for (int i = 0; i < 64; ++i) added.push_back(timer.AddListener(&l, 1 + i % 3, i % 2 == 0));
    for (size_t i = 0; i + 1 < added.size(); i += 3) timer.RemoveListener(added[i]);
    if (++rounds == 5) timer.RemoveListener(id);
  };
  driver = timer.AddListener(&l, 1, true);
  timer.Start();
  ASSERT_TRUE(testkit::WaitFor([&] { return rounds.load() >= 5; }));
  // The driver is gone after round 5, so `added` no longer changes.
  const std::uint32_t last = added.back();
  ASSERT_TRUE(testkit::WaitFor([&] { return l.CountOf(last) >= 1; }));
  timer.Stop();
  EXPECT_EQ(rounds.load(), 5);
  EXPECT_EQ(l.CountOf(driver), 5);
  // An entry added by the last round and not removed has fired.
  EXPECT_GE(l.CountOf(added.back()), 1);
  // A removed entry never fires.
  EXPECT_EQ(l.CountOf(added[0]), 0);
}

TEST(QvnTimerThread, DestroyedWhileRunningJoins) {
  Ticks l;
  auto* timer = new QVN::CTimerThread(std::chrono::milliseconds(5));
  timer->AddListener(&l, 1, true);
  timer->Start();
  ASSERT_TRUE(testkit::WaitFor([&] { return l.Total() >= 2; }));
  delete timer;
  size_t n = l.Total();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(l.Total(), n);
}

}  // namespace
