/*
 * Checks that a typed time becomes seconds since midnight, and that a text that cannot be read
 * opens its side of the window: 0 for the begin, 86399 for the end.
 */
#include <gtest/gtest.h>

#include "adminconsole/monitoring/windowtime.h"

using namespace ADMIN_WC;

TEST(IncidentsWindowTime, ReadTextsAndUnreadableBounds) {
  const std::uint32_t kEnd = 86399;
  // 12:34:56 is 12 * 3600 + 34 * 60 + 56 = 45296.
  struct Case { const char* text; std::uint32_t begin, end; } cases[] = {
      {"00:00:00", 0, 0}, {"23:59:59", kEnd, kEnd}, {"12:34:56", 45296, 45296},
      {"7:05", 25500, 25500}, {"7:5", 25500, 25500}, {"7:5:9", 25509, 25509},
      {" 09:30 ", 34200, 34200}, {"12:00:00", 43200, 43200},
      {"", 0, kEnd}, {"24:00", 0, kEnd}, {"12:60", 0, kEnd}, {"12:00:60", 0, kEnd},
      {"123:00", 0, kEnd}, {"12", 0, kEnd}, {"12:", 0, kEnd}, {"12:00:", 0, kEnd},
      {"12:00:00:00", 0, kEnd}, {"ab:cd", 0, kEnd}, {"-1:00", 0, kEnd}, {"12:00x", 0, kEnd},
      {"1 2:00", 0, kEnd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowTimeOfDay(c.text, WindowBound::Begin), c.begin) << c.text;
    EXPECT_EQ(WindowTimeOfDay(c.text, WindowBound::End), c.end) << c.text;
  }
}
