// What the store's instances, its security manager and its own instance need
// of the store service application that owns them all.
#pragma once

#include <memory>
#include <string>

#include "kvdstore/services.h"

namespace QVN {
namespace statman {
class StatisticsManager;
}
namespace KVD {

class Instance;
class InstanceManager;
class TraceLogger;

// Gives a new user group its variables (the security manager).
class UserSetup {
 public:
  virtual ~UserSetup() = default;
  virtual void CreateConfigVariables(const std::string& userName) = 0;
};

class ServiceApplication : public StoreServices {
 public:
  // The password that "root", every new user and a new sharing host start with.
  static constexpr const char* kDefaultUserPassword = "kqzpt";

  virtual TraceLogger* GetTraceLogger() = 0;
  virtual InstanceManager* GetInstanceManager() = 0;
  // None before the security manager exists.
  virtual UserSetup* GetUserSetup() = 0;
  // A store setting; kDefaultUserPassword unless the settings give another.
  virtual std::string GetDefaultUserPassword() { return kDefaultUserPassword; }
  // The statistics manager "KVD" of the store; none when the store keeps no statistics.
  virtual statman::StatisticsManager* GetStatisticsManager() { return nullptr; }
  // The sessions of the control and the management server; none when this
  // application serves no such sessions.
  virtual std::unique_ptr<Instance> CreateAppInstance(const std::string& clientName) { return nullptr; }
  virtual std::unique_ptr<Instance> CreateManagementInstance(const std::string& name) { return nullptr; }
};

}  // namespace KVD
}  // namespace QVN
