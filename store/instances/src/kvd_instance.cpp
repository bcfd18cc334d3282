/*
 * Runs the store's own instance: it registers in the tree like an application, then follows its
 * log level, keeps the store's statistics and handles queued messages. Init depends on its order,
 * since the steps after Register look up the groups that Register made, and the thread starts
 * last. A hidden "__Crashed__" marker is 1 while the store runs and returns to 0 in OnDone, which
 * tells the next Init how this run ended.
 */
#include "kvdinstances/kvd_instance.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include "kvdinstances/service_app.h"
#include "kvdstore/core_impl.h"
#include "kvdtrace/trace_logger.h"

namespace QVN {
namespace KVD {

namespace {

std::uint64_t Now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

KVDInstance::KVDInstance(ServiceApplication* app)
    : Instance(app, "KVD"), ownProcessId_(static_cast<std::uint32_t>(::getpid())) {
  SetTraceTarget(this);
}

KVDInstance::~KVDInstance() {
  // Stop may already have run through InstanceManager::StopAll; a repeat finds the thread stopped
  // and no statistics left.
  Stop();
  std::lock_guard<std::mutex> g(statisticsLock_);
  statistics_.reset();
  // The variable lives on in the tree and would otherwise notify a destroyed object.
  if (logLevelVar_) logLevelVar_->RemoveListener(this);
}

// A plain cast would turn 4294967295 into -1, and WriteTrace would then drop even lines of level
// 0.
std::int32_t KVDInstance::LevelOf(std::uint32_t setting) {
  // Settings above the largest signed value let every line through.
  return setting > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(setting);
}

void KVDInstance::GetModulePaths(std::string& modulePath, std::string& moduleName, std::string& homeDir,
                                 std::string& workDir) {
  modulePath.clear();
  moduleName.clear();
  homeDir.clear();
  workDir.clear();
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  // readlink adds no closing zero, so the length it returns sets the end of the text. On failure
  // the path stays empty, and so do the module name and home directory.
  if (n > 0) modulePath.assign(buf, static_cast<std::size_t>(n));
  if (::getcwd(buf, sizeof buf)) workDir = buf;
  std::replace(modulePath.begin(), modulePath.end(), '\\', '/');
  std::replace(workDir.begin(), workDir.end(), '\\', '/');
  if (!workDir.empty() && workDir.back() != '/') workDir += '/';
  // "/opt/kvd/bin/store" splits into the module name "store" and the home directory
  // "/opt/kvd/bin/", which keeps its slash just as the working directory does.
  std::size_t slash = modulePath.rfind('/');
  if (slash != std::string::npos) {
    moduleName = modulePath.substr(slash + 1);
    homeDir = modulePath.substr(0, slash + 1);
  } else {
    moduleName = modulePath;
  }
}

std::uint32_t KVDInstance::Init() {
  std::string modulePath, moduleName, homeDir, workDir;
  GetModulePaths(modulePath, moduleName, homeDir, workDir);
  std::uint32_t r = Register(ownVersion_, ownProcessId_, modulePath, moduleName, homeDir, workDir);
  if (r != RC_OK) return r;
  void* src = Source();
  {
    TreeLock lock(tree_->GetLock());
    // Every other application counts as inactive until it registers again.
    EntityList children;
    tree_->GetRootGroup()->GetChildren(children);
    for (const EntityPtr& child : children) {
      // The own group is skipped because Register has just set its "Active" to 1.
      if (child->GetType() != ENTITY_GROUP || child->GetName() == instanceName_) continue;
      GroupPtr group = std::dynamic_pointer_cast<Group>(child);
      GroupPtr status;
      VariablePtr active;
      if (!group || group->GetGroup("Application Status", status) != RC_OK) continue;
      if (status->GetVariable("Active", active) != RC_OK) continue;
      std::unique_lock<EntityMutex> vl(active->GetLock());
      active->SetBoolean(0, src, 1);
    }

    GroupPtr settings;
    r = instanceGroup_->GetGroup("Settings", settings);
    if (r != RC_OK) return r;
    VariablePtr level;
    if (settings->GetVariable("LogLevel", level) == RC_OK) {
      logLevelVar_ = level;
      // Listening starts before the first read, so a change that arrives in between still reaches
      // OnChange.
      level->AddListener(this);
      std::uint32_t value = 0;
      std::shared_lock<EntityMutex> vl(level->GetLock());
      if (level->GetUInt32(value) == RC_OK) {
        // logLevelLock_ is taken inside the variable's lock, the same order as in OnChange.
        std::unique_lock<std::shared_mutex> ll(logLevelLock_);
        logLevel_ = LevelOf(value);
      }
    }

    GroupPtr status;
    VariablePtr crash;
    if (instanceGroup_->GetGroup("Application Status", status) == RC_OK &&
        status->GetVariable("Crash", crash) == RC_OK) {
      VariablePtr crashed;
      std::uint32_t made = status->CreateVariable("__Crashed__", crashed, VT_BOOLEAN, ATTR_HIDDEN | ATTR_SYSTEM, lock,
                                                  src, 1);
      bool previousClean = false;
      if (made == RC_OK || made == RC_ALREADY_EXISTS) {
        crashed_ = crashed;
        std::unique_lock<EntityMutex> vl(crashed->GetLock());
        // A marker made just now means there is no earlier run to judge, so the start counts as
        // clean. An existing marker must read 0; was starts at 1, and a failed read also counts as
        // a crash.
        if (made == RC_OK) {
          previousClean = true;
        } else {
          std::uint8_t was = 1;
          previousClean = crashed->GetBoolean(was) == RC_OK && was == 0;
        }
        // From here until OnDone the marker says 1. If the process dies in between, the next start
        // reads 1 and sets "Crash" to 1; after an orderly stop it reads 0 and sets "Crash" to 0.
        crashed->SetBoolean(1, src, 1);
      }
      std::unique_lock<EntityMutex> cl(crash->GetLock());
      crash->SetBoolean(previousClean ? 0 : 1, src, 1);
    }
  }
  // The set is built after the tree lock is released, since its listener takes that lock itself
  // when it publishes a new value.
  if (statman::StatisticsManager* manager = app_ ? app_->GetStatisticsManager() : nullptr) {
    auto statistics = std::make_shared<KVDStatistics>(manager, tree_, "/" + instanceName_ + "/", src);
    std::lock_guard<std::mutex> g(statisticsLock_);
    statistics_ = std::move(statistics);
  }
  Start();
  return RC_OK;
}

// The caller gets a share in the set, so it can finish counting even if Stop drops the member
// meanwhile.
std::shared_ptr<KVDStatistics> KVDInstance::GetStatistics() {
  std::lock_guard<std::mutex> g(statisticsLock_);
  return statistics_;
}

std::int32_t KVDInstance::GetLogLevel() {
  std::shared_lock<std::shared_mutex> ll(logLevelLock_);
  return logLevel_;
}

std::uint32_t KVDInstance::WriteTrace(std::int32_t level, const std::string& text) {
  // With a setting of 2, levels up to 2 pass and level 3 is dropped. A dropped line still returns
  // 0, so callers cannot tell the difference.
  if (GetLogLevel() < level) return 0;
  if (traceLogger_) traceLogger_->AddTrace(Now(), level, "KVD_1.0", text);
  return 0;
}

void KVDInstance::OnChange(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                           std::uint8_t shared) {
  if (change == CHANGE_REMOVED) {
    std::unique_lock<std::shared_mutex> ll(logLevelLock_);
    // Removing the variable brings back 2, the value that registration gives a new "LogLevel".
    logLevel_ = 2;
    return;
  }
  if (change != CHANGE_CREATED && change != CHANGE_CHANGED) return;
  // The changing thread holds the variable's lock.
  auto* var = dynamic_cast<Variable*>(changed ? changed : registeredOn);
  std::uint32_t value = 0;
  if (!var || var->GetUInt32(value) != RC_OK) return;
  std::unique_lock<std::shared_mutex> ll(logLevelLock_);
  logLevel_ = LevelOf(value);
}

std::uint32_t KVDInstance::PostCreateUser(const std::string& userName) {
  auto* m = new OnCreateUserMessage(userName);
  std::uint32_t r = Push(m);
  // When Push refuses the message, the queue has not taken it over and it has to be released here.
  if (r != 0) m->Release();
  return r;
}

void KVDInstance::OnMessage(QVN::CMessage* message) {
  // The id is checked first because the cast below relies on it. A request handled before the
  // security manager exists is dropped.
  if (message->GetId() != kCreateUserMessageId) return;
  UserSetup* setup = app_ ? app_->GetUserSetup() : nullptr;
  if (setup) setup->CreateConfigVariables(static_cast<OnCreateUserMessage*>(message)->userName);
}

std::uint32_t KVDInstance::OnDone() {
  if (crashed_) {
    std::unique_lock<EntityMutex> vl(crashed_->GetLock());
    crashed_->SetBoolean(0, Source(), 1);
  }
  return 0;
}

void KVDInstance::Stop() {
  if (IsStarted()) CQueueThread::Stop();
  // The statistics go with the store instance, before the store lets its
  // statistics manager go.
  std::shared_ptr<KVDStatistics> statistics;
  {
    std::lock_guard<std::mutex> g(statisticsLock_);
    // The swap happens under the lock, but the set is destroyed after it, when the local pointer
    // goes or a caller of GetStatistics lets go of the last share.
    statistics.swap(statistics_);
  }
}

}  // namespace KVD
}  // namespace QVN
