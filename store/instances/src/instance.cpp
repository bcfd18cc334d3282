#include "kvdinstances/instance.h"

#include <chrono>
#include <mutex>

#include "kvdinstances/service_app.h"
#include "kvdstore/core_impl.h"
#include "kvdtrace/trace_logger.h"

namespace QVN {
namespace KVD {

namespace {

std::atomic<std::uint32_t> g_lastId{0};

std::uint32_t NextInstanceId() {
  std::uint32_t id;
  do {
    id = g_lastId.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

std::uint64_t Now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool Made(std::uint32_t r) { return r == RC_OK || r == RC_ALREADY_EXISTS; }

}  // namespace

Instance::Instance(ServiceApplication* app, const std::string& baseName)
    : app_(app),
      baseName_(baseName),
      tree_(app ? app->GetCore() : nullptr),
      timer_(app ? app->GetTimerThread() : nullptr),
      traceLogger_(app ? app->GetTraceLogger() : nullptr),
      id_(NextInstanceId()) {}

Instance::~Instance() = default;

std::uint32_t Instance::GetId() { return id_; }

std::uint32_t Instance::WriteTrace(std::int32_t level, const std::string& text) {
  if (!traceLogger_) return RC_INITIALIZATION_ERROR;
  return traceLogger_->AddTrace(Now(), level, instanceName_, text);
}

std::uint32_t Instance::Register(const Version& version, std::uint32_t processId, const std::string& modulePath,
                                 const std::string& moduleName, const std::string& homeDir,
                                 const std::string& workDir) {
  version_ = version;
  processId_ = processId;
  instanceName_ = baseName_ + "_" + std::to_string(version.GetMajor()) + "." + std::to_string(version.GetMinor());
  modulePath_ = modulePath;
  moduleName_ = moduleName;
  homeDir_ = homeDir;
  workDir_ = workDir;
  return CreateStatusVariables();
}

std::uint32_t Instance::CreateStatusVariables() {
  if (!tree_) return RC_INITIALIZATION_ERROR;
  TreeLock lock(tree_->GetLock());
  GroupPtr root = tree_->GetRootGroup();
  if (!root) return RC_INITIALIZATION_ERROR;
  GroupPtr group, status;
  std::uint32_t r = root->CreateGroup(instanceName_, group, lock, Source(), 1, 1);
  if (!Made(r)) return r;
  r = group->CreateGroup("Application Status", status, lock, Source(), 1, 1);
  if (!Made(r)) return r;
  instanceGroup_ = group;
  statusGroup_ = status;

  // Creates (or reuses) a variable and writes it unless only a new one is written.
  auto put = [&](const GroupPtr& g, const char* name, std::int32_t type, std::uint32_t attrs, bool onlyWhenNew,
                 auto write) -> VariablePtr {
    VariablePtr v;
    std::uint32_t made = g->CreateVariable(name, v, type, attrs, lock, Source(), 1);
    if (!Made(made) || !v) return nullptr;
    if (!onlyWhenNew || made == RC_OK) {
      std::unique_lock<EntityMutex> vl(v->GetLock());
      write(*v);
    }
    return v;
  };
  const std::uint32_t sys = ATTR_SYSTEM;
  const Version& ver = version_;
  const std::string full = std::to_string(ver.GetMajor()) + "." + std::to_string(ver.GetMinor()) + "." +
                           std::to_string(ver.GetRevision()) + "." + std::to_string(ver.GetBuild());
  void* src = Source();
  put(status, "PID", VT_UINT32, sys, false, [&](Variable& v) { v.SetUInt32(processId_, src, 1); });
  put(status, "InstanceName", VT_STRING, sys, false, [&](Variable& v) { v.SetString(baseName_, src, 1); });
  put(status, "Version", VT_STRING, sys, false, [&](Variable& v) { v.SetString(full, src, 1); });
  put(status, "VersionMajor", VT_UINT32, sys, false, [&](Variable& v) { v.SetUInt32(ver.GetMajor(), src, 1); });
  put(status, "VersionMinor", VT_UINT32, sys, false, [&](Variable& v) { v.SetUInt32(ver.GetMinor(), src, 1); });
  put(status, "VersionRevision", VT_UINT32, sys, false,
      [&](Variable& v) { v.SetUInt32(ver.GetRevision(), src, 1); });
  put(status, "VersionBuild", VT_UINT32, sys, false, [&](Variable& v) { v.SetUInt32(ver.GetBuild(), src, 1); });
  const std::uint64_t now = Now();
  put(status, "StartedOn", VT_TIME, sys, false, [&](Variable& v) { v.SetTime(now, src, 1); });
  put(status, "HomeDir", VT_STRING, sys, false, [&](Variable& v) { v.SetString(homeDir_, src, 1); });
  put(status, "ModuleName", VT_STRING, sys, false, [&](Variable& v) { v.SetString(moduleName_, src, 1); });
  put(status, "ModulePath", VT_STRING, sys, false, [&](Variable& v) { v.SetString(modulePath_, src, 1); });
  put(status, "WorkDir", VT_STRING, sys, false, [&](Variable& v) { v.SetString(workDir_, src, 1); });
  active_ = put(status, "Active", VT_BOOLEAN, sys, false, [&](Variable& v) { v.SetBoolean(1, src, 1); });
  crash_ = put(status, "Crash", VT_BOOLEAN, sys, true, [&](Variable& v) { v.SetBoolean(0, src, 1); });
  logicCrash_ = put(status, "LogicCrash", VT_BOOLEAN, sys, false, [&](Variable& v) { v.SetBoolean(0, src, 1); });

  GroupPtr settings;
  r = group->CreateGroup("Settings", settings, lock, src, 1, 1);
  if (Made(r) && settings)
    put(settings, "LogLevel", VT_UINT32, 0, true, [&](Variable& v) { v.SetUInt32(2, src, 1); });
  return RC_OK;
}

std::uint32_t Instance::OnDone() {
  if (tree_ && statusGroup_) {
    TreeLock lock(tree_->GetLock());
    VariablePtr stopped;
    std::uint32_t r = statusGroup_->CreateVariable("StoppedOn", stopped, VT_TIME, ATTR_SYSTEM, lock, Source(), 1);
    if (Made(r) && stopped) {
      std::unique_lock<EntityMutex> vl(stopped->GetLock());
      stopped->SetTime(Now(), Source(), 1);
    }
    if (active_) {
      std::unique_lock<EntityMutex> vl(active_->GetLock());
      active_->SetBoolean(0, Source(), 1);
    }
    statusGroup_.reset();
    active_.reset();
    crash_.reset();
    logicCrash_.reset();
  }
  instanceGroup_.reset();
  return 0;
}

}  // namespace KVD
}  // namespace QVN
