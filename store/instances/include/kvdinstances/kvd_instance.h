// The store's own instance "KVD" 1.0: its status group "KVD_1.0", its log
// level, its trace writer, the crash flag of the store's runs, and the queue
// thread on which new users get their variables.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kvdinstances/instance.h"
#include "kvdinstances/statistics.h"

namespace QVN {
namespace KVD {

class KVDInstance : public Instance, public Events {
 public:
  static constexpr std::int32_t kCreateUserMessageId = 55643;
  class OnCreateUserMessage : public QVN::CMessage {
   public:
    explicit OnCreateUserMessage(std::string name) : CMessage(kCreateUserMessageId, 2), userName(std::move(name)) {}
    std::string userName;
  };

  explicit KVDInstance(ServiceApplication* app);
  ~KVDInstance() override;

  // Registers the store, marks the other applications inactive, follows the
  // log level, records the previous run's end and starts the queue thread.
  virtual std::uint32_t Init();
  std::uint32_t GetId() override { return 0; }
  // Always 0; lines above the log level are dropped.
  std::uint32_t WriteTrace(std::int32_t level, const std::string& text) override;
  void Stop() override;

  std::int32_t GetLogLevel();
  std::uint32_t PostCreateUser(const std::string& userName);
  // The store's traffic statistics ("Application Statistics/Connections/MB/"),
  // from Init to Stop; none without a statistics manager.
  std::shared_ptr<KVDStatistics> GetStatistics();

  // Events: the "LogLevel" listener.
  std::uint32_t OnChanging(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                           std::uint8_t shared) override {
    return 0;
  }
  void OnChange(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                std::uint8_t shared) override;

  // The executable's path and the working directory with forward slashes; the
  // directory ends in "/".
  static void GetModulePaths(std::string& modulePath, std::string& moduleName, std::string& homeDir,
                             std::string& workDir);
  static std::int32_t LevelOf(std::uint32_t setting);

 protected:
  void OnMessage(QVN::CMessage* message) override;
  std::uint32_t OnDone() override;

 private:
  std::uint32_t ownProcessId_;
  Version ownVersion_{1, 0, 0, 0};
  std::int32_t logLevel_ = 2;
  std::shared_mutex logLevelLock_;
  VariablePtr crashed_;
  VariablePtr logLevelVar_;
  std::mutex statisticsLock_;
  std::shared_ptr<KVDStatistics> statistics_;
};

}  // namespace KVD
}  // namespace QVN
