// How long the store waits for an application's answer to a keep-alive check.
#include <gtest/gtest.h>

#include "kvdsessions/sessions.h"

namespace {

using namespace std::chrono_literals;
using QVN::KVD::AppInstance;

TEST(KeepAliveAnswerLimit, HalfThePeriodAtMostTenSecondsNoneBelowTwoTicks) {
  const struct {
    std::int32_t period;
    std::chrono::microseconds tick;
    std::int32_t limit;
  } rows[] = {
      {60, 1s, 10},     // the usual period: ten seconds
      {3600, 1s, 10},   // a long period waits no longer
      {20, 1s, 10},     // half of it
      {6, 1s, 3},       // half of a short one
      {3, 1s, 1},       //
      {2, 1s, 1},       //
      {1, 1s, 0},       // the next check comes as soon
      {0, 1s, 0},       //
      {60, 50ms, 30},   // a test's short tick: half the period, below ten seconds of ticks
      {600, 50ms, 200}, // ten seconds of 50 ms ticks
      {60, 0us, 30},    // no tick at all counts as the shortest
  };
  for (const auto& r : rows)
    EXPECT_EQ(r.limit, AppInstance::AnswerLimitTicks(r.period, r.tick)) << r.period << " ticks of " << r.tick.count() << " us";
}

}  // namespace
