// Numbers from the environment: only a whole decimal number within the range counts.
#include "win/env_number.h"

#include <cstdlib>

#include <gtest/gtest.h>

// The fallback 7 lies within the range -3 to 100, and both ends count as inside. A leading space
// or plus sign is refused, and a number too large for the type gives the fallback instead of being
// cut to 100.
TEST(EnvNumber, OnlyAWholeNumberInRangeReplacesTheFallback) {
  const struct {
    const char* value;  // nullptr: unset
    long long expected;
  } cases[] = {
      {nullptr, 7}, {"", 7},      {"12", 12},   {"0", 0},    {"-3", -3},  {"100", 100}, {"101", 7},
      {"-4", 7},    {" 12", 7},   {"+12", 7},   {"12 ", 7},  {"12ms", 7}, {"1e3", 7},   {"0x10", 7},
      {"-", 7},     {"--1", 7},   {"99999999999999999999", 7},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("VXL_TEST_ENV_NUMBER", c.value, 1);
    else
      ::unsetenv("VXL_TEST_ENV_NUMBER");
    EXPECT_EQ(vxl::EnvNumber("VXL_TEST_ENV_NUMBER", 7, -3, 100), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VXL_TEST_ENV_NUMBER");
}
