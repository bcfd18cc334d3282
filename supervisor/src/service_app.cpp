/*
 * Joins the service to the store and runs the start/stop manager over that connection. Start
 * retries Settings::Connect until every interface and setting is held, then starts the manager.
 * The getters of Settings lend pointers that end with Disconnect, so Stop ends the manager before
 * it disconnects. Log records may come from other threads, which is why the trace manager alone is
 * handed out with its own reference, under a mutex.
 */
#include "service_app.h"

#include "manager.h"

namespace QVN {
namespace SSM {

const char kServiceName[] = "Vexlor SSM";
const char kServiceDescription[] = "Vexlor StartStop Manager.";
const char kServiceDependency[] = "Vexlor KVD";

namespace {

// Nulling the pointer lets Disconnect run on a half-made connection and run again later, as from
// the destructor.
template <class T>
void ReleaseRef(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// On success the reference that GetInterface gave passes to *out, and the caller releases it. When
// the object is not a T, that reference is dropped here and *out is null.
template <class T>
bool Fetch(MB::Container* c, const GUID& iid, T** out) {
  IBase* obj = nullptr;
  if (c->GetInterface(iid, &obj) != 0 || !obj) return false;
  *out = dynamic_cast<T*>(obj);
  if (!*out) {
    obj->Release();
    return false;
  }
  return true;
}

}  // namespace

// ---- settings ----

bool Settings::Connect() {
  // A try that failed midway still holds references; they are dropped before the pointers are
  // overwritten.
  if (container_) Disconnect();
  container_ = CreateMBContainer();
  if (!container_) return false;
  if (!Fetch(container_, MB::IID_Instance, &instance_)) return false;
  if (instance_->Register(kServiceName, 1, 0, 0, 0) != 0) return false;
  if (!Fetch(container_, MB::IID_DataBaseManager, &database_)) return false;
  if (database_->GetRootGroup(&root_) != 0 || !root_) return false;
  if (database_->GetApplicationGroup(&own_) != 0 || !own_) return false;
  MB::TraceManager* trace = nullptr;
  if (!Fetch(container_, MB::IID_TraceManager, &trace)) return false;
  {
    std::lock_guard<std::mutex> g(trace_mutex_);
    trace_ = trace;
  }
  if (!Fetch(container_, MB::IID_KVDWatcher, &watcher_)) return false;
  if (own_->GetGroup("Settings", &settings_) != 0 || !settings_) return false;
  if (settings_->GetVariable("RestartKVDPause", &restart_pause_var_) != 0 || !restart_pause_var_) return false;
  // Read only after trace_ is set, so that a failing read can be logged.
  restart_pause_ = GetPauseBeforeRestartKVD();
  if (settings_->GetVariable("KeepAlivePeriod", &keep_alive_period_var_) != 0 || !keep_alive_period_var_) return false;
  if (!Fetch(container_, MB::IID_KeepAliveManager, &keep_alive_)) return false;
  keep_alive_period_ = GetKeepAlivePeriod();
  return keep_alive_->SetInterval(keep_alive_period_) == 0;
}

void Settings::Disconnect() {
  ReleaseRef(keep_alive_);
  ReleaseRef(watcher_);
  MB::TraceManager* trace;
  {
    // The pointer is taken out under the lock and released outside it: a reader either has its own
    // reference by then or finds null.
    std::lock_guard<std::mutex> g(trace_mutex_);
    trace = trace_;
    trace_ = nullptr;
  }
  ReleaseRef(trace);
  ReleaseRef(own_);
  ReleaseRef(root_);
  ReleaseRef(database_);
  ReleaseRef(settings_);
  ReleaseRef(keep_alive_period_var_);
  ReleaseRef(restart_pause_var_);
  if (instance_) instance_->Unregister();
  ReleaseRef(instance_);
  ReleaseRef(container_);
}

MB::TraceManager* Settings::AcquireTraceManager() {
  // AddRef happens under the lock, or Disconnect could release the object between the read of
  // trace_ and the new reference.
  std::lock_guard<std::mutex> g(trace_mutex_);
  if (trace_) trace_->AddRef();
  return trace_;
}

namespace {

// Reads a UInt32 setting; the fallback (after one logged record) when it cannot.
std::uint32_t ReadSetting(ServiceApp* owner, MB::Variable* variable, const std::string& reader, std::uint32_t fallback) {
  const std::string path = variable && variable->GetPath() ? variable->GetPath() : "";
  MB::Value* value = nullptr;
  std::uint32_t result = fallback;
  try {
    // A missing variable counts as result 1, an unset value further down as 2, so both take the
    // same logged fallback path as a failing call.
    std::uint32_t r = variable ? variable->GetValue(&value) : 1;
    if (r != 0 || !value)
      throw Exception(kFatal, r, "Settings::" + reader + "(): Bullshit! Cannot read \"" + path + "\" vartiable.");
    std::uint32_t n = 0;
    r = value->IsSet() ? value->GetUInt32(&n) : 2;
    if (r != 0) throw Exception(kError, r, "Settings::" + reader + "(): Bullshit! Cannot get \"" + path + "\" vartiable.");
    result = n;
  } catch (const Exception& e) {
    owner->LogException(e);
  }
  // Reached with and without an exception, so a value that was fetched but could not be converted
  // is released too.
  if (value) value->Release();
  return result;
}

}  // namespace

std::uint32_t Settings::GetPauseBeforeRestartKVD() {
  return ReadSetting(owner_, restart_pause_var_, "GetPauseBeforeRestartKVD", kDefaultRestartKVDPause);
}

std::uint32_t Settings::GetKeepAlivePeriod() {
  const std::uint32_t period = ReadSetting(owner_, keep_alive_period_var_, "GetKeepAlivePeriod", kDefaultKeepAlivePeriod);
  // Both ends are accepted: 15 and 3600 pass, 14 and 3601 are logged and give 60. The fallback of
  // an unreadable setting is 60 as well, so it passes here and is not logged twice.
  if (period >= 15 && period <= 3600) return period;
  // The bus takes 15 to 3600 seconds only: another value would fail every connection.
  owner_->LogException(Exception(kError, "Settings::GetKeepAlivePeriod(): \"" +
                                             std::string(keep_alive_period_var_ && keep_alive_period_var_->GetPath()
                                                             ? keep_alive_period_var_->GetPath()
                                                             : "") +
                                             "\" value " + std::to_string(period) + " is not within 15-3600; " +
                                             std::to_string(kDefaultKeepAlivePeriod) + " is used."));
  return kDefaultKeepAlivePeriod;
}

// ---- the service worker ----

ServiceApp::ServiceApp()
    : timing_(Timing::FromEnvironment()),
      timer_(std::chrono::milliseconds(timing_.tick_ms)),
      settings_(new Settings(this)),
      manager_(new StartStopManager(this)) {}

ServiceApp::~ServiceApp() {
  manager_.reset();
  settings_.reset();
}

// One tick passes first and one more before each try, so with ticks of 1000 ms a start that fails
// all 22 tries sleeps 23 seconds. Each Connect clears what the try before it left; the Disconnect
// below clears the last one.
std::int32_t ServiceApp::Start() {
  timing_.SleepTicks(1);
  timer_.Start();
  bool connected = false;
  for (int i = 0; i < kConnectTries && !connected; ++i) {
    timing_.SleepTicks(1);
    connected = settings_->Connect();
  }
  if (!connected) {
    settings_->Disconnect();
    return -1;
  }
  manager_->StartManager();
  return 0;
}

void ServiceApp::Stop() {
  manager_->StopManager();
  settings_->Disconnect();
  timer_.Stop();
}

void ServiceApp::LogException(const Exception& e) {
  try {
    // settings_ is null once the destructor has reset it, and the trace manager is null before the
    // connection and after it; the record is then dropped.
    MB::TraceManager* trace = settings_ ? settings_->AcquireTraceManager() : nullptr;
    if (!trace) return;
    const auto level = static_cast<std::uint32_t>(e.GetLevel());
    if (trace->IsEnabled(level)) trace->SendTrace(level, RecordText(e).c_str());
    trace->Release();
  } catch (...) {
  }
}

void ServiceApp::Trace(int level, const std::string& text) {
  try {
    MB::TraceManager* trace = settings_ ? settings_->AcquireTraceManager() : nullptr;
    if (!trace) return;
    const auto l = static_cast<std::uint32_t>(level);
    if (trace->IsEnabled(l)) trace->SendTrace(l, text.c_str());
    trace->Release();
  } catch (...) {
  }
}

}  // namespace SSM
}  // namespace QVN
