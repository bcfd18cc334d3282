#include "manager.h"

#include <algorithm>
#include <chrono>
#include <vector>
#include <condition_variable>
#include <mutex>

#include "application.h"
#include "qvn/service.h"
#include "registry/registry.h"
#include "service_app.h"

namespace QVN {
namespace SSM {

namespace {

constexpr std::int32_t kPriority = 2;
const char kStoreService[] = "Vexlor KVD";

class CApplicationMessage : public CMessage {
 public:
  CApplicationMessage(std::int32_t id, Application* app) : CMessage(id, kPriority), app_(app) { app_->AddRef(); }
  ~CApplicationMessage() override { app_->Release(); }
  Application* app() const { return app_; }

 private:
  Application* app_;
};

class COnStartTimeoutMessage : public CApplicationMessage {
 public:
  COnStartTimeoutMessage(Application* app, std::int32_t timer)
      : CApplicationMessage(kOnStartTimeout, app), timer_(timer) {}
  std::int32_t timer() const { return timer_; }

 private:
  std::int32_t timer_;
};

class CGroupMessage : public CMessage {
 public:
  CGroupMessage(std::int32_t id, MB::Group* group) : CMessage(id, kPriority), group_(group) { group_->AddRef(); }
  ~CGroupMessage() override { group_->Release(); }
  MB::Group* group() const { return group_; }

 private:
  MB::Group* group_;
};

class CPlainMessage : public CMessage {
 public:
  explicit CPlainMessage(std::int32_t id) : CMessage(id, kPriority) {}
};

// The store's check, with the timer that asked for it.
class CCheckKVDMessage : public CMessage {
 public:
  explicit CCheckKVDMessage(std::uint32_t timer) : CMessage(kOnCheckKVD, kPriority), timer_(timer) {}
  std::uint32_t timer() const { return timer_; }

