// Push/pop throughput and wake-up latency of the kit's queue thread with 1, 4
// and 8 producers, each against a plain mutex-and-condition-variable queue
// (same capacity, same one allocation per message), the two run alternately.
// Prints kit/baseline ratios (above 1: the kit is slower).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qvn/kit.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump back and is shared by all threads, so a stamp taken in a producer
// can be subtracted from the time read in the consumer.
long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// --- the baseline ------------------------------------------------------------
struct PlainMessage {
  // The id -1 is reserved: Run() takes it as the order to stop and does not hand it to the
  // handler.
  int id;
  long long stamp;
};

class PlainQueueThread {
 public:
  explicit PlainQueueThread(std::function<void(PlainMessage*)> handler, size_t capacity = 1024)
      : handler_(std::move(handler)), capacity_(capacity), thread_([this] { Run(); }) {}
  // The stop message goes through the same queue as the rest, so whatever was pushed before it is
  // handled first. If the queue is full, this push waits for room like any other.
  ~PlainQueueThread() {
    Push(new PlainMessage{-1, 0});
    thread_.join();
  }
  // Takes ownership of m: Run() deletes it after the handler returns, so a caller must not touch
  // it after the push. Blocks while capacity_ messages are waiting.
  void Push(PlainMessage* m) {
    std::unique_lock<std::mutex> l(m_);
    not_full_.wait(l, [this] { return q_.size() < capacity_; });
    q_.push_back(m);
    not_empty_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      PlainMessage* m;
      {
        std::unique_lock<std::mutex> l(m_);
        not_empty_.wait(l, [this] { return !q_.empty(); });
        m = q_.front();
        q_.pop_front();
        not_full_.notify_one();
      }
      if (m->id == -1) {
        delete m;
        return;
      }
      // Called after the lock is released, so producers can go on pushing while a message is being
      // handled.
      handler_(m);
      delete m;
    }
  }
  std::function<void(PlainMessage*)> handler_;
  size_t capacity_;
  std::mutex m_;
  // Producers and the consumer wait on separate conditions. With a shared one, notify_one could
  // wake a waiter of the wrong kind and leave the one that can proceed asleep.
  std::condition_variable not_empty_, not_full_;
  std::deque<PlainMessage*> q_;
  // Must stay the last member: members are built in the order of declaration, and Run() uses the
  // mutex, the conditions and the deque as soon as the thread starts.
  std::thread thread_;
};

// --- the kit -----------------------------------------------------------------
class StampedMessage : public QVN::CMessage {
 public:
  explicit StampedMessage(long long s) : CMessage(1, 2), stamp(s) {}
  long long stamp;
};

class KitQueueThread : public QVN::CQueueThread {
 public:
  explicit KitQueueThread(std::function<void(StampedMessage*)> handler) : handler_(std::move(handler)) {
    // Started in the body, when handler_ is already set, since OnMessage calls it.
    Start();
  }
  // Stopped here and not left to the base destructor: by then handler_ and this class's OnMessage
  // would be gone.
  ~KitQueueThread() override { Stop(); }

 protected:
  // The cast is unchecked, so only a StampedMessage may be pushed into this queue.
  void OnMessage(QVN::CMessage* m) override { handler_(static_cast<StampedMessage*>(m)); }

 private:
  std::function<void(StampedMessage*)> handler_;
};

// Runs producers that each push `each` messages; returns seconds until all were handled.
template <typename MakeQueue, typename PushOne>
double Throughput(int producers, int each, MakeQueue make, PushOne push) {
  std::atomic<long long> handled{0};
  const long long total = static_cast<long long>(producers) * each;
  std::mutex done_m;
  std::condition_variable done_c;
  auto on_handled = [&] {
    // fetch_add returns the count before the addition, so exactly one call sees the total: with
    // 200000 messages, the one that gets 199999.
    if (handled.fetch_add(1) + 1 == total) {
      // Without the lock the notification could fall between the waiter's check of the count and
      // its going to sleep, and be lost.
      std::lock_guard<std::mutex> l(done_m);
      done_c.notify_all();
    }
  };
  // Declared after the counter, mutex and condition that its handler refers to, so it is destroyed
  // before them.
  auto queue = make(on_handled);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) push(*queue);
    });
  {
    std::unique_lock<std::mutex> l(done_m);
    done_c.wait(l, [&] { return handled.load() == total; });
  }
  // Read before the joins, so the figure ends with the last handled message. Starting the
  // producers is included, building the queue is not.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : threads) t.join();
  return secs;
}

