// The configuration store's application object: its settings, the parts of the
// store, and their start and stop order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "counters/statman.h"
#include "kvdinstances/instance_manager.h"
#include "kvdinstances/kvd_instance.h"
#include "kvdinstances/service_app.h"
#include "kvdsecurity/security_manager.h"
#include "kvdsessions/management_server.h"
#include "kvdsessions/sessions.h"
#include "kvdsharing/sharing.h"
#include "kvdstore/database.h"
#include "kvdstore/services.h"
#include "kvdtrace/trace_logger.h"
#include "qvn/service.h"
#include "qvn/timer_thread.h"
#include "xferlib/transfer.h"

namespace QVN {
namespace KVD {

class ServiceApp : public QVN::ServiceWorker, public ServiceApplication, public SessionHost {
 public:
  static constexpr const char* kServiceName = "Vexlor KVD";
  static constexpr const char* kDescription = "Vexlor Kavdeno";

  // Reads KVD_LOCAL_ADDRESS and KVD_REMOTE_ADDRESS (and the store's tuning
  // variables, see the README); opens and starts nothing.
  ServiceApp();
  ~ServiceApp() override;

  // ServiceWorker
  bool SetParameter(const std::string& key, const std::string& value) override;
  std::int32_t Start() override;
  void Stop() override;

  // ServiceApplication and SessionHost
  DataBase* GetDataBase() override { return database_.get(); }
  CoreImpl* GetCore() override { return core_.get(); }
  QVN::CTimerThread* GetTimerThread() override { return &timer_; }
  // The store instance's level ("Settings/LogLevel" of "KVD_1.0"); 2 before it runs.
  std::int32_t GetLogLevel() override;
  // Lines of the store's own instance: stderr and the trace database.
  void WriteTrace(std::int32_t level, const std::string& text) override;
  TRANSFERLIB::Factory* GetTransferFactory() override { return factory_; }
  TraceLogger* GetTraceLogger() override { return traceLogger_.get(); }
  const std::string& GetServerName() override { return serverName_; }
  std::uint32_t GetVetoTimeoutMs() override { return vetoTimeoutMs_; }
  bool AcceptsRemoteApplications() override { return localAddressGiven_; }
  // The application port has no log-in: on a loopback address only the allowed local accounts use it.
  bool ChecksApplicationUids() override;
  InstanceManager* GetInstanceManager() override { return instanceManager_.get(); }
  UserSetup* GetUserSetup() override { return security_.get(); }
  std::string GetDefaultUserPassword() override { return defaultPassword_; }
  statman::StatisticsManager* GetStatisticsManager() override { return statistics_; }
  std::shared_ptr<KVDStatistics> GetStoreStatistics() override;
  std::uint8_t Authenticate(const std::string& user, const std::string& password) override {
    return securityStarted_ ? security_->Authenticate(user, password) : 0;
  }

  const std::string& GetLocalAddress() const { return localAddress_; }
  const std::string& GetRemoteAddress() const { return remoteAddress_; }
  AppInstanceManager* GetAppInstanceManager() { return instances_.get(); }
  SecurityManager* GetSecurityManager() { return security_.get(); }
  KVDInstance* GetStoreInstance() { return instanceManager_ ? instanceManager_->GetStoreInstance() : nullptr; }
  // The store's own instance name, under which its diagnostics are recorded.
  std::string GetStoreInstanceName() const { return "KVD_1.0"; }

 private:
  std::string serverName_ = "KVD";
  std::string localAddress_ = "127.0.0.1:2055";
  std::string remoteAddress_ = "0.0.0.0:2056";
  std::string defaultPassword_ = "kqzpt";
  bool localAddressGiven_ = false;
  std::uint32_t vetoTimeoutMs_ = 30000;
  std::uint32_t statisticsTickMs_ = 1000;

  QVN::CTimerThread timer_;
  std::unique_ptr<DataBase> database_;
  std::unique_ptr<TraceLogger> traceLogger_;
  std::unique_ptr<CoreImpl> core_;
  TRANSFERLIB::Factory* factory_ = nullptr;
  std::unique_ptr<InstanceManager> instanceManager_;
  std::unique_ptr<SecurityManager> security_;
  statman::Container* statisticsContainer_ = nullptr;
  statman::InstanceManager* statisticsInstances_ = nullptr;
  statman::StatisticsManager* statistics_ = nullptr;
  std::unique_ptr<AppInstanceManager> instances_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<ManagementServer> management_;
  std::unique_ptr<SharingManager> sharing_;

  bool timerStarted_ = false;
  bool traceStarted_ = false;
  bool databaseOpen_ = false;
  bool sharingStarted_ = false;
  bool securityStarted_ = false;
  std::atomic<bool> storeInstanceRunning_{false};
  std::mutex logLock_;
};

}  // namespace KVD
}  // namespace QVN
