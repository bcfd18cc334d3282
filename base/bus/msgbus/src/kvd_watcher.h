// The store watcher: tells its handlers when the store goes away and when it is back.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "msgbus/msgbus.h"
#include "ref.h"

namespace QVN {
namespace MB {

class KVDWatcherImpl : public KVDWatcher, public CRefCounter {
 public:
  MB_REFCOUNTED
  std::uint32_t AddHandler(KVDWatcherHandler* handler) override;
  std::uint32_t RemoveHandler(KVDWatcherHandler* handler) override;
  void NotifyDown();
  void NotifyAlive();

 protected:
  void OnFinalRelease() override {}

 private:
  std::mutex m_;
  std::set<KVDWatcherHandler*> handlers_;
};

}  // namespace MB
}  // namespace QVN
