// A store service application for tests: tree and settings database, a fast
// timer, the trace logger and the instance manager, all in one folder.
#pragma once

#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "kvdinstances/instance.h"
#include "kvdinstances/instance_manager.h"
#include "kvdinstances/kvd_instance.h"
#include "kvdinstances/service_app.h"
#include "kvdtrace/trace_logger.h"
#include "store_fixture.h"

namespace kvdtest {

class App : public QVN::KVD::ServiceApplication {
 public:
  // dir: the store's folder (kvddb and kvdtracedb).
  explicit App(const std::string& dir, int tickMs = 20);
  ~App() override;

  // Database and tree, trace logger, store instance. 0 or the failing result.
  std::uint32_t Start();
  // As the store stops: sessions and store instance, timer, trace logger, database.
  void Stop();

  QVN::KVD::DataBase* GetDataBase() override { return store.db.get(); }
  QVN::KVD::CoreImpl* GetCore() override { return store.core.get(); }
  QVN::CTimerThread* GetTimerThread() override { return store.timer.get(); }
  std::int32_t GetLogLevel() override;
  void WriteTrace(std::int32_t level, const std::string& text) override;
  QVN::KVD::TraceLogger* GetTraceLogger() override { return logger.get(); }
  QVN::KVD::InstanceManager* GetInstanceManager() override { return manager.get(); }
  QVN::KVD::UserSetup* GetUserSetup() override { return userSetup; }
  std::string GetDefaultUserPassword() override { return defaultPassword; }
  std::unique_ptr<QVN::KVD::Instance> CreateAppInstance(const std::string& name) override;
  QVN::statman::StatisticsManager* GetStatisticsManager() override { return statistics; }

  QVN::KVD::KVDInstance* StoreInstance() { return manager->GetStoreInstance(); }
  // Writes what the trace logger holds and answers every stored trace text.
  std::vector<std::string> StoredTraces(const std::string& where = "");
  // Waits until a trace whose "level name text" line contains part has come
  // through the live feed.
  bool WaitTrace(const std::string& part);
  // Every line of the live feed so far, as "level name text".
  std::vector<std::string> FedTraces();
  // Waits until the settings database has written everything queued.
  bool WaitSaved();

  struct Feed : QVN::KVD::TraceEventsListener {
    void OnTraceList(QVN::KVD::TraceList* traces) override;
    std::mutex m;
    std::vector<std::string> lines;
  };

  std::string dir;
  Feed feed;
  Store store;
  std::unique_ptr<QVN::KVD::TraceLogger> logger;
  std::unique_ptr<QVN::KVD::InstanceManager> manager;
  QVN::KVD::UserSetup* userSetup = nullptr;
  // The store's statistics manager, when a test gives one.
  QVN::statman::StatisticsManager* statistics = nullptr;
  std::string defaultPassword = kDefaultUserPassword;
  bool stopped = true;
};

// A plain application session: a queue thread that records its end.
class TestAppInstance : public QVN::KVD::Instance {
 public:
  using Instance::Instance;
  ~TestAppInstance() override { Stop(); }
  void Stop() override {
    if (IsStarted()) CQueueThread::Stop();
  }
  void SetNormalDone() override { normalDone = true; }
  bool normalDone = false;
};

}  // namespace kvdtest
