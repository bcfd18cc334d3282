// The end-to-end cases of the filters with the scanning service as the bottleneck: one
// scan at a time. With no room to wait a client that finds the scan busy gets its
// protocol's try-again-later answer, never a silent close or a cut object; with room to
// wait every client waits for its turn and gets its object whole.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "service_world.h"

namespace scansvctest {

// One scan at a time while it lives; the scans' turns back to their defaults at its end.
class OneScanAtATime {
 public:
  explicit OneScanAtATime(ServiceWorld& world) : world_(world) {
    world_.store_.SetUInt32(kSettings + "ScanWorkers", 1);
  }
  ~OneScanAtATime() {
    world_.store_.SetUInt32(kSettings + "ScanWorkers", 0);
    world_.store_.SetUInt32(kSettings + "ScanQueueLength", 1000);
  }
  OneScanAtATime(const OneScanAtATime&) = delete;
  OneScanAtATime& operator=(const OneScanAtATime&) = delete;

  // `four` runs four clients at once and counts those whose object came whole and those
  // that got the busy answer (anything else fails the test). With no room to wait, rounds
  // of four until one meets the scan busy; then, with room for eight, all four come
  // whole. `what` names the objects, `traces` what a failure shows besides.
  void ExpectBusyThenServed(const std::function<void(int*, int*)>& four, const std::string& what,
                            const std::function<std::string()>& traces = {}) {
    int whole = 0, busy = 0;
    SetQueueLength(0);
    // Four at once nearly always meet the one scan busy; a few rounds make sure.
    for (int i = 0; i < 5 && busy == 0; ++i) {
      four(&whole, &busy);
      EXPECT_GE(whole, 1);
    }
    EXPECT_GE(busy, 1) << "no " << what << " met the scan busy" << (traces ? traces() : std::string());
    SetQueueLength(8);
    four(&whole, &busy);
    EXPECT_EQ(whole, 4);
    EXPECT_EQ(busy, 0);
  }

 private:
  void SetQueueLength(unsigned length) {
    world_.store_.SetUInt32(kSettings + "ScanQueueLength", length);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the service reads it once a second
  }

  ServiceWorld& world_;
};

}  // namespace scansvctest
