// The trace records of the application, sent to the store and filtered by its log level.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "msgbus/msgbus.h"
#include "pending_requests.h"
#include "ref.h"

namespace QVN {
namespace MB {

class DataBaseManagerImpl;
class InstanceImpl;
class VariableImpl;

class TraceManagerImpl : public TraceManager, public CRefCounter {
 public:
  MB_REFCOUNTED
  explicit TraceManagerImpl(InstanceImpl* instance);
  ~TraceManagerImpl() override;
  std::uint32_t SendTrace(std::uint32_t level, const char* text) override;
  bool IsEnabled(std::uint32_t level) override;

  void Start(DataBaseManagerImpl* db);
  void Stop();
  PendingRequests& pending() { return pending_; }

 protected:
  void OnFinalRelease() override {}

 private:
  InstanceImpl* instance_;  // holds a reference
  std::shared_mutex level_lock_;
  VariableImpl* level_ = nullptr;  // owned
  PendingRequests pending_;
};

}  // namespace MB
}  // namespace QVN
