// Base of every party the store serves: a queue thread with the instance's
// names, its version, its group in the tree and its status variables.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kvdinstances/change_source.h"
#include "kvdstore/entity.h"
#include "qvn/queue_thread.h"

namespace QVN {
class CTimerThread;
namespace KVD {

class CoreImpl;
class ServiceApplication;
class TraceLogger;

// What a registration records of an instance.
struct RegistrationInfo {
  std::string baseName;
  Version version{0, 0, 0, 0};
  std::uint32_t processId = 0;
  std::string modulePath, moduleName, homeDir, workDir;
};

// The entities a registration leaves the instance with.
struct StatusEntities {
  GroupPtr instanceGroup, statusGroup;
  VariablePtr active, crash, logicCrash;
};

// A new identity for a live party of the store: non-zero, and distinct from
// every other one handed out in this process (instances and application sessions).
std::uint32_t NextInstanceId();

// "<base>_<major>.<minor>".
std::string InstanceNameOf(const std::string& baseName, const Version& version);

// Creates or refreshes the instance group below the root with its
// "Application Status" variables (System attribute) and "Settings/LogLevel",
// writing them with the given source. "Crash" and "LogLevel" keep a value they
// have. 0, or the tree's refusal of a group or variable.
std::uint32_t CreateStatusVariables(CoreImpl* tree, void* source, const RegistrationInfo& info,
                                    StatusEntities* out);

class Instance : public QVN::CQueueThread, public ChangeSource {
 public:
  Instance(ServiceApplication* app, const std::string& baseName);
  ~Instance() override;

  // Creates or refreshes the instance group "<base>_<major>.<minor>" with its
  // "Application Status" variables and "Settings/LogLevel". 0 on success.
  virtual std::uint32_t Register(const Version& version, std::uint32_t processId, const std::string& modulePath,
                                 const std::string& moduleName, const std::string& homeDir,
                                 const std::string& workDir);
  // Non-zero and unique among live instances; the store's own instance answers 0.
  virtual std::uint32_t GetId();
  std::uint64_t GetSourceId() const final { return const_cast<Instance*>(this)->GetId(); }
  // Adds a trace under the instance name; the logger's result.
  virtual std::uint32_t WriteTrace(std::int32_t level, const std::string& text);
  // Ends the instance; the sessions stop their thread here.
  virtual void Stop() {}
  // Marks the coming end as a normal one (the sessions record it so).
  virtual void SetNormalDone() {}

  const std::string& GetBaseName() const { return baseName_; }
  const std::string& GetInstanceName() const { return instanceName_; }
  const Version& GetVersion() const { return version_; }
  std::uint32_t GetProcessId() const { return processId_; }
  GroupPtr GetInstanceGroup() const { return instanceGroup_; }
  Instance* GetTraceTarget() const { return traceTarget_; }
  void SetTraceTarget(Instance* target) { traceTarget_ = target; }
  bool IsSharingPeer() const { return sharingPeer_.load(); }
  void SetSharingPeer(bool peer) { sharingPeer_.store(peer); }
  // The source under which the instance changes the tree.
  void* Source() { return static_cast<ChangeSource*>(this); }

 protected:
  void OnMessage(QVN::CMessage* message) override {}
  // Writes "StoppedOn" and "Active" false.
  std::uint32_t OnDone() override;
  std::uint32_t CreateStatusVariables();

  ServiceApplication* app_;
  std::string baseName_;
  std::string instanceName_;
  std::string homeDir_, workDir_, modulePath_, moduleName_;
  Version version_{0, 0, 0, 0};
  std::uint32_t processId_ = 0;
  CoreImpl* tree_;
  GroupPtr instanceGroup_;
  GroupPtr statusGroup_;
  VariablePtr active_, crash_, logicCrash_;
  QVN::CTimerThread* timer_;
  TraceLogger* traceLogger_;
  Instance* traceTarget_ = nullptr;
  std::atomic<bool> sharingPeer_{false};

 private:
  std::uint32_t id_;
};

}  // namespace KVD
}  // namespace QVN
