// Period and trigger texts from any input: no crash, no read past the fields;
// only a too large seconds count fails.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/lexical_cast.hpp>

#include "adminconsole/policy/triggertext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  TriggerFields t;
  std::int32_t kind;
  std::memcpy(&kind, data, 4);
  t.kind = kind % 12;
  std::memcpy(&t.days_interval, data + 4, 2);
  std::memcpy(&t.weeks_interval, data + 6, 2);
  std::memcpy(&t.days_of_week, data + 8, 2);
  std::memcpy(&t.days_of_month, data + 10, 4);
  std::memcpy(&t.months_of_year, data + 14, 2);
  std::memcpy(&t.weeks_of_month, data + 16, 2);
  t.run_on_last_day_of_month = data[18] & 1;
  t.run_on_last_week_of_month = data[18] & 2;
  std::uint8_t present = data[19];
  std::u16string rest;
  for (std::size_t i = 20; i + 1 < size; i += 2) rest += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  // Three texts split at the first two NULs.
  std::u16string parts[3];
  int p = 0;
  for (char16_t c : rest) {
    if (c == 0 && p < 2) ++p;
    else parts[p] += c;
  }
  if (present & 1) t.start_boundary = parts[0];
  if (present & 2) t.repetition_interval = parts[1];
  if (present & 4) t.repetition_duration = parts[2];
  try {
    std::string line = TriggerToText(t);
    (void)line;
    (void)PeriodToText(parts[1]);
  } catch (const boost::bad_lexical_cast&) {
  }
  return 0;
}
