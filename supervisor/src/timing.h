// The two time units of the start/stop manager, read from the environment once at
// start: the timer tick (VXL_SSM_TICK_MS, 1000) by which every wait of the manager
// is counted (Timeout, the second chance, the store's restart pause, the pauses of
// the connection tries), and the service manager's poll (VXL_SSM_POLL_MS, 1000) of
// the service starts and stops. Tests shorten both; the counts stay.
#pragma once

#include <cstdint>

namespace QVN {
namespace SSM {

struct Timing {
  std::uint32_t tick_ms = 1000;
  std::uint32_t poll_ms = 1000;

  static Timing FromEnvironment();
  // Sleeps the calling thread for the given number of ticks.
  void SleepTicks(std::uint32_t ticks) const;
};

}  // namespace SSM
}  // namespace QVN
