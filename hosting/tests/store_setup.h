// The store program of the hosting tests (and of the COM benchmark): the one
// store fixture of testkit/store.h with a short timer tick, joined by this
// process at once, and the values the installation leaves for the servers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testkit/store.h"

namespace hostingtest {

using testkit::StoreGet;
using testkit::StoreGroups;
using testkit::StoreSet;
using testkit::StoreValue;

// The store's timer tick in these tests: a keep-alive period of 60 s lasts
// 60 ticks, and trace batches are saved every 10 ticks.
inline constexpr int kStoreTickMs = 50;

// The store the servers join: the one store fixture with the short tick,
// joined by this process (and so by the servers it starts) at once.
class StoreProgram : public testkit::Store {
 public:
  explicit StoreProgram(const testkit::TempRoot& root) : testkit::Store(root, Options()) { Join(); }

 private:
  static testkit::StoreOptions Options() {
    testkit::StoreOptions o;
    o.tickMs = kStoreTickMs;
    return o;
  }
};

inline const std::string kQueueApp = "VexlorRequestsQueue_1.0";
inline const std::string kHostApp = "VexlorComponentsHost_1.0";

// The queue's groups as the installation leaves them, with the pool size
// (none when pool_size is negative) and trace level 2 for both servers.
inline bool SeedStore(int pool_size = 2) {
  const std::string app = "/" + kQueueApp;
  std::vector<std::pair<std::string, std::uint32_t>> v = {
      {app + "/Settings/LogLevel", 2},
      {"/" + kHostApp + "/Settings/LogLevel", 2},
      {app + "/Application Statistics/Variables/QueueSize", 0},
      {app + "/Application Statistics/Variables/BusyThreads", 0},
  };
  if (pool_size >= 0) v.push_back({app + "/Application Settings/ThreadPoolSize", static_cast<std::uint32_t>(pool_size)});
  else v.push_back({app + "/Application Settings/Other", 1});
  const std::string rule = app + "/Application Statistics/Rules/CountRulesSet/Peak/";
  for (const char* n : {"Type", "Interval", "Rate", "Window"}) v.push_back({rule + n, std::string(n) == "Type" ? 4u : 1u});
  return StoreSet(v);
}

}  // namespace hostingtest