 private:
  std::uint32_t timer_;
};

std::string NameOf(MB::BaseEntity* e) {
  const char* n = e ? e->GetName() : nullptr;
  return n ? n : "";
}

std::string PathOf(MB::BaseEntity* e) {
  const char* p = e ? e->GetPath() : nullptr;
  return p ? p : "";
}

// The parts of a path below the root: the instance group's name and the path
// inside it ("/App_1.0/SSM/Run" gives "App_1.0" and "SSM/Run").
bool SplitInstancePath(const std::string& path, std::string* name, std::string* inner) {
  if (path.size() < 2 || path[0] != '/') return false;
  const auto slash = path.find('/', 1);
  if (slash == std::string::npos) return false;
  if (name) *name = path.substr(1, slash - 1);
  if (inner) *inner = path.substr(slash + 1);
  return true;
}

}  // namespace

// The answer of the queue thread to one keep-alive question; shared, so that a
// late answer after the question gave up touches nothing freed.
struct StartStopManager::KeepAliveAnswer {
  std::mutex mutex;
  std::condition_variable cond;
  bool answered = false;
};

namespace {

class COnKeepAliveMessage : public CMessage {
 public:
  explicit COnKeepAliveMessage(std::shared_ptr<void> answer) : CMessage(kOnKeepAlive, kPriority), answer_(answer) {}
  std::shared_ptr<void> answer_;
};

}  // namespace

bool AllowSSMChange(const std::string& path, MB::Value* value) {
  if (!value || !value->IsSet() || value->GetType() == MB::MB_UNSET) return true;
  std::string inner;
  if (!SplitInstancePath(path, nullptr, &inner)) return true;
  const int type = value->GetType();
  if (inner == "SSM/Run" || inner == "SSM/Enabled") return type == MB::MB_BOOLEAN;
  if (inner == "SSM/KeepAlive" || inner == "SSM/StartType") {
    std::int32_t n = 0;
    return type == MB::MB_INT32 && value->GetInt32(&n) == 0 && static_cast<std::uint32_t>(n) <= 2;
  }
  if (inner == "SSM/StartScript" || inner == "SSM/StopScript" || inner == "SSM/ServiceName")
    return type == MB::MB_STRING;
  return true;
}

StartStopManager::StartStopManager(ServiceApp* owner) : CQueueThread(std::string()), owner_(owner) {
  applications_.rehash(16);
  applications_.max_load_factor(1.0f);
}

StartStopManager::~StartStopManager() {
  if (IsStarted()) StopManager();
  for (auto& e : applications_) {
    e.second->Detach();
    e.second->Release();
  }
  applications_.clear();
}

void StartStopManager::StartManager() {
  running_ = true;
  Start();
}

void StartStopManager::StopManager() {
  running_ = false;
  if (IsStarted()) Stop();
}

// ---- posting ----

void StartStopManager::Post(CMessage* message) {
  if (Push(message) != 0) message->Release();
}

void StartStopManager::PostApp(std::int32_t id, Application* app) { Post(new CApplicationMessage(id, app)); }

void StartStopManager::PostStartTimeout(Application* app, std::int32_t timer) {
  Post(new COnStartTimeoutMessage(app, timer));
}

void StartStopManager::PostAdd(MB::Group* instance) { Post(new CGroupMessage(kOnAddApplication, instance)); }

void StartStopManager::PostRemove(MB::Group* instance) { Post(new CGroupMessage(kOnRemoveApplication, instance)); }

// ---- the queue thread ----

void StartStopManager::OnInit() {
  try {
    Settings& settings = owner_->GetSettings();
    MB::Group* root = settings.GetRootGroup();
    if (!root) throw Exception(kFatal, 6, "StartStopManager::OnInit(): Bullshit! Cannot subscribe notifications for root!");
    root->AddRef();
    root_ = root;
    std::uint32_t r = root->AddListener(this);
    if (r != 0) throw Exception(kFatal, r, "StartStopManager::OnInit(): Bullshit! Cannot subscribe notifications for root!");
    MB::KVDWatcher* watcher = settings.GetWatcher();
    r = watcher ? watcher->AddHandler(this) : 6;
    if (r != 0) throw Exception(kFatal, r, "StartStopManager::OnInit(): Bullshit! Cannot add KVDWatcherHandler interface!");
    watcher->AddRef();
    watcher_ = watcher;
    MB::KeepAliveManager* keep_alive = settings.GetKeepAliveManager();
    r = keep_alive ? keep_alive->AddHandler(this) : 6;
    if (r != 0) throw Exception(kFatal, r, "StartStopManager::OnInit(): Bullshit! Cannot add KeepAliveHandler interface!");
    keep_alive->AddRef();
    keep_alive_ = keep_alive;
    // The period the settings connected with (60 unless "KeepAlivePeriod" says otherwise).
    r = keep_alive->SetInterval(settings.KeepAlivePeriod());
    if (r != 0) throw Exception(kFatal, r, "StartStopManager::OnInit(): Bullshit! Cannot set keep alive period!");
    InitApplications();
  } catch (const Exception& e) {
    owner_->LogException(e);
  }
}

void StartStopManager::InitApplications() {
  MB::Group* root = root_;
  MB::StringList* names = nullptr;
  std::uint32_t r = root->GetGroupsList(&names);
  if (r != 0 || !names) {
    owner_->LogException(
        Exception(kFatal, r, "StartStopManager::InitApplications(): Bullshit! Cannot get group list from root!"));
    throw Exception(kError, "StartStopManager::InitApplications(): Cannot init applications!");
  }
  // The product's services come up in their install order; the others follow in
  // the order of the list.
  static const char* const kInstallOrder[] = {"AdminWebConsole_1.0", "VexlorComponentsHost_1.0", "VexlorScanSrv_1.0",
                                              "VexlorRequestsQueue_1.0"};
  auto rank = [](const std::string& n) {
    for (std::size_t i = 0; i < sizeof kInstallOrder / sizeof kInstallOrder[0]; ++i)
      if (n == kInstallOrder[i]) return i;
    return sizeof kInstallOrder / sizeof kInstallOrder[0];
  };
  std::vector<std::string> ordered;
  for (std::uint32_t i = 0; i < names->GetCount(); ++i) ordered.push_back(names->Get(i) ? names->Get(i) : "");
  names->Release();
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  bool failed = false;
  for (const std::string& name : ordered) {
    MB::Group* instance = nullptr;
    MB::Group* ssm = nullptr;
    MB::Variable* enabled = nullptr;
    MB::Value* value = nullptr;
    try {
      r = root->GetGroup(name.c_str(), &instance);
      if (r != 0 || !instance)
        throw Exception(kFatal, r, "StartStopManager::InitApplications(): Bullshit! Cannot get \"" + name +
                                       " group from root!");
      r = instance->GetGroup("SSM", &ssm);
      if (r != 0 || !ssm)
        throw Exception(kFatal, r, "StartStopManager::InitApplications(): Bullshit! Cannot get \"SSM\" group from \"" +
                                       PathOf(instance) + " group!");
      r = ssm->GetVariable("Enabled", &enabled);
      if (r != 0 || !enabled)
        throw Exception(kFatal, r,
                        "StartStopManager::InitApplications(): Bullshit! Cannot get \"Enabled\" variable from \"" +
                            PathOf(ssm) + "\" group!");
      r = enabled->GetValue(&value);
      if (r != 0 || !value)
        throw Exception(kFatal, r,
                        "StartStopManager::InitApplications(): Bullshit! Cannot read value from \"Enabled\" variable.");
      if (value->IsSet()) {
        bool on = false;
        if (value->GetBoolean(&on) != 0) {
          owner_->Trace(kWarning, "StartStopManager::InitApplications(): Error while read value from \"" +
                                      PathOf(enabled) + "\" variable ");
        } else if (on) {
          OnEnableApplicationControl(instance);
        }
      }
    } catch (const Exception& e) {
      // One group that cannot be looked at does not end the discovery.
      owner_->LogException(e);
      failed = true;
    }
    if (value) value->Release();
    if (enabled) enabled->Release();
    if (ssm) ssm->Release();
    if (instance) instance->Release();
  }
  if (failed) owner_->LogException(Exception(kError, "StartStopManager::InitApplications(): Cannot init applications!"));
}

void StartStopManager::OnEnableApplicationControl(MB::Group* instance) {
  const std::string name = NameOf(instance);
  MB::Group* status = nullptr;
  MB::Variable* instance_name = nullptr;
  MB::Value* value = nullptr;
  try {
    std::uint32_t r = instance->GetGroup("Application Status", &status);
    if (r != 0 || !status)
      throw Exception(kFatal, r,
                      "StartStopManager::OnEnableApplicationControl(): Bullshit! Cannot get \"Application Status\" "
                      "group for \"" + name + "\" instance group.");
    r = status->GetVariable("InstanceName", &instance_name);
    if (r != 0 || !instance_name)
      throw Exception(kFatal, r,
                      "StartStopManager::OnEnableApplicationControl(): Bullshit! Cannot get \"InstanceName\" variable "
                      "for \"" + name + "\" instance.");
    r = instance_name->GetValue(&value);
    if (r != 0 || !value)
      throw Exception(kFatal, r,
                      "StartStopManager::OnEnableApplicationControl(): Bullshit! Cannot read \"InstanceName\" variable "
                      "value for \"" + name + "\" instance.");
    if (value->IsSet()) {
      const char* text = nullptr;
      r = value->GetString(&text);
      if (r != 0)
        throw Exception(kError, r,
                        "StartStopManager::OnEnableApplicationControl(): Cannot get \"InstanceName\" variable value "
                        "for \"" + name + "\" instance.");
      if (text && std::string(text) == "VXLKVDService")
        owner_->LogException(Exception(
            kError, 0, "StartStopManager::OnEnableApplicationControl(): Cannot get \"InstanceName\" variable value for \"" +
                           name + "\" instance: it is the store's own instance."));
    } else {
      owner_->LogException(Exception(kWarning, 0,
                                     "StartStopManager::OnEnableApplicationControl(): The \"InstanceName\" variable "
                                     "was not found for \"" + name + "\" instance."));
    }
    PostAdd(instance);
  } catch (const Exception& e) {
    owner_->LogException(e);
  }
  if (value) value->Release();
  if (instance_name) instance_name->Release();
  if (status) status->Release();
}

void StartStopManager::Drop(Application* app) {
  app->Detach();
  app->Release();
}

void StartStopManager::OnAddApplicationMessage(MB::Group* instance) {
  const std::string name = NameOf(instance);
  auto* app = new Application(owner_);
  MB::Group* ssm = nullptr;
  MB::Variable* enabled = nullptr;
  MB::Value* value = nullptr;
  auto release = [&] {
    if (value) value->Release();
    if (enabled) enabled->Release();
    if (ssm) ssm->Release();
    value = nullptr;
    enabled = nullptr;
    ssm = nullptr;
  };
  try {
    std::uint32_t r = instance->GetGroup("SSM", &ssm);
    if (r != 0 || !ssm)
      throw Exception(kFatal, r, "StartStopManager::OnAddApplicationMessage(): Bullshit! Cannot get \"SSM\" group from \"" +
                                     name + "\" instance.");
    r = ssm->GetVariable("Enabled", &enabled);
    if (r != 0 || !enabled)
      throw Exception(kFatal, r,
                      "StartStopManager::OnAddApplicationMessage(): Bullshit! Cannot get \"Enabled\" variable from \"" +
                          name + "\" instance.");
    r = enabled->GetValue(&value);
    if (r != 0 || !value)
      throw Exception(kFatal, r,
                      "StartStopManager::OnAddApplicationMessage(): Bullshit! Cannot read value from \"Enabled\" "
                      "variable of \"" + name + "\" instance.");
    bool on = false;
    if (value->IsSet()) {
      r = value->GetBoolean(&on);
      if (r != 0)
        throw Exception(kError, r,
                        "StartStopManager::OnAddApplicationMessage(): Bullshit! Cannot get value from \"Enabled\" "
                        "variable of \"" + name + "\" instance.");
    }
    release();
    if (!on) {
      app->Release();  // it never held anything of the bus
      return;
    }
    if (!app->Init(instance))
      throw Exception(kWarning, "StartStopManager::OnAddApplicationMessage(): Cannot init \"" + name +
                                    "\" application control.");
    if (!applications_.emplace(name, app).second)
      throw Exception(kDebug, "StartStopManager::OnAddApplicationMessage(): Application \"" + name + "\" is duplicated.");
  } catch (const Exception& e) {
    release();
    Drop(app);
    owner_->LogException(e);
  }
}

void StartStopManager::OnRemoveApplicationMessage(MB::Group* instance) {
  const std::string name = NameOf(instance);
  auto it = applications_.find(name);
  if (it == applications_.end()) {
    owner_->Trace(kInformation, "StartStopManager::OnRemoveApplicationMessage(): Removing application \"" + name +
                                    "\" is not under SSM control.");
    return;
  }
  Application* app = it->second;
  applications_.erase(it);
  Drop(app);
  owner_->Trace(kInformation, "StartStopManager::OnRemoveApplicationMessage(): Application \"" + name +
                                  "\" successfully removed from SSM control.");
}

void StartStopManager::OnKVDAliveMessage() {
  kvd_starting_ = false;
  CancelKVDCheck();
  owner_->Trace(kError, "StartStopManager::OnKVDAliveMessage(): Warning! KVD was restarted!");
}

void StartStopManager::OnKVDDieMessage() {
  CancelKVDCheck();
  owner_->GetTiming().SleepTicks(owner_->GetSettings().RestartKVDPause());
  owner_->Trace(kDebug, std::string("StartStopManager::OnKVDDieMessage() ") + kStoreService);
  CServiceManager scm(owner_->GetTiming().poll_ms);
  const bool started = scm.OpenManager() && scm.OpenService(vxl::reg::FromUtf8(kStoreService)) && scm.StartService();
  if (!running_) return;
  if (!started) {
    Post(new CPlainMessage(kOnKVDDie));
    return;
  }
  // The bus tells the store's loss only once it has reached the store: one that ends
  // again before that (stopped, or failing its start) would be told by nobody.
  kvd_starting_ = true;
  ArmKVDCheck();
}

void StartStopManager::OnCheckKVDMessage(std::uint32_t timer) {
  // only the check armed last counts (the timer is armed on this thread, so its id is known
  // here before its message comes)
  if (timer == 0 || timer != kvd_check_timer_) return;
  kvd_check_timer_ = 0;
  if (!kvd_starting_ || !running_) return;
  CServiceManager scm(1);
  SERVICE_STATUS st{};
  const bool stopped = scm.OpenManager() && scm.OpenService(vxl::reg::FromUtf8(kStoreService)) &&
                       QueryServiceStatus(scm.service(), &st) && st.dwCurrentState == SERVICE_STOPPED;
  if (!stopped) {
    ArmKVDCheck();
    return;
  }
  owner_->Trace(kError, std::string("StartStopManager::OnCheckKVDMessage(): ") + kStoreService +
                            " ended again before it was reached; Start again.");
  kvd_starting_ = false;
  Post(new CPlainMessage(kOnKVDDie));
}

void StartStopManager::ArmKVDCheck() {
  const std::uint32_t ticks = std::max<std::uint32_t>(owner_->GetSettings().RestartKVDPause(), 1);
  kvd_check_timer_ = owner_->GetTimerThread().AddListener(this, static_cast<std::int32_t>(ticks), false);
}

void StartStopManager::CancelKVDCheck() {
  if (const std::uint32_t id = kvd_check_timer_) owner_->GetTimerThread().RemoveListener(id);
  kvd_check_timer_ = 0;
}

std::int32_t StartStopManager::OnTimer(std::uint32_t id) {
  Post(new CCheckKVDMessage(id));
  return 0;
}

void StartStopManager::OnMessage(CMessage* message) {
  switch (message->GetId()) {
    case kOnAddApplication:
      OnAddApplicationMessage(static_cast<CGroupMessage*>(message)->group());
      return;
    case kOnRemoveApplication:
      OnRemoveApplicationMessage(static_cast<CGroupMessage*>(message)->group());
      return;
    case kOnKeepAlive: {
      auto answer = std::static_pointer_cast<KeepAliveAnswer>(static_cast<COnKeepAliveMessage*>(message)->answer_);
      {
        std::lock_guard<std::mutex> g(answer->mutex);
        answer->answered = true;
      }
      answer->cond.notify_all();
      return;
    }
    case kOnKVDAlive:
      OnKVDAliveMessage();
      return;
    case kOnKVDDie:
      OnKVDDieMessage();
      return;
    case kOnCheckKVD:
      OnCheckKVDMessage(static_cast<CCheckKVDMessage*>(message)->timer());
      return;
    default:
      break;
  }
  if (message->GetId() < kOnRunApplication || message->GetId() > kOnLogicalCrash) return;
  Application* app = static_cast<CApplicationMessage*>(message)->app();
  switch (message->GetId()) {
    case kOnRunApplication: app->OnRunApplication(); break;
    case kOnStopApplication: app->OnStopApplication(); break;
    case kOnActivateApplication: app->OnActivateApplication(); break;
    case kOnDeactivateApplication: app->OnDeactivateApplication(); break;
    case kOnStartTimeout: app->OnTimeout(static_cast<COnStartTimeoutMessage*>(message)->timer()); break;
    case kRestartApplication: app->Restart(); break;
    case kForceKillApplication: app->ForceKill(); break;
    case kOnLogicalCrash: app->OnLogicalCrash(); break;
    default: break;
  }
}

std::uint32_t StartStopManager::OnDone() {
  running_ = false;
  CancelKVDCheck();
  if (keep_alive_) {
    keep_alive_->RemoveHandler(this);
    keep_alive_->Release();
    keep_alive_ = nullptr;
  }
  if (watcher_) {
    watcher_->RemoveHandler(this);
    watcher_->Release();
    watcher_ = nullptr;
  }
  if (MB::Group* root = root_.exchange(nullptr)) {
    root->RemoveListener(this);
    root->Release();
  }
  return 0;
}

// ---- bus threads ----

bool StartStopManager::OnChangingValue(MB::Group* group, MB::Variable* variable, MB::Value* newValue) {
  if (!group || group != root_.load()) return true;
  return OnRootEventChangingValue(variable, newValue);
}

bool StartStopManager::OnRootEventChangingValue(MB::Variable* variable, MB::Value* newValue) {
  return AllowSSMChange(PathOf(variable), newValue);
}

void StartStopManager::OnChangeValue(MB::Group* group, MB::Variable* variable, MB::Value* oldValue,
                                     MB::Value* newValue) {
  if (!group || group != root_.load()) return;
  OnRootEventChangeValue(variable, oldValue, newValue);
}

void StartStopManager::OnRootEventChangeValue(MB::Variable* variable, MB::Value* oldValue, MB::Value* newValue) {
  const std::string path = PathOf(variable);
  std::string name, inner;
  if (!SplitInstancePath(path, &name, &inner)) return;
  MB::Group* root = root_.load();
  MB::Group* instance = nullptr;
  try {
    const bool enabled_change = inner == "SSM/Enabled";
    const bool first_active = inner == "Application Status/Active" &&
                              (!oldValue || !oldValue->IsSet() || oldValue->GetType() == MB::MB_UNSET);
    if (!enabled_change && !first_active) return;
    const std::uint32_t r = root ? root->GetGroup(name.c_str(), &instance) : 6;
    if (r != 0 || !instance)
      throw Exception(kFatal, r, "StartStopManager::OnRootEventChangeValue(): Bullshit! Cannot get \"" + name + "\".");
    if (enabled_change) {
      bool on = false;
      if (newValue && newValue->IsSet()) {
        const std::uint32_t g = newValue->GetBoolean(&on);
        if (g != 0)
          throw Exception(kError, g, "StartStopManager::OnRootEventChangeValue(): Cannot get value of \"" + path +
                                         "\" variable.");
      }
      if (on) OnEnableApplicationControl(instance);
      else PostRemove(instance);
    } else {
      PostAdd(instance);
    }
  } catch (const Exception& e) {
    owner_->LogException(e);
  }
  if (instance) instance->Release();
}

void StartStopManager::OnKVDAlive() { Post(new CPlainMessage(kOnKVDAlive)); }

void StartStopManager::OnKVDDie() { Post(new CPlainMessage(kOnKVDDie)); }

bool StartStopManager::IsAlive() {
  if (!running_) return false;
  auto answer = std::make_shared<KeepAliveAnswer>();
  Post(new COnKeepAliveMessage(answer));
  // Within half of the keep-alive period, so that the store hears the answer
  // before it asks again.
  const auto limit = std::chrono::milliseconds(static_cast<std::uint64_t>(owner_->GetSettings().KeepAlivePeriod()) *
                                               owner_->GetTiming().tick_ms / 2);
  std::unique_lock<std::mutex> g(answer->mutex);
  answer->cond.wait_for(g, limit, [&] { return answer->answered || !running_; });
  return answer->answered;
}

}  // namespace SSM
}  // namespace QVN
