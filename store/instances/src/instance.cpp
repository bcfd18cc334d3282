/*
 * Enters an application into the store tree and records there when it runs and when it stops.
 * Register keeps the caller's details and hands them to CreateStatusVariables, which builds the
 * instance group with its status and settings under one hold of the tree lock. The entities it
 * gives back are kept as members, and OnDone needs them to write the stop time and clear "Active".
 * If registration failed on a new instance, nothing is kept and OnDone writes nothing.
 */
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

std::uint64_t Now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// An entity that is already there counts as made, so an application that registers again reuses
// its group and variables.
bool Made(std::uint32_t r) { return r == RC_OK || r == RC_ALREADY_EXISTS; }

}  // namespace

std::uint32_t NextInstanceId() {
  std::uint32_t id;
  do {
    // fetch_add returns the old value, so the first id is 1. After 0xFFFFFFFF the sum wraps to 0,
    // and the loop draws once more; no instance gets id 0.
    id = g_lastId.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

// A null application leaves the tree null as well, and Register then ends with
// RC_INITIALIZATION_ERROR.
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
  instanceName_ = InstanceNameOf(baseName_, version);
  modulePath_ = modulePath;
  moduleName_ = moduleName;
  homeDir_ = homeDir;
  workDir_ = workDir;
  return CreateStatusVariables();
}

// "KVD" with version 1.0 gives "KVD_1.0". Revision and build are left out, so builds of the same
// major and minor version share one group and its settings.
std::string InstanceNameOf(const std::string& baseName, const Version& version) {
  return baseName + "_" + std::to_string(version.GetMajor()) + "." + std::to_string(version.GetMinor());
}

// The result in out is filled only when every step succeeded, and out may be null. Groups and
// variables made before a failure stay in the tree, where the next registration finds and reuses
// them.
std::uint32_t CreateStatusVariables(CoreImpl* tree, void* src, const RegistrationInfo& info, StatusEntities* out) {
  if (!tree) return RC_INITIALIZATION_ERROR;
  TreeLock lock(tree->GetLock());
  GroupPtr root = tree->GetRootGroup();
  if (!root) return RC_INITIALIZATION_ERROR;
  GroupPtr group, status;
  std::uint32_t r = root->CreateGroup(InstanceNameOf(info.baseName, info.version), group, lock, src, 1, 1);
  // A call that reports RC_OK but yields no group must not look like success to the caller, so it
  // becomes RC_INITIALIZATION_ERROR.
  if (!Made(r) || !group) return r ? r : RC_INITIALIZATION_ERROR;
  r = group->CreateGroup("Application Status", status, lock, src, 1, 1);
  if (!Made(r) || !status) return r ? r : RC_INITIALIZATION_ERROR;

  std::uint32_t failed = RC_OK;
  // Creates (or reuses) a variable and writes it; onlyWhenNew: only when it
  // was made now or holds no value yet.
  auto put = [&](const GroupPtr& g, const char* name, std::int32_t type, std::uint32_t attrs, bool onlyWhenNew,
                 auto write) -> VariablePtr {
    // The first failure sticks: later calls return null without touching the tree. That is why the
    // calls below need no checks of their own, and the first error is the one returned.
    if (failed != RC_OK) return nullptr;
    VariablePtr v;
    const std::uint32_t made = g->CreateVariable(name, v, type, attrs, lock, src, 1);
    if (!Made(made) || !v) {
      failed = made ? made : RC_INITIALIZATION_ERROR;
      return nullptr;
    }
    // The variable's lock is taken while the tree lock is held, the same order as in OnDone and
    // KVDInstance::Init. Taking them the other way round elsewhere could deadlock.
    std::unique_lock<EntityMutex> vl(v->GetLock());
    if (!onlyWhenNew || made == RC_OK || !v->IsInitialized()) {
      const std::uint32_t w = write(*v);
      if (w != RC_OK) failed = w;
    }
    return v;
  };
  const std::uint32_t sys = ATTR_SYSTEM;
  const Version& ver = info.version;
  const std::string full = std::to_string(ver.GetMajor()) + "." + std::to_string(ver.GetMinor()) + "." +
                           std::to_string(ver.GetRevision()) + "." + std::to_string(ver.GetBuild());
  put(status, "PID", VT_UINT32, sys, false, [&](Variable& v) { return v.SetUInt32(info.processId, src, 1); });
  // This is the base name without the version, such as "KVD" in the group "KVD_1.0".
  put(status, "InstanceName", VT_STRING, sys, false, [&](Variable& v) { return v.SetString(info.baseName, src, 1); });
  put(status, "Version", VT_STRING, sys, false, [&](Variable& v) { return v.SetString(full, src, 1); });
  put(status, "VersionMajor", VT_UINT32, sys, false,
      [&](Variable& v) { return v.SetUInt32(ver.GetMajor(), src, 1); });
  put(status, "VersionMinor", VT_UINT32, sys, false,
      [&](Variable& v) { return v.SetUInt32(ver.GetMinor(), src, 1); });
  put(status, "VersionRevision", VT_UINT32, sys, false,
      [&](Variable& v) { return v.SetUInt32(ver.GetRevision(), src, 1); });
  put(status, "VersionBuild", VT_UINT32, sys, false,
      [&](Variable& v) { return v.SetUInt32(ver.GetBuild(), src, 1); });
  const std::uint64_t now = Now();
  put(status, "StartedOn", VT_TIME, sys, false, [&](Variable& v) { return v.SetTime(now, src, 1); });
  put(status, "HomeDir", VT_STRING, sys, false, [&](Variable& v) { return v.SetString(info.homeDir, src, 1); });
  put(status, "ModuleName", VT_STRING, sys, false,
      [&](Variable& v) { return v.SetString(info.moduleName, src, 1); });
  put(status, "ModulePath", VT_STRING, sys, false,
      [&](Variable& v) { return v.SetString(info.modulePath, src, 1); });
  put(status, "WorkDir", VT_STRING, sys, false, [&](Variable& v) { return v.SetString(info.workDir, src, 1); });
  VariablePtr active = put(status, "Active", VT_BOOLEAN, sys, false, [&](Variable& v) { return v.SetBoolean(1, src, 1); });
  // An existing "Crash" value survives registration, whereas "LogicCrash" goes back to 0 each
  // time.
  VariablePtr crash = put(status, "Crash", VT_BOOLEAN, sys, true, [&](Variable& v) { return v.SetBoolean(0, src, 1); });
  VariablePtr logicCrash =
      put(status, "LogicCrash", VT_BOOLEAN, sys, false, [&](Variable& v) { return v.SetBoolean(0, src, 1); });

  GroupPtr settings;
  // "LogLevel" lacks ATTR_SYSTEM and gets 2 only when new or without a value, so a level set
  // earlier outlives a restart.
  if (failed == RC_OK) {
    r = group->CreateGroup("Settings", settings, lock, src, 1, 1);
    if (!Made(r) || !settings) failed = r ? r : RC_INITIALIZATION_ERROR;
    else put(settings, "LogLevel", VT_UINT32, 0, true, [&](Variable& v) { return v.SetUInt32(2, src, 1); });
  }
  if (failed != RC_OK) return failed;
  if (out) {
    out->instanceGroup = group;
    out->statusGroup = status;
    out->active = active;
    out->crash = crash;
    out->logicCrash = logicCrash;
  }
  return RC_OK;
}

std::uint32_t Instance::CreateStatusVariables() {
  RegistrationInfo info;
  info.baseName = baseName_;
  info.version = version_;
  info.processId = processId_;
  info.modulePath = modulePath_;
  info.moduleName = moduleName_;
  info.homeDir = homeDir_;
  info.workDir = workDir_;
  StatusEntities made;
  const std::uint32_t r = KVD::CreateStatusVariables(tree_, Source(), info, &made);
  // Members change only after full success, so a failed attempt leaves no half-filled set for
  // OnDone.
  if (r != RC_OK) return r;
  instanceGroup_ = made.instanceGroup;
  statusGroup_ = made.statusGroup;
  active_ = made.active;
  crash_ = made.crash;
  logicCrash_ = made.logicCrash;
  return RC_OK;
}

// "StoppedOn" is first made here and registration does not touch it, so during a later run it
// still shows the previous stop.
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
    // Dropping the references turns a second call into one that writes nothing.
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
