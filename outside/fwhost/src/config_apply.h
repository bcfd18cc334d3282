// fwhost's side of the stored configuration: it holds the firewall's lock while it
// runs, applies the configuration at start and whenever its generation moves (polled),
// and records the state ("updating", then "synced" or "error") beside the generation.
// A configuration it cannot load keeps the last good one.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fwconfig.h"

namespace fwhost {

class ConfigApplier {
 public:
  explicit ConfigApplier(unsigned poll_ms) : poll_ms_(poll_ms ? poll_ms : 1000) {}
  ~ConfigApplier() { Stop(); }
  void Start();
  void Stop();
  // The configuration applied last (empty before the first good one).
  std::shared_ptr<const config::Configuration> Current();
  // What the applied cache rules say of a request URL.
  config::CacheDecision Decide(const std::string& url);

 private:
  void Run();
  void Apply(DWORD generation);

  const unsigned poll_ms_;
  int lock_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
  std::shared_ptr<const config::Configuration> current_ = std::make_shared<config::Configuration>();
};

}  // namespace fwhost
