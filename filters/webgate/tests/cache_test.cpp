// The verdict cache on its own timer thread, whose tick is shortened here (VXL_WEBGATE_TICK_MS):
// when the periodic reset comes, and lookups and stores from many threads while it empties
// the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "state_cache.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTickMs = 50;

double Ticks(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count() / kTickMs;
}

class CacheTimer : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VXL_WEBGATE_TICK_MS", std::to_string(kTickMs).c_str(), 1); }
};

// Period 60: an entry stored right after the start is gone 60 ticks after the start; one
// stored 50 ticks after the start is gone 10 ticks later, with the same reset.
TEST_F(CacheTimer, SixtyTickPeriodCountsFromTheStart) {
  utils::CStateCache cache;
  cache.StartReset(60);
  const Clock::time_point start = Clock::now();
  cache.set_state("http://a/first", "127.0.0.1", Clear);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(50 * kTickMs));
  // A stored entry read back before the reset tells the reset had not come yet.
  ASSERT_EQ(cache.get_state("http://a/first", "127.0.0.1"), Clear) << "emptied before 50 ticks";
  const Clock::time_point second = Clock::now();
  cache.set_state("http://a/second", "127.0.0.1", Infected);
  Clock::time_point firstGone{}, secondGone{};
  while (Clock::now() - start < std::chrono::milliseconds(130 * kTickMs) &&
         (firstGone == Clock::time_point{} || secondGone == Clock::time_point{})) {
    const Clock::time_point now = Clock::now();
    if (firstGone == Clock::time_point{} && cache.get_state("http://a/first", "127.0.0.1") == Unchecked)
      firstGone = now;
    if (secondGone == Clock::time_point{} && cache.get_state("http://a/second", "127.0.0.1") == Unchecked)
      secondGone = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(firstGone, Clock::time_point{}) << "never emptied";
  ASSERT_NE(secondGone, Clock::time_point{}) << "the later entry was never dropped";
  // The timer never runs ahead; a loaded machine may make it late.
  EXPECT_GE(Ticks(firstGone - start), 59.0);
  EXPECT_LE(Ticks(firstGone - start), 90.0);
  // The later entry went with the same reset, about 10 ticks after it was stored, long before
  // a period of its own.
  EXPECT_GE(Ticks(secondGone - start), 59.0);
  EXPECT_LE(Ticks(secondGone - second), 40.0);
  EXPECT_LE(Ticks(secondGone - firstGone), 2.0);
  cache.free();
}

// Period 0: the count runs past zero at the first tick and never comes round again; after
// free no reset comes, and the entries still work.
TEST_F(CacheTimer, PeriodZeroNeverEmptiesAndFreeStopsTheReset) {
  utils::CStateCache never;
  never.StartReset(0);
  never.set_state("u", "c", Clear);
  std::this_thread::sleep_for(std::chrono::milliseconds(6 * kTickMs));
  EXPECT_EQ(never.get_state("u", "c"), Clear);
  never.free();

  utils::CStateCache each;
  each.StartReset(1);
  each.set_state("u", "c", Clear);
  EXPECT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      if (each.get_state("u", "c") == Unchecked) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }());
  each.free();
  each.set_state("u", "c", Infected);
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kTickMs));
  EXPECT_EQ(each.get_state("u", "c"), Infected);
}

// Handlers' lookups and stores from many threads, a small cap that empties the cache when
// full, the timer emptying it every tick, and changes of the scanning settings emptying it
// from the bus's thread.
TEST(CacheThreads, LookupsAndStoresWhileTheTimerEmptiesIt) {
  ::setenv("VXL_WEBGATE_TICK_MS", "2", 1);
  utils::CStateCache cache;
  cache.SetMaxEntries(40);
  cache.StartReset(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const std::string url = "http://h/" + std::to_string(i % 25), client = "127.0.0." + std::to_string(t % 3);
        const std::int32_t want = (i % 2) ? Clear : Infected;
        if (t % 2)
          cache.set_state(url, client, want);
        else
          (void)cache.get_state(url, client);
        if (i % 64 == 0) (void)cache.Size();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      cache.Invalidate();
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  for (auto& th : threads) th.join();
  cache.free();
  EXPECT_LE(cache.Size(), 40u);
  // Stores after free stay (once the last change's quiet ticks are over).
  EXPECT_TRUE([&] {
    for (int i = 0; i < 400; ++i) {
      cache.set_state("after", "c", Clear);
      if (cache.get_state("after", "c") == Clear) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }());
}

// A change of the settings the verdicts were given under: the cache is emptied at once,
// and for the quiet ticks after it neither answers nor keeps; then it keeps again.
TEST_F(CacheTimer, InvalidateEmptiesAndStaysQuietForItsTicks) {
  utils::CStateCache cache;
  cache.StartReset(0);
  cache.set_state("http://a/x", "127.0.0.1", Filtered);
  cache.set_state("http://a/y", "127.0.0.1", Trusted);
  const Clock::time_point start = Clock::now();
  cache.Invalidate();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.get_state("http://a/x", "127.0.0.1"), Unchecked);
  cache.set_state("http://a/x", "127.0.0.1", Infected);
  EXPECT_EQ(cache.Size(), 0u);
  Clock::time_point kept{};
  while (Clock::now() - start < std::chrono::milliseconds(60 * kTickMs)) {
    cache.set_state("http://a/x", "127.0.0.1", Infected);
    if (cache.get_state("http://a/x", "127.0.0.1") == Infected) {
      kept = Clock::now();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(kept, Clock::time_point{}) << "never kept again";
  EXPECT_GE(Ticks(kept - start), utils::CStateCache::kQuietTicks - 0.5);
  cache.free();
}

}  // namespace