// Producers push one stamped message at a time into an idle consumer; returns
// the mean push-to-dispatch latency in microseconds.
template <typename MakeQueue, typename PushStamped>
double WakeLatency(int producers, int each, MakeQueue make, PushStamped push) {
  std::atomic<long long> sum{0}, count{0};
  auto queue = make([&](long long stamp) {
    // The sum is updated before the count, so once the wait below sees the full count, the sum
    // holds every latency.
    sum += NowNs() - stamp;
    ++count;
  });
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) {
        // Each producer gets its own pause, 200 us for the first and 459 us for the eighth, so
        // that they do not push in step.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 37 * p));
        // The stamp is taken before push allocates the message, so the allocation counts towards
        // the latency in both queues.
        push(*queue, NowNs());
      }
    });
  for (auto& t : threads) t.join();
  while (count.load() < static_cast<long long>(producers) * each) std::this_thread::yield();
  return static_cast<double>(sum.load()) / count.load() / 1000.0;
}

// Runs the two cases alternately, `runs` times each, so that both see the same
// state of the machine; returns the best of each.
template <typename F, typename G>
std::pair<double, double> BestOfInterleaved(int runs, F f, G g) {
  // Larger than any real result, so the first run replaces it.
  double best_f = 1e300, best_g = 1e300;
  for (int i = 0; i < runs; ++i) {
    best_f = std::min(best_f, f());
    best_g = std::min(best_g, g());
  }
  return {best_f, best_g};
}

}  // namespace

int main() {
  std::printf("%-34s %12s %12s %8s\n", "case", "kit", "baseline", "ratio");
  for (int producers : {1, 4, 8}) {
    // Producers that outrun the consumer fill the queue: both then hold the
    // producers until the consumer takes a message.
    const int each = 200000 / producers;
    auto [kit, base] = BestOfInterleaved(
        5,
        [&] {
      return Throughput(
          producers, each,
          [](std::function<void()> h) {
            return std::make_unique<KitQueueThread>([h](StampedMessage*) { h(); });
          },
          [](KitQueueThread& q) { q.Push(new StampedMessage(0)); });
        },
        [&] {
      return Throughput(
          producers, each,
          [](std::function<void()> h) {
            return std::make_unique<PlainQueueThread>([h](PlainMessage*) { h(); });
          },
          [](PlainQueueThread& q) { q.Push(new PlainMessage{1, 0}); });
        });
    double n = static_cast<double>(producers) * each;
    // kit and base are seconds, so their ratio is above 1 when the kit is slower. For example,
    // 200000 messages in 0.02 s print as 10 Mmsg/s.
    std::printf("throughput, %d producer(s) [Mmsg/s] %12.3f %12.3f %8.2f\n", producers,
                n / kit / 1e6, n / base / 1e6, kit / base);
  }
  for (int producers : {1, 4, 8}) {
    // The total stays at 2000 messages: 2000, 500 or 250 per producer.
    const int each = 2000 / producers;
    auto [kit, base] = BestOfInterleaved(
        3,
        [&] {
      return WakeLatency(
          producers, each,
          [](std::function<void(long long)> h) {
            return std::make_unique<KitQueueThread>([h](StampedMessage* m) { h(m->stamp); });
          },
          [](KitQueueThread& q, long long s) { q.Push(new StampedMessage(s)); });
        },
        [&] {
      return WakeLatency(
          producers, each,
          [](std::function<void(long long)> h) {
            return std::make_unique<PlainQueueThread>([h](PlainMessage* m) { h(m->stamp); });
          },
          [](PlainQueueThread& q, long long s) { q.Push(new PlainMessage{1, s}); });
        });
    std::printf("wake-up latency, %d producer(s) [us] %11.2f %12.2f %8.2f\n", producers, kit,
                base, kit / base);
  }
  return 0;
}
