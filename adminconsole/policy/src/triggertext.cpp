/*
 * Turns the fields of a scheduled task's trigger into an English sentence. TriggerToText cuts the
 * start boundary into numbers, picks the wording by trigger kind, and appends the repetition,
 * whose periods PeriodToText spells out. Bit masks for weeks, days and months all go through
 * MaskToList, which asks a naming function for each set position. The helpers share no state.
 */
#include "adminconsole/policy/triggertext.h"

#include <vector>

#include <boost/lexical_cast.hpp>

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

void AppendUnit(std::string& out, const std::string& number, const char* word) {
  out += ' ';
  out += number;
  out += word;
  if (number != "1") out += 's';
}

// The start boundary cut at every character that is no decimal digit.
std::vector<std::string> StartFields(const std::optional<std::u16string>& start) {
  // "2030-05-06T07:08:00" gives 2030, 05, 06, 07, 08 and 00. No boundary gives no fields, while an
  // empty one gives a single empty field.
  std::vector<std::string> fields;
  if (!start) return fields;
  fields.emplace_back();
  for (char16_t c : *start) {
    if (IsDigit(c))
      fields.back() += static_cast<char>(c);
    else
      fields.emplace_back();
  }
  return fields;
}

}  // namespace

// "PT1H30M" gives " 1 hour 30 minutes": P and T are passed over because no digits precede them.
// Each unit brings its own leading space, so callers add none.
std::string PeriodToText(const std::u16string& period) {
  std::string out;
  std::size_t i = 0;
  while (i < period.size()) {
    if (!IsDigit(period[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < period.size() && IsDigit(period[j])) ++j;
    // Digits without a letter right after them are dropped, and scanning resumes behind them.
    if (j == period.size() || !IsLetter(period[j])) {
      i = j;
      continue;
    }
    std::string number(period.begin() + i, period.begin() + j);
    char letter = static_cast<char>(period[j]);
    i = j + 1;
    switch (letter) {
      case 'D': case 'd': AppendUnit(out, number, " day"); break;
      case 'H': case 'h': AppendUnit(out, number, " hour"); break;
      case 'M': case 'm': AppendUnit(out, number, " minute"); break;
      case 'S': case 's': {
        // Seconds are split into larger units: 5400 holds no day, one hour with 1800 left, then 30
        // minutes. A number beyond 32 bits makes lexical_cast throw.
        std::int32_t n = boost::lexical_cast<std::int32_t>(number);
        static const struct { std::int32_t seconds; const char* word; } units[] = {
            {86400, " day"}, {3600, " hour"}, {60, " minute"}};
        for (const auto& u : units) {
          std::int32_t q = n / u.seconds;
          if (q != 0) {
            AppendUnit(out, std::to_string(q), u.word);
            n -= q * u.seconds;
          }
        }
        break;
      }
      default: break;
    }
  }
  return out;
}

std::string MaskToList(std::uint32_t mask, int count, const std::function<std::string(int)>& name) {
  std::string out;
  // Positions count from 1 and stop at 32, since shifting a 32-bit value by 32 or more is
  // undefined.
  for (int position = 1; position <= count && position <= 32; ++position) {
    // Position 1 is the lowest bit. A weekday mask of 34 has bits 1 and 5 set, so positions 2 and
    // 6 give "Monday, Friday".
    if (!(mask & (std::uint32_t{1} << (position - 1)))) continue;
    if (!out.empty()) out += ", ";
    out += name(position);
  }
  return out;
}

std::string WeekOfMonthName(int position) {
  static const char* const names[] = {"First", "Second", "Third", "Fourth", "Last"};
  return position >= 1 && position <= 5 ? names[position - 1] : "";
}

std::string DayOfMonthName(int position) { return std::to_string(position); }

std::string MonthName(int position) {
  static const char* const names[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
  return position >= 1 && position <= 12 ? names[position - 1] : "";
}

std::string WeekdayName(int position) {
  static const char* const names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  return position >= 1 && position <= 7 ? names[position - 1] : "";
}

std::string WeeksOfMonthList(std::uint32_t mask) { return MaskToList(mask, 5, WeekOfMonthName); }
std::string DaysOfMonthList(std::uint32_t mask) { return MaskToList(mask, 31, DayOfMonthName); }
std::string MonthsList(std::uint32_t mask) { return MaskToList(mask, 12, MonthName); }
std::string DaysOfWeekList(std::uint32_t mask) { return MaskToList(mask, 7, WeekdayName); }

std::string TriggerToText(const TriggerFields& t) {
  std::string repeat, length;
  if (t.repetition_interval) {
    // No space follows "every", because PeriodToText starts with one. An interval without a
    // duration reads as "indefinitely".
    repeat = " - After triggered, repeat every" + PeriodToText(*t.repetition_interval);
    length = t.repetition_duration ? " for a duration of" + PeriodToText(*t.repetition_duration)
                                   : std::string(" indefinitely");
    length += '.';
  }

  // Under five fields there is no time and no date to show.
  std::vector<std::string> f = StartFields(t.start_boundary);
  std::string time, date;
  if (f.size() >= 5) {
    // The boundary runs year, month, day, hour, minute, so the date is shown as month/day/year:
    // "05/06/2030" at "07:08".
    time = f[3] + ":" + f[4];
    date = f[1] + "/" + f[2] + "/" + f[0];
  }

  std::string when, period, start;
  switch (t.kind) {
    case 1:
      when = "At " + time;
      period = " on " + date;
      break;
    case 2:
      when = "At " + time;
      period = t.days_interval == 1 ? std::string(" every day")
                                    : " every " + std::to_string(t.days_interval) + " days";
      start = ", starting " + date;
      break;
    case 3:
      when = "At " + time;
      period = " every " + DaysOfWeekList(t.days_of_week) +
               (t.weeks_interval == 1 ? std::string(" every week")
                                      : " every " + std::to_string(t.weeks_interval) + " weeks");
      start = ", starting " + date;
      break;
    case 4:
      when = "At " + time;
      period = " on day " + DaysOfMonthList(t.days_of_month);
      // The comma is needed only if numbered days come before it: "on day 1, last", but "on day
      // last".
      if (t.run_on_last_day_of_month) period += t.days_of_month == 0 ? "last" : ", last";
      period += " of " + MonthsList(t.months_of_year);
      start = ", starting " + date;
      break;
    case 5:
      when = "Runs on the " + WeeksOfMonthList(t.weeks_of_month);
      // Bit 16 already makes the list end in "Last", so the flag adds the word only below 16. Mask
      // 1 with the flag gives "First, Last".
      if (t.weeks_of_month < 16 && t.run_on_last_week_of_month) when += t.weeks_of_month == 0 ? "Last" : ", Last";
      when += " " + DaysOfWeekList(t.days_of_week);
      period = ", each " + MonthsList(t.months_of_year);
      start = ", starting " + date;
      break;
    case 6: when = "When computer is idle"; break;
    case 8: when = "At system startup"; break;
    case 9: when = "At log on of any user"; break;
    // A kind without a case of its own gets this general text, with period and start left empty.
    default: when = "See task scheduler"; break;
  }
  // Each piece carries its own leading space or comma, so empty ones leave no gap: "At 07:08 every
  // day, starting 05/06/2030".
  return when + period + start + repeat + length;
}
