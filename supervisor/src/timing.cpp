/*
 * Fills the two time units from the environment, with the struct's defaults as fallbacks, and
 * turns tick counts into sleeps.
 */
#include "timing.h"
#include "win/env_number.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace QVN {
namespace SSM {

namespace {

std::uint32_t FromEnv(const char* name, std::uint32_t fallback) {
  return static_cast<std::uint32_t>(vxl::EnvNumber(name, fallback, 1, 3600000));
}

}  // namespace

Timing Timing::FromEnvironment() {
  Timing t;
  t.tick_ms = FromEnv("VXL_SSM_TICK_MS", t.tick_ms);
  t.poll_ms = FromEnv("VXL_SSM_POLL_MS", t.poll_ms);
  return t;
}

void Timing::SleepTicks(std::uint32_t ticks) const {
  // Widened before multiplying: 5000000 ticks of 1000 ms exceed 32 bits.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::uint64_t>(ticks) * tick_ms));
}

}  // namespace SSM
}  // namespace QVN
