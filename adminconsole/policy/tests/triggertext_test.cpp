/*
 * Fixes the exact English text built from a task trigger's fields. The tests go from the parts to
 * the whole: periods, then bit masks turned into lists of names, then complete lines that combine
 * both with the start boundary. Spaces count in the expected strings, because the parts are joined
 * without trimming.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "adminconsole/policy/triggertext.h"

namespace {

// Lines that show the start read 02:00 and 05/03/2012; a case that needs another start overwrites
// it.
TriggerFields At(int kind) {
  TriggerFields t;
  t.kind = kind;
  t.start_boundary = u"2012-05-03T02:00:00";
  return t;
}

}  // namespace

// Each part of a period brings its own leading space, and M means minutes even without the T.
// Seconds are split separately and their remainder is dropped: 3661 is 1 hour, 1 minute and a lost
// second, while "P1DT86400S" gives "1 day" twice because the parts are not added up.
TEST(TriggerText, Periods) {
  struct Case { std::u16string in; const char* out; } cases[] = {
      {u"PT5M", " 5 minutes"}, {u"PT1M", " 1 minute"}, {u"P1DT12H", " 1 day 12 hours"},
      {u"PT1H30M", " 1 hour 30 minutes"}, {u"PT01H", " 01 hours"}, {u"PT90S", " 1 minute"},
      {u"PT3661S", " 1 hour 1 minute"}, {u"P1DT86400S", " 1 day 1 day"}, {u"PT30S", ""},
      {u"P1M", " 1 minute"}, {u"P1Y", ""}, {u"P2W", ""}, {u"", ""}, {u"PT1.5H", " 5 hours"},
      {u"pt2h", " 2 hours"}, {u"PT2147483647S", " 24855 days 3 hours 14 minutes"}, {u"PT7", ""},
      {u"P\u00e91D", " 1 day"},
  };
  for (const auto& c : cases) EXPECT_EQ(PeriodToText(c.in), c.out) << std::string(c.in.begin(), c.in.end());
  // One above 2147483647, the largest value a signed 32-bit number holds, throws instead of
  // wrapping.
  EXPECT_THROW(PeriodToText(u"PT2147483648S"), boost::bad_lexical_cast);
  EXPECT_THROW(PeriodToText(u"PT99999999999999999999S"), boost::bad_lexical_cast);
}

TEST(TriggerText, Lists) {
  EXPECT_EQ(DaysOfWeekList(127), "Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday");
  EXPECT_EQ(DaysOfWeekList(0), "");
  EXPECT_EQ(DaysOfWeekList(0xff80), "");  // bits past the seventh are ignored
  EXPECT_EQ(MonthsList(0x801), "January, December");
  EXPECT_EQ(DaysOfMonthList(0x40000001), "1, 31");
  EXPECT_EQ(WeeksOfMonthList(0x1f), "First, Second, Third, Fourth, Last");
  EXPECT_EQ(WeekOfMonthName(6), "");
  // Bits 0 and 31 are set, so the walk must reach the top bit of the mask; the day name is the bit
  // number plus one.
  EXPECT_EQ(MaskToList(0x80000001u, 32, DayOfMonthName), "1, 32");
}

TEST(TriggerText, Lines) {
  TriggerFields k2 = At(2);
  k2.days_interval = 3;
  TriggerFields k2one = At(2);
  k2one.days_interval = 1;
  TriggerFields k3 = At(3);
  // 0x22 sets bits 1 and 5. Sunday is bit 0, so these are Monday and Friday.
  k3.days_of_week = 0x22;
  k3.weeks_interval = 1;
  TriggerFields k3none = At(3);
  k3none.weeks_interval = 2;
  TriggerFields k4 = At(4);
  // Bits 0 and 14 stand for days 1 and 15; the separate flag adds "last" after them.
  k4.days_of_month = 1 | (1 << 14);
  k4.run_on_last_day_of_month = true;
  k4.months_of_year = 1 | (1 << 6);
  TriggerFields k4last = At(4);
  k4last.run_on_last_day_of_month = true;
  k4last.months_of_year = 1 << 1;
  TriggerFields k5 = At(5);
  k5.weeks_of_month = 1;
  k5.run_on_last_week_of_month = true;
  k5.days_of_week = 1;
  k5.months_of_year = 1 << 2;
  TriggerFields k5last = k5;
  // Bit 4 already means "Last", and the flag copied from k5 is still set, yet the word must appear
  // once.
  k5last.weeks_of_month = 16;
  TriggerFields k5zero = k5;
  k5zero.weeks_of_month = 0;
  k5zero.run_on_last_week_of_month = false;
  TriggerFields k8 = At(8);
  k8.repetition_interval = u"PT1H";
  k8.repetition_duration = u"P1D";
  TriggerFields k9 = At(9);
  k9.repetition_interval = u"PT1H";
  TriggerFields k6 = At(6);
  k6.repetition_duration = u"P1D";  // no interval: no repetition text
  TriggerFields k0 = At(0);
  // The interval is not empty, so the repetition text appears, but a year yields no words: "every"
  // is followed directly by "indefinitely".
  k0.repetition_interval = u"P1Y";
  TriggerFields k1short = At(1);
  k1short.start_boundary = u"2012-05";
  TriggerFields k2none = At(2);
  k2none.start_boundary.reset();
  k2none.days_interval = 1;

  // The temporaries from At() bound to the reference member live as long as the array, because
  // braces initialise the aggregate directly.
  struct Case { const TriggerFields& t; const char* line; } cases[] = {
      {At(1), "At 02:00 on 05/03/2012"},
      {k2, "At 02:00 every 3 days, starting 05/03/2012"},
      {k2one, "At 02:00 every day, starting 05/03/2012"},
      {k3, "At 02:00 every Monday, Friday every week, starting 05/03/2012"},
      {k3none, "At 02:00 every  every 2 weeks, starting 05/03/2012"},
      {k4, "At 02:00 on day 1, 15, last of January, July, starting 05/03/2012"},
      {k4last, "At 02:00 on day last of February, starting 05/03/2012"},
      {k5, "Runs on the First, Last Sunday, each March, starting 05/03/2012"},
      {k5last, "Runs on the Last Sunday, each March, starting 05/03/2012"},
      {k5zero, "Runs on the  Sunday, each March, starting 05/03/2012"},
      {k8, "At system startup - After triggered, repeat every 1 hour for a duration of 1 day."},
      {k9, "At log on of any user - After triggered, repeat every 1 hour indefinitely."},
      {k6, "When computer is idle"},
      {k0, "See task scheduler - After triggered, repeat every indefinitely."},
      {At(7), "See task scheduler"},
      {At(11), "See task scheduler"},
      {At(-3), "See task scheduler"},
      {k1short, "At  on "},
      {k2none, "At  every day, starting "},
  };
  for (const auto& c : cases) EXPECT_EQ(TriggerToText(c.t), c.line) << c.t.kind;

  TriggerFields over = At(8);
  over.repetition_interval = u"PT9999999999S";
  EXPECT_THROW(TriggerToText(over), boost::bad_lexical_cast);
}
