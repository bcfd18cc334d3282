// An application session's registration (its instance's name and status variables), its
// status flags and its statistics set.
#include <ctime>

#include "app_instance_parts.h"
#include "kvdinstances/instance.h"

namespace QVN {
namespace KVD {

using appsession::SharedTree;

namespace {

std::uint64_t NowSeconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

}  // namespace

// Hands out a shared pointer copied under the lock, so a set that EndStatistics or StartStatistics
// swaps out meanwhile stays alive until the caller has finished counting into it.
std::shared_ptr<AppStatistics> AppInstance::AppStats() {
  std::lock_guard<std::mutex> g(statisticsLock_);
  return statistics_;
}

// Does nothing until Register has filled groupPath_, since the set is built for that group.
void AppInstance::StartStatistics() {
  std::string group;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    group = groupPath_;
  }
  statman::StatisticsManager* manager = host_->GetStatisticsManager();
  if (!manager || group.empty()) return;
  std::shared_ptr<AppStatistics> old;
  {
    // A repeated init keeps the set it has; one under another instance name
    // replaces it, so that "Instances" counts every session once.
    std::lock_guard<std::mutex> g(statisticsLock_);
    if (statistics_ && statistics_->GetGroupPath() == group) return;
    old.swap(statistics_);
  }
  if (old) {
    old.reset();
    if (auto store = host_->GetStoreStatistics()) store->CountInstance(false);
  }
  // Built outside statisticsLock_, so threads counting traffic don't wait for it; until it is
  // stored below, AppStats yields null or no longer the old set, and Count skips the session's own
  // part.
  auto fresh = std::make_shared<AppStatistics>(manager, host_->GetCore(), group, static_cast<ChangeSource*>(this));
  {
    std::lock_guard<std::mutex> g(statisticsLock_);
    statistics_ = std::move(fresh);
  }
  if (auto store = host_->GetStoreStatistics()) store->CountInstance(true);
}

// The swap leaves statistics_ null, so a second call returns early and the store's instance count
// drops once for each set.
void AppInstance::EndStatistics() {
  std::shared_ptr<AppStatistics> old;
  {
    std::lock_guard<std::mutex> g(statisticsLock_);
    old.swap(statistics_);
  }
  if (!old) return;
  old.reset();
  if (auto store = host_->GetStoreStatistics()) store->CountInstance(false);
}

// The name and group path are stored only once the status variables exist. After a failed first
// registration groupPath_ stays empty, which SetStatus, GetStatus and OnDone take as not
// registered.
std::uint32_t AppInstance::Register(InitRequestPacket* p) {
  RegistrationInfo info;
  info.baseName = clientName_;
  info.version = Version(static_cast<std::uint32_t>(p->GetVersionMajor()),
                         static_cast<std::uint32_t>(p->GetVersionMinor()),
                         static_cast<std::uint32_t>(p->GetVersionRevision()), p->GetVersionBuild());
  info.processId = p->GetProcessId();
  info.modulePath = p->GetPath();
  info.moduleName = p->GetModule();
  info.homeDir = p->GetHomeDirectory();
  info.workDir = p->GetWorkingDirectory();
  const std::uint32_t r = CreateStatusVariables(host_->GetCore(), static_cast<ChangeSource*>(this), info, nullptr);
  if (r != RC_OK) return r;
  const std::string name = InstanceNameOf(clientName_, info.version);
  std::lock_guard<std::mutex> gl(nameLock_);
  instanceName_ = name;
  // The closing slash matters: for a name "App" the path is "/App/", which SetStatus extends to
  // "/App/Application Status/Crash", and the prefix test in Protected does not match "/App2/x".
  groupPath_ = "/" + name + "/";
  return RC_OK;
}

void AppInstance::SetStatus(const std::string& name, bool value) {
  std::string group;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    group = groupPath_;
  }
  if (group.empty()) return;
  EntityPtr e;
  {
    // The tree lock covers just the lookup; the shared pointer keeps the entity alive after it is
    // released, and the value is then written under the variable's own lock.
    SharedTree lock(host_->GetCore()->GetLock());
    if (host_->GetCore()->FindEntity(group + "Application Status/" + name, &e) != RC_OK) return;
  }
  auto v = std::dynamic_pointer_cast<Variable>(e);
  if (!v) return;
  std::unique_lock<EntityMutex> vl(v->GetLock());
  v->SetBoolean(value ? 1 : 0, this, 0);
}

// False means the flag could not be read and leaves *value untouched; OnCrash then goes on as if
// no crash had been recorded.
bool AppInstance::GetStatus(const std::string& name, bool* value) {
  std::string group;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    group = groupPath_;
  }
  if (group.empty()) return false;
  EntityPtr e;
  {
    SharedTree lock(host_->GetCore()->GetLock());
    if (host_->GetCore()->FindEntity(group + "Application Status/" + name, &e) != RC_OK) return false;
  }
  auto v = std::dynamic_pointer_cast<Variable>(e);
  if (!v) return false;
  std::shared_lock<EntityMutex> vl(v->GetLock());
  std::uint8_t b = 0;
  if (v->GetBoolean(b) != RC_OK) return false;
  *value = b != 0;
  return true;
}

// Needs a non-empty groupPath_, which OnDone checks before calling.
void AppInstance::WriteStoppedOn() {
  std::string group;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    group = groupPath_;
  }
  CoreImpl* core = host_->GetCore();
  TreeLock lock(core->GetLock());
  VariablePtr v;
  const std::uint32_t r = core->CreateVariable(group + "Application Status/StoppedOn", VT_TIME, ATTR_SYSTEM, &v, lock,
                                               this);
  // RC_ALREADY_EXISTS is no failure here: a variable that is already there gets the new stop time.
  if (r != RC_OK && r != RC_ALREADY_EXISTS) return;
  std::unique_lock<EntityMutex> vl(v->GetLock());
  v->SetTime(NowSeconds(), this, 0);
}

}  // namespace KVD
}  // namespace QVN
