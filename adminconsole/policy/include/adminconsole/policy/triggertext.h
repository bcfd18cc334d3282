// One line of English text for the schedule of a scheduled task's trigger, such as
// "At 02:00 every day, starting 05/03/2012". Pure functions of plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct TriggerFields {
  std::int32_t kind = 0;                         // 1 time, 2 daily, 3 weekly, 4 monthly, 5 monthly on weekdays,
                                                 // 6 idle, 8 boot, 9 log-on; others have no text of their own
  std::optional<std::u16string> start_boundary;  // year-month-dayThh:mm:ss...
  std::int16_t days_interval = 0;
  std::int16_t weeks_interval = 0;
  std::uint16_t days_of_week = 0;    // bit 0 Sunday .. bit 6 Saturday
  std::uint32_t days_of_month = 0;   // bit 0 day 1 .. bit 30 day 31
  bool run_on_last_day_of_month = false;
  std::uint16_t months_of_year = 0;  // bit 0 January .. bit 11 December
  std::uint16_t weeks_of_month = 0;  // bit 0 first .. bit 3 fourth, bit 4 last
  bool run_on_last_week_of_month = false;
  std::optional<std::u16string> repetition_interval;  // PT1H, P1D, ...
  std::optional<std::u16string> repetition_duration;
};

// Each piece starts with a blank (" 1 hour 30 minutes"). Throws
// boost::bad_lexical_cast for a seconds count beyond a signed 32-bit integer.
std::string PeriodToText(const std::u16string& period);

std::string MaskToList(std::uint32_t mask, int count, const std::function<std::string(int)>& name);
std::string WeeksOfMonthList(std::uint32_t mask);
std::string DaysOfMonthList(std::uint32_t mask);
std::string MonthsList(std::uint32_t mask);
std::string DaysOfWeekList(std::uint32_t mask);

std::string WeekOfMonthName(int position);
std::string DayOfMonthName(int position);
std::string MonthName(int position);
std::string WeekdayName(int position);

// Throws only what PeriodToText throws.
std::string TriggerToText(const TriggerFields& trigger);
