/*
 * Stamps a line with UTC time and writes it to stderr, flushing so that it shows at once.
 */
#include "log.h"

#include <cstdio>
#include <ctime>

namespace fwhost {

void Log(const std::string& line) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s fwhost: %s\n", stamp, line.c_str());
  std::fflush(stderr);
}

}  // namespace fwhost
