#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/settings_reload.h"
#include "testkit/testkit.h"

namespace {

// A burst of changes gives one reload, on the reload's own thread; after Stop
// an armed reload never runs, and a new Start takes changes again.
TEST(SettingsReload, OneReloadForABurstAndNoneAfterStop) {
  std::atomic<int> reloads{0};
  std::atomic<bool> other_thread{false};
  const auto caller = std::this_thread::get_id();
  CSettingsReload reload([&] {
    other_thread = std::this_thread::get_id() != caller;
    ++reloads;
  });
  EXPECT_EQ(0u, reload.Schedule());  // not started: nothing is armed
  reload.Start();
  EXPECT_NE(0u, reload.Schedule());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0u, reload.Schedule());
  ASSERT_TRUE(testkit::WaitFor([&] { return reloads.load() == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(other_thread.load());
  // The next burst arms it again (once the fired timer has been let go).
  EXPECT_TRUE(testkit::WaitFor([&] { return reload.Schedule() != 0; }));
  reload.Stop();
  EXPECT_EQ(0u, reload.Schedule());
  reload.Start();
  EXPECT_NE(0u, reload.Schedule());
  ASSERT_TRUE(testkit::WaitFor([&] { return reloads.load() == 2; }, std::chrono::seconds(30)));
  reload.Stop();
  EXPECT_EQ(2, reloads.load());
}

// A change heard once a reload has begun (here: at its very first step, before it reads
// anything) is not covered by it: it arms a reload of its own, which follows, so that the
// last change of a burst is always read.
TEST(SettingsReload, AChangeHeardWhileAReloadRunsGivesAnotherReload) {
  std::atomic<int> reloads{0};
  std::atomic<std::uint32_t> armedInside{0};
  CSettingsReload* self = nullptr;
  CSettingsReload reload([&] {
    if (++reloads == 1) armedInside = self->Schedule();
  });
  self = &reload;
  reload.Start();
  ASSERT_NE(0u, reload.Schedule());
  ASSERT_TRUE(testkit::WaitFor([&] { return reloads.load() == 2; }, std::chrono::seconds(30)));
  EXPECT_NE(0u, armedInside.load());
  reload.Stop();
}

TEST(SettingsReload, PeriodicTaskRunsOnItsThread) {
  std::atomic<int> ticks{0};
  CSettingsReload reload([] {}, [&] { ++ticks; });
  reload.Start();
  reload.StartPeriodic(1);  // at least 3 seconds
  ASSERT_TRUE(testkit::WaitFor([&] { return ticks.load() >= 2; }, std::chrono::seconds(40)));
  reload.Stop();
  const int seen = ticks.load();
  EXPECT_EQ(0u, reload.Schedule());
  EXPECT_EQ(seen, ticks.load());
}

}  // namespace
