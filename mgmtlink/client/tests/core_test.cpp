// The event that ends a connection attempt, and the state codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core.h"

namespace {

TEST(CEvent, SetBeforeWaitLetsOneWaitPass) {
  CNX9::CEvent e;
  e.Set();
  e.Wait();  // passes at once, and resets the event as the last waiter
  EXPECT_FALSE(e.WaitFor(50));
}

TEST(CEvent, OneSetWakesEveryWaiterAndTheLastResets) {
  CNX9::CEvent e;
  std::atomic<int> passed{0};
  std::thread a([&] {
    e.Wait();
    ++passed;
  });
  std::thread b([&] {
    e.Wait();
    ++passed;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0, passed.load());
  e.Set();
  a.join();
  b.join();
  EXPECT_EQ(2, passed.load());
  EXPECT_FALSE(e.WaitFor(50));
  e.Set();
  e.Reset();
  EXPECT_FALSE(e.WaitFor(20));
}

TEST(StateToCode, Table) {
  const int codes[][2] = {{0, 5}, {1, 1}, {2, 6}, {3, 7}, {4, 1}, {-1, 1}};
  for (const auto& c : codes) EXPECT_EQ(c[1], CNX9::StateToCode(c[0])) << c[0];
}

}  // namespace
