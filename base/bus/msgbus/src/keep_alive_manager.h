// The keep-alive subscription and the verdict of the application's handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "msgbus/msgbus.h"
#include "pending_requests.h"
#include "ref.h"

namespace QVN {
namespace MB {

class InstanceImpl;

class KeepAliveManagerImpl : public KeepAliveManager, public CRefCounter {
 public:
  MB_REFCOUNTED
  explicit KeepAliveManagerImpl(InstanceImpl* instance);
  ~KeepAliveManagerImpl() override;
  std::uint32_t AddHandler(KeepAliveHandler* handler) override;
  std::uint32_t RemoveHandler(KeepAliveHandler* handler) override;
  std::uint32_t SetInterval(std::uint32_t seconds) override;

  bool Verdict();
  void Resubscribe();
  PendingRequests& pending() { return pending_; }
  bool subscribed() const { return subscribed_; }
  std::uint32_t interval() const { return interval_; }

 protected:
  void OnFinalRelease() override {}

 private:
  std::uint32_t Subscribe(std::uint32_t seconds);
  std::uint32_t Unsubscribe();
  InstanceImpl* instance_;  // holds a reference
  std::mutex handlers_m_;
  std::set<KeepAliveHandler*> handlers_;
  std::atomic<std::uint32_t> interval_{60};
  std::atomic<bool> subscribed_{false};
  PendingRequests pending_;
};

}  // namespace MB
}  // namespace QVN
