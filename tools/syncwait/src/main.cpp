// syncwait (see syncwait.h). SYNCWAIT_INTERVAL_MS shortens the pause between polls
// for tests.
#include <cstdlib>

#include "syncwait.h"

int main() {
  vxltool::ToolLog log("syncwait.log");
  syncwait::Options o;
  if (const char* v = std::getenv("SYNCWAIT_INTERVAL_MS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (*v && end && *end == '\0' && n <= 1000) o.interval_ms = static_cast<unsigned>(n);
  }
  return syncwait::Run(o, log);
}
