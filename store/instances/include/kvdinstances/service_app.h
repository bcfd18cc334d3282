// What the store's instances, its security manager and its own instance need
// of the store service application that owns them all.
#pragma once

#include <cstdint>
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

// A positive number the store is tuned with from the environment (a time-out,
// a tick, a limit); the fallback when the variable is unset, not a number or 0.
std::uint32_t SettingFromEnvironment(const char* name, std::uint32_t fallback);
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
