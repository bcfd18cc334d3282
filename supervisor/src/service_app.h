// The service program around the start/stop manager: the worker the service shell
// starts and stops, and its connection to the store with the service's settings.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "exception.h"
#include "msgbus/msgbus.h"
#include "qvn/service.h"
#include "qvn/timer_thread.h"
#include "timing.h"

namespace QVN {
namespace SSM {

class ServiceApp;
class StartStopManager;

// Names of the service.
extern const char kServiceName[];         // "Vexlor SSM", also the bus application code
extern const char kServiceDescription[];  // "Vexlor StartStop Manager."
extern const char kServiceDependency[];   // "Vexlor KVD"

// The bus connection and the service's "Settings" ("KeepAlivePeriod", "RestartKVDPause").
class Settings {
 public:
  static constexpr std::uint32_t kDefaultKeepAlivePeriod = 60;
  static constexpr std::uint32_t kDefaultRestartKVDPause = 5;

  explicit Settings(ServiceApp* owner) : owner_(owner) {}
  ~Settings() { Disconnect(); }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Joins the store and applies the keep-alive period; false at the first failing
  // step (what was fetched stays held until the next Connect or Disconnect).
  bool Connect();
  void Disconnect();
  // The settings' values (defaults 5 and 60 when missing or unreadable, logged; a
  // keep-alive period outside 15-3600 is logged and 60 used).
  std::uint32_t GetPauseBeforeRestartKVD();
  std::uint32_t GetKeepAlivePeriod();

  // The values read at the last Connect.
  std::uint32_t RestartKVDPause() const { return restart_pause_; }
  std::uint32_t KeepAlivePeriod() const { return keep_alive_period_; }

  // Borrowed; valid while connected.
  MB::Group* GetRootGroup() const { return root_; }
  MB::KVDWatcher* GetWatcher() const { return watcher_; }
  MB::KeepAliveManager* GetKeepAliveManager() const { return keep_alive_; }
  // The trace manager with one reference for the caller, or null.
  MB::TraceManager* AcquireTraceManager();

 private:
  ServiceApp* owner_;
  MB::Container* container_ = nullptr;
  MB::Instance* instance_ = nullptr;
  MB::DataBaseManager* database_ = nullptr;
  MB::Group* root_ = nullptr;
  MB::Group* own_ = nullptr;
  MB::Group* settings_ = nullptr;
  MB::Variable* keep_alive_period_var_ = nullptr;
  MB::Variable* restart_pause_var_ = nullptr;
  MB::TraceManager* trace_ = nullptr;
  MB::KVDWatcher* watcher_ = nullptr;
  MB::KeepAliveManager* keep_alive_ = nullptr;
  std::mutex trace_mutex_;  // guards trace_ against the readers on other threads
  std::uint32_t restart_pause_ = kDefaultRestartKVDPause;
  std::uint32_t keep_alive_period_ = kDefaultKeepAlivePeriod;
};

class ServiceApp : public QVN::ServiceWorker {
 public:
  // Connection tries at start, one tick apart.
  static constexpr int kConnectTries = 22;

  ServiceApp();
  ~ServiceApp() override;

  bool SetParameter(const std::string& key, const std::string& value) override { return true; }
  // Joins the store and starts the manager: 0, or -1 (0xFFFFFFFF) when the store
  // cannot be joined.
  std::int32_t Start() override;
  // Stops the manager, leaves the store and ends the timer thread; the applications
  // are left as they are.
  void Stop() override;
  bool WaitForStopEvent(DWORD, DWORD, DWORD) override { return true; }

  // Writes the exception as one trace record at its level; never throws.
  void LogException(const Exception& e);
  // One trace record at the level, when that level is enabled; never throws.
  void Trace(int level, const std::string& text);

  CTimerThread& GetTimerThread() { return timer_; }
  Settings& GetSettings() { return *settings_; }
  StartStopManager& GetManager() { return *manager_; }
  const Timing& GetTiming() const { return timing_; }

 private:
  Timing timing_;
  CTimerThread timer_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<StartStopManager> manager_;
};

}  // namespace SSM
}  // namespace QVN
