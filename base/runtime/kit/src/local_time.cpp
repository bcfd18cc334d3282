/*
 * Turns a UTC second count into local text by adding the current offset and then formatting the
 * sum as if it were UTC.
 */
#include "qvn/local_time.h"

#include <cstdio>
#include <ctime>

namespace QVN {

std::string LocalTimeText(uint64_t seconds) {
  // The offset now: local broken-down time read back as if it were UTC.
  std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  std::tm as_utc = local;
  as_utc.tm_isdst = 0;
  long long offset = static_cast<long long>(timegm(&as_utc)) - static_cast<long long>(timegm(&utc));
  // Division truncates toward zero: an offset of 19800 seconds (+5:30) gives 5 hours, and -12600
  // gives -3.
  long long hours = offset / 3600;
  std::time_t t = static_cast<std::time_t>(static_cast<long long>(seconds) + hours * 3600);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace QVN
