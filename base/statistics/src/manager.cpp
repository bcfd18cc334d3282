/*
 * Keeps named statistics managers, each with named variables, and turns the values written to a
 * variable into periodic reports for its listeners. Written values go into the variable's
 * settings. A timer tick then queues a message on the manager's per-second thread, which ticks the
 * active settings and passes their results to a second thread that calls the listeners. Published
 * values skip the settings and reach the listeners on the caller's thread. The locks nest from a
 * variable's settings lock to the thread's active-set mutex to a setting's own lock, and new code
 * must keep that order. Teardown stops the producers of work before it frees what they use.
 */
#include "manager.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace QVN {
namespace statman {

namespace {

// The argument is an unsigned char because std::isalnum is undefined for negative values other
// than EOF. Its answer depends on the C locale, so the 0x80 bound keeps letters to ASCII whatever
// locale is set.
bool IsNameChar(unsigned char c, bool underscore) {
  if (std::isalnum(c) && c < 0x80) return true;
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case '@': case '<': case '>': case '&': case '!': case '.':
    case '[': case ']': case '(': case ')': case '-': case '/':
      return true;
    case '_':
      return underscore;
    default:
      return false;
  }
}

// A null or empty name fails, and one bad character rejects the whole name. No length limit is
// applied.
bool CheckName(const char* name, bool underscore) {
  if (!name || !*name) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    if (!IsNameChar(*p, underscore)) return false;
  return true;
}

// Building a std::string from a null pointer is undefined, so lookups and error texts pass caller
// names through here first.
std::string Text(const char* s) { return s ? s : ""; }

// Holds one setting's own lock for a scope.
class SettingLock {
 public:
  // The setting must outlive this object, because only a raw pointer is kept. Copying is deleted
  // so that one Lock is matched by exactly one Unlock, also when the scope is left by an
  // exception.
  explicit SettingLock(StatisticsEntity* s) : m_setting(s) { m_setting->Lock(); }
  ~SettingLock() { m_setting->Unlock(); }
  SettingLock(const SettingLock&) = delete;
  SettingLock& operator=(const SettingLock&) = delete;

 private:
  StatisticsEntity* m_setting;
};

}  // namespace

// Used for the text of type mismatch reports, so an unknown type still yields a printable name
// instead of null.
const char* TypeName(int type) {
  switch (type) {
    case QVN_DATA_TYPE_INT32: return "QVN_DATA_TYPE_INT32";
    case QVN_DATA_TYPE_INT64: return "QVN_DATA_TYPE_INT64";
    case QVN_DATA_TYPE_UINT32: return "QVN_DATA_TYPE_UINT32";
    case QVN_DATA_TYPE_UINT64: return "QVN_DATA_TYPE_UINT64";
    case QVN_DATA_TYPE_FLOAT: return "QVN_DATA_TYPE_FLOAT";
    case QVN_DATA_TYPE_DOUBLE: return "QVN_DATA_TYPE_DOUBLE";
    default: return "QVN_DATA_TYPE_UNKNOWN";
  }
}

// Underscore is the one difference between the two checks: "disk_io" passes as a manager or
// variable name but fails as a setting name, while "disk/io" passes both.
bool IsValidName(const char* name) { return CheckName(name, true); }
bool IsValidSettingName(const char* name) { return CheckName(name, false); }

// Picks the entity class whose value type matches the type code. WriteT later casts the stored
// entity by that same pairing without a check, so a new type needs a case here and a matching
// Write method. An unknown type gives null, which AddSetting reports as SM_NOT_SUPPORTED.
std::unique_ptr<StatisticsEntity> MakeEntity(StatisticsVariable* variable, const std::string& name,
                                             int function, int type, std::uint32_t interval,
                                             std::uint32_t rate, std::uint32_t window) {
  switch (type) {
    case QVN_DATA_TYPE_INT32:
      return std::make_unique<StatisticsEntityInt32>(variable, name, function, type, interval, rate, window);
    case QVN_DATA_TYPE_INT64:
      return std::make_unique<StatisticsEntityInt64>(variable, name, function, type, interval, rate, window);
    case QVN_DATA_TYPE_UINT32:
      return std::make_unique<StatisticsEntityUInt32>(variable, name, function, type, interval, rate, window);
    case QVN_DATA_TYPE_UINT64:
      return std::make_unique<StatisticsEntityUInt64>(variable, name, function, type, interval, rate, window);
    case QVN_DATA_TYPE_FLOAT:
      return std::make_unique<StatisticsEntityFloat>(variable, name, function, type, interval, rate, window);
    case QVN_DATA_TYPE_DOUBLE:
      return std::make_unique<StatisticsEntityDouble>(variable, name, function, type, interval, rate, window);
    default:
      return nullptr;
  }
}

// ---- result thread

HandleResultThread::~HandleResultThread() = default;

// Runs on the result thread in two passes: first the values of the whole step, then the
// end-of-step calls. A listener on several variables therefore has all its values of the step
// before it hears of the end.
void HandleResultThread::OnMessage(CMessage* message) {
  // The id is what justifies the static_cast below, so other messages must be turned away first.
  if (message->GetId() != HandleResultMessage::kId) return;
  auto* results = static_cast<HandleResultMessage*>(message);
  // The results hold their variables, so each is still there for the end of the step.
  std::vector<StatisticsVariableImpl*> reported;
  for (ResultContainer* r : results->Results()) {
    auto* v = static_cast<StatisticsVariableImpl*>(r->GetVariable());
    if (!v) continue;
    v->NotifyValue(&r->GetValue());
    // This skips only neighbouring repeats. Results for variables A, B, A leave A in the list
    // twice, and the `told` set below still keeps a listener from being called twice.
    if (reported.empty() || reported.back() != v) reported.push_back(v);
  }
  // Each listener hears of the end once, through a variable it still listens to.
  std::set<StatisticsVariableEventsListener*> told;
  for (StatisticsVariableImpl* v : reported) v->NotifyStepDelivered(told);
}

// ---- per-second thread

StatisticsThread::~StatisticsThread() { StopAll(); }

// The result thread starts first because Step drops its results when that thread is not running.
void StatisticsThread::Start() {
  m_resultThread.Start();
  CQueueThread::Start();
}

// Called from the manager's final release and again from the destructor; the exchange makes the
// second call return at once. The per-second thread stops before the result thread, so no later
// timer step can queue results on a stopped thread.
void StatisticsThread::StopAll() {
  if (m_stopped.exchange(true)) return;
  if (IsStarted()) Stop();
  // Results already queued are delivered before the stop message is taken.
  if (m_resultThread.IsStarted()) m_resultThread.Stop();
}

// Called by the timer, so it only queues a message. The step itself then runs on this object's own
// thread and does not hold up the timer's other listeners.
std::int32_t StatisticsThread::OnTimer(std::uint32_t) {
  Push(new SecondMessage());
  return 0;
}

// The set holds raw pointers; the variable owns the settings. A setting must leave the set before
// it is destroyed.
void StatisticsThread::AddSetting(StatisticsEntity* setting) {
  std::lock_guard<std::mutex> lock(m_activeMutex);
  m_active.insert(setting);
}

// Both changes happen under one lock, so a step sees either the old setting or the new one, never
// both or neither.
void StatisticsThread::ReplaceSetting(StatisticsEntity* old_setting, StatisticsEntity* new_setting) {
  std::lock_guard<std::mutex> lock(m_activeMutex);
  m_active.erase(old_setting);
  m_active.insert(new_setting);
}

// Step holds the same mutex for its whole pass, so when this returns no tick of the setting is
// running and the caller may destroy it.
void StatisticsThread::RemoveSetting(StatisticsEntity* setting) {
  std::lock_guard<std::mutex> lock(m_activeMutex);
  m_active.erase(setting);
}

// Collects one second's results into a single message. No listener is called here: a slow one
// delays the result thread, not the ticking of the settings.
void StatisticsThread::Step() {
  auto* results = new HandleResultMessage();
  {
    std::lock_guard<std::mutex> lock(m_activeMutex);
    for (StatisticsEntity* setting : m_active) {
      std::unique_ptr<ResultContainer> r;
      {
        // Keeps writers and Reset out while Tick works on the setting's state. The inner scope
        // ends the hold before the result is stored.
        SettingLock hold(setting);
        try {
          r.reset(setting->Tick());
        } catch (const std::exception&) {
          // Out of memory: this setting skips the second's report.
        }
      }
      // Tick may give no result, and then the setting adds nothing to this step's message.
      if (r) {
        // The pointer is pushed before it is released, so if push_back throws, `r` still owns the
        // result and frees it. After the release the message owns it and deletes it in its
        // destructor.
        results->Results().push_back(r.get());
        r.release();
      }
    }
  }
  // Without a running result thread nobody would take the message, so its reference is dropped
  // here and the results go undelivered.
  if (m_resultThread.IsStarted()) {
    m_resultThread.Push(results);
  } else {
    results->Release();
  }
}

void StatisticsThread::OnMessage(CMessage* message) {
  if (message->GetId() == SecondMessage::kId) Step();
}

// ---- variable

StatisticsVariableImpl::StatisticsVariableImpl(const std::string& name, int type,
                                               StatisticsManagerImpl* manager,
                                               StatisticsThread* thread)
    : m_name(name), m_type(type), m_manager(manager), m_thread(thread) {}

// A variable may be built without a manager; its errors then show only in return codes, and the
// void Write methods fail silently.
void StatisticsVariableImpl::Report(std::uint32_t code, const std::string& rest) {
  if (m_manager) m_manager->ReportError(code, "Variable " + m_name + rest);
}

int StatisticsVariableImpl::AddEventsListener(StatisticsVariableEventsListener* listener) {
  if (!listener) {
    Report(SM_INVALID_PARAMETER, ": StatisticsVariableImpl::AddEventsListener() - invalid parameter.");
    return SM_INVALID_PARAMETER;
  }
  // The listeners are a set, so adding one twice keeps a single entry and a single removal undoes
  // both. The pointer is not owned and must stay valid until it is removed.
  std::unique_lock<std::shared_mutex> lock(m_listenersLock);
  m_listeners.insert(listener);
  return SM_OK;
}

int StatisticsVariableImpl::RemoveEventsListener(StatisticsVariableEventsListener* listener) {
  if (!listener) {
    Report(SM_INVALID_PARAMETER, ": StatisticsVariableImpl::RemoveEventsListener() - invalid parameter.");
    return SM_INVALID_PARAMETER;
  }
  // The exclusive lock waits for callbacks that are running under the shared lock, so after the
  // return this variable no longer calls the listener. For the same reason a listener must not add
  // or remove listeners of this variable from inside a callback. Removing an unknown listener also
  // returns SM_OK.
  std::unique_lock<std::shared_mutex> lock(m_listenersLock);
  m_listeners.erase(listener);
  return SM_OK;
}

// Adds a setting or replaces the one of the same name. The new entity is built before the lock is
// taken, so a bad name or unsupported type leaves the existing setting untouched.
int StatisticsVariableImpl::AddSetting(const char* name, int function, int interval, int rate,
                                       int window) {
  if (!IsValidSettingName(name)) {
    Report(SM_INVALID_PARAMETER,
           ": StatisticsVariableImpl::AddSetting() - incorrect setting name \"" + Text(name) + "\".");
    return SM_INVALID_PARAMETER;
  }
  std::unique_ptr<StatisticsEntity> setting =
      MakeEntity(this, name, function, m_type, static_cast<std::uint32_t>(interval),
                 static_cast<std::uint32_t>(rate), static_cast<std::uint32_t>(window));
  if (!setting) {
    Report(SM_NOT_SUPPORTED,
           ": StatisticsVariableImpl::AddSetting() - operation is not support for this variable type \"" +
               Text(name) + "\".");
    return SM_NOT_SUPPORTED;
  }
  std::unique_ptr<StatisticsEntity> old;
  {
    std::unique_lock<std::shared_mutex> lock(m_settingsLock);
    // The index operator creates an empty slot for a new name, so a non-null slot means a
    // replacement.
    auto& slot = m_settings[name];
    if (slot) {
      // The thread must switch to the new entity while the old one is still alive, so this comes
      // before the slot is emptied.
      if (m_thread) m_thread->ReplaceSetting(slot.get(), setting.get());
      old = std::move(slot);
    } else if (m_thread) {
      m_thread->AddSetting(setting.get());
    }
    slot = std::move(setting);
  }
  return SM_OK;  // `old` goes here, after the lock, with its state
}

// On success the caller receives the list. Names come in the map's unspecified order. A null
// `names` is refused without a report.
int StatisticsVariableImpl::GetSettingNames(StringList** names) {
  if (!names) return SM_INVALID_PARAMETER;
  auto* list = new StringListImpl();
  {
    std::shared_lock<std::shared_mutex> lock(m_settingsLock);
    for (const auto& kv : m_settings) list->Add(kv.first);
  }
  *names = list;
  return SM_OK;
}

// Removes the setting under the settings lock, then tells the listeners after that lock is gone,
// so OnSettingRemoved may call setting methods of this variable.
int StatisticsVariableImpl::RemoveSetting(const char* name) {
  const std::string key = Text(name);
  bool found = false;
  {
    std::unique_lock<std::shared_mutex> lock(m_settingsLock);
    auto it = m_settings.find(key);
    if (it != m_settings.end()) {
      // Must come before the erase, which destroys the entity: the call waits out a running step
      // and takes the raw pointer from the thread's set.
      if (m_thread) m_thread->RemoveSetting(it->second.get());
      m_settings.erase(it);
      found = true;
    }
  }
  if (!found) {
    Report(SM_NOT_FOUND, ": StatisticsVariableImpl::RemoveSetting() - setting " + key + " was not found.");
    return SM_NOT_FOUND;
  }
  std::shared_lock<std::shared_mutex> lock(m_listenersLock);
  for (StatisticsVariableEventsListener* l : m_listeners) l->OnSettingRemoved(this, key.c_str());
  return SM_OK;
}

// Clears one setting's state but keeps it registered with the thread. A shared settings lock is
// enough because the map does not change; the setting's own lock keeps out ticks and writes.
int StatisticsVariableImpl::ResetSetting(const char* name) {
  const std::string key = Text(name);
  {
    std::shared_lock<std::shared_mutex> lock(m_settingsLock);
    auto it = m_settings.find(key);
    if (it != m_settings.end()) {
      SettingLock hold(it->second.get());
      it->second->Reset();
      return SM_OK;
    }
  }
  Report(SM_NOT_FOUND, ": StatisticsVariableImpl::ResetSetting() - setting " + key + " was not found.");
  return SM_NOT_FOUND;
}

// Feeds one value to all settings of the variable. The type check comes first because the cast
// below relies on it: WriteInt64 on an INT32 variable reports SM_TYPE_MISMATCH and writes nothing.
// Writers share the settings lock, so they can run in parallel and wait for each other only at a
// single setting.
template <class T>
void StatisticsVariableImpl::WriteT(T value, int type, const char* operation) {
  if (m_type != type) {
    Report(SM_TYPE_MISMATCH, std::string(": StatisticsVariableImpl::") + operation +
                                 " - variable type mismatch. Variable type is " + TypeName(m_type));
    return;
  }
  std::shared_lock<std::shared_mutex> lock(m_settingsLock);
  for (auto& kv : m_settings) {
    // The settings of a variable are all of its own type.
    auto* setting = static_cast<StatisticsEntityImpl<T>*>(kv.second.get());
    SettingLock hold(setting);
    // SetCurrent and Write stay under one hold; otherwise another writer could replace the current
    // value between them, and one value would be counted twice and the other lost.
    setting->SetCurrent(value);
    try {
      setting->Write();
    } catch (const std::exception&) {
      // Out of memory for a windowed extreme: this value is dropped for this setting.
    }
  }
}

// Each method fixes the pair of C++ type and type code that WriteT checks; the two must agree with
// the class MakeEntity creates for that code.
void StatisticsVariableImpl::WriteInt32(std::int32_t v) { WriteT(v, QVN_DATA_TYPE_INT32, "WriteInt32()"); }
void StatisticsVariableImpl::WriteInt64(std::int64_t v) { WriteT(v, QVN_DATA_TYPE_INT64, "WriteInt64()"); }
void StatisticsVariableImpl::WriteUInt32(std::uint32_t v) { WriteT(v, QVN_DATA_TYPE_UINT32, "WriteUInt32()"); }
void StatisticsVariableImpl::WriteUInt64(std::uint64_t v) { WriteT(v, QVN_DATA_TYPE_UINT64, "WriteUInt64()"); }
void StatisticsVariableImpl::WriteFloat(float v) { WriteT(v, QVN_DATA_TYPE_FLOAT, "WriteFloat()"); }
void StatisticsVariableImpl::WriteDouble(double v) { WriteT(v, QVN_DATA_TYPE_DOUBLE, "WriteDouble()"); }

// Sends a value straight to the listeners, past the settings and without comparing its type with
// the variable's. The one m_value is reused for all publishes, so the mutex is held through the
// callbacks to keep it unchanged while they read it. A listener must not publish on the same
// variable from OnValue, since the mutex is not recursive.
template <class F>
void StatisticsVariableImpl::Publish(F&& store) {
  std::lock_guard<std::mutex> publish(m_publishMutex);
  store(m_value);
  std::shared_lock<std::shared_mutex> lock(m_listenersLock);
  for (StatisticsVariableEventsListener* l : m_listeners) l->OnValue(this, &m_value);
}

void StatisticsVariableImpl::PublishInt32(std::int32_t v) { Publish([&](StatisticsValueImpl& r) { r.Set(v); }); }
void StatisticsVariableImpl::PublishInt64(std::int64_t v) { Publish([&](StatisticsValueImpl& r) { r.Set(v); }); }
void StatisticsVariableImpl::PublishUInt32(std::uint32_t v) { Publish([&](StatisticsValueImpl& r) { r.Set(v); }); }
void StatisticsVariableImpl::PublishUInt64(std::uint64_t v) { Publish([&](StatisticsValueImpl& r) { r.Set(v); }); }
void StatisticsVariableImpl::PublishFloat(float v) { Publish([&](StatisticsValueImpl& r) { r.Set(v); }); }
void StatisticsVariableImpl::PublishDouble(double v) { Publish([&](StatisticsValueImpl& r) { r.Set(v); }); }
void StatisticsVariableImpl::PublishString(const char* v) { Publish([&](StatisticsValueImpl& r) { r.SetString(v); }); }
void StatisticsVariableImpl::PublishBool(bool v) { Publish([&](StatisticsValueImpl& r) { r.Set(v); }); }

// Needs no publish mutex, because the value belongs to the result message and not to m_value.
void StatisticsVariableImpl::NotifyValue(const StatisticsValue* value) {
  std::shared_lock<std::shared_mutex> lock(m_listenersLock);
  for (StatisticsVariableEventsListener* l : m_listeners) l->OnValue(this, value);
}

// `told` is shared by the calls for one step. If a listener is on variables A and B, the insert
// succeeds for A and fails for B, so OnStepDelivered runs once.
void StatisticsVariableImpl::NotifyStepDelivered(std::set<StatisticsVariableEventsListener*>& told) {
  std::shared_lock<std::shared_mutex> lock(m_listenersLock);
  for (StatisticsVariableEventsListener* l : m_listeners)
    if (told.insert(l).second) l->OnStepDelivered();
}

// Takes the settings out of the thread's set before destroying them, as a running step could
// otherwise reach a freed entity. Listeners are only forgotten, not deleted.
void StatisticsVariableImpl::OnFinalRelease() {
  {
    std::unique_lock<std::shared_mutex> lock(m_listenersLock);
    m_listeners.clear();
  }
  std::unique_lock<std::shared_mutex> lock(m_settingsLock);
  for (auto& kv : m_settings)
    if (m_thread) m_thread->RemoveSetting(kv.second.get());
  m_settings.clear();
}

// ---- statistics manager

StatisticsManagerImpl::StatisticsManagerImpl(const std::string& name, CTimerThread* timer)
    : m_name(name), m_timer(timer), m_thread(new StatisticsThread()) {
  // The thread runs before the timer knows it, so the first tick finds a working queue. With a
  // null timer m_timerId stays 0, which the final release reads as nothing to unregister.
  m_thread->Start();
  if (m_timer) m_timerId = m_timer->AddListener(m_thread.get(), 1, true);
}

// Handlers run on the thread that met the error, under the shared lock, so they must not add or
// remove handlers of this manager. The text pointer is good only for the duration of the call.
void StatisticsManagerImpl::ReportError(std::uint32_t code, const std::string& text) {
  std::shared_lock<std::shared_mutex> lock(m_handlersLock);
  for (StatisticsErrorHandler* h : m_handlers) h->OnError(code, text.c_str());
}

void StatisticsManagerImpl::ReportOwn(std::uint32_t code, const std::string& rest) {
  ReportError(code, "Statistics Manager " + m_name + rest);
}

int StatisticsManagerImpl::AddErrorHandler(StatisticsErrorHandler* handler) {
  if (!handler) {
    ReportOwn(SM_INVALID_PARAMETER, ": StatisticsManagerImpl::AddErrorHandler() - invalid parameter.");
    return SM_INVALID_PARAMETER;
  }
  std::unique_lock<std::shared_mutex> lock(m_handlersLock);
  m_handlers.insert(handler);
  return SM_OK;
}

int StatisticsManagerImpl::RemoveErrorHandler(StatisticsErrorHandler* handler) {
  if (!handler) {
    ReportOwn(SM_INVALID_PARAMETER, ": StatisticsManagerImpl::RemoveErrorHandler() - invalid parameter.");
    return SM_INVALID_PARAMETER;
  }
  std::unique_lock<std::shared_mutex> lock(m_handlersLock);
  m_handlers.erase(handler);
  return SM_OK;
}

// Finds or creates a variable, and the caller gets its own reference. An existing name with
// another type still returns the variable: asking for "load" as DOUBLE when it was made as INT32
// sets `variable` and returns SM_TYPE_MISMATCH, and that reference must be released too. The type
// code is not checked here; a variable of unknown type is created and later refuses settings.
int StatisticsManagerImpl::GetStatisticsVariable(const char* name, int type,
                                                 StatisticsVariable** variable) {
  if (!variable) return SM_INVALID_PARAMETER;
  *variable = nullptr;
  const std::string key = Text(name);
  {
    std::shared_lock<std::shared_mutex> lock(m_variablesLock);
    auto it = m_variables.find(key);
    if (it != m_variables.end()) {
      // The reference is taken while the lock is held, since a concurrent removal could otherwise
      // release the variable between the find and this call.
      it->second->AddRef();
      *variable = it->second;
      return it->second->GetType() == type ? SM_OK : SM_TYPE_MISMATCH;
    }
  }
  if (!IsValidName(name)) {
    ReportOwn(SM_INVALID_PARAMETER,
              ": StatisticsManagerImpl::GetStatisticsVariable() - incorrect variable name " + key + ".");
    return SM_INVALID_PARAMETER;
  }
  std::unique_lock<std::shared_mutex> lock(m_variablesLock);
  auto it = m_variables.find(key);  // another caller may have made it meanwhile
  if (it == m_variables.end())
    it = m_variables.emplace(key, new StatisticsVariableImpl(key, type, this, m_thread.get())).first;
  // This reference is the caller's. The map keeps its own, which is given up on removal or at the
  // manager's final release.
  it->second->AddRef();
  *variable = it->second;
  return it->second->GetType() == type ? SM_OK : SM_TYPE_MISMATCH;
}

// The name is looked up before `type` is checked, so an unknown name with a null `type` gives
// SM_NOT_FOUND. No error handler is called.
int StatisticsManagerImpl::GetVariableType(const char* name, int* type) {
  std::shared_lock<std::shared_mutex> lock(m_variablesLock);
  auto it = m_variables.find(Text(name));
  if (it == m_variables.end()) return SM_NOT_FOUND;
  if (!type) return SM_INVALID_PARAMETER;
  *type = it->second->GetType();
  return SM_OK;
}

int StatisticsManagerImpl::GetVariableNames(StringList** names) {
  if (!names) return SM_INVALID_PARAMETER;
  auto* list = new StringListImpl();
  {
    std::shared_lock<std::shared_mutex> lock(m_variablesLock);
    for (const auto& kv : m_variables) list->Add(kv.first);
  }
  *names = list;
  return SM_OK;
}

int StatisticsManagerImpl::RemoveStatisticsVariable(const char* name) {
  const std::string key = Text(name);
  StatisticsVariableImpl* removed = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(m_variablesLock);
    auto it = m_variables.find(key);
    if (it != m_variables.end()) {
      removed = it->second;
      m_variables.erase(it);
    }
  }
  if (!removed) {
    ReportOwn(SM_NOT_FOUND,
              ": StatisticsManagerImpl::GetStatisticsVariable() - variable " + key + " was not found.");
    return SM_NOT_FOUND;
  }
  // Released outside the lock, so a final release with its own locking does not run under
  // m_variablesLock. Callers that hold references keep the variable alive, though a new request
  // for the name creates another one.
  removed->Release();
  return SM_OK;
}

// The order matters: first the timer stops sending ticks, then both threads end, and only then are
// handlers and variables let go, so no step or delivery runs during the cleanup.
void StatisticsManagerImpl::OnFinalRelease() {
  if (m_timer && m_timerId) m_timer->RemoveListener(m_timerId);
  m_thread->StopAll();
  {
    std::unique_lock<std::shared_mutex> lock(m_handlersLock);
    m_handlers.clear();
  }
  std::vector<StatisticsVariableImpl*> variables;
  {
    std::unique_lock<std::shared_mutex> lock(m_variablesLock);
    for (auto& kv : m_variables) variables.push_back(kv.second);
    m_variables.clear();
  }
  // The variables still call RemoveSetting on the thread object in their final release, so it has
  // to exist here although its threads have stopped.
  for (StatisticsVariableImpl* v : variables) v->Release();
  // The per-second thread object goes with the manager, after the variables.
}

// ---- instance manager

InstanceManagerImpl::InstanceManagerImpl(std::chrono::microseconds tick) : m_tick(tick) {}

// Same find-or-create pattern as for variables, with a second find under the exclusive lock.
// Failures show only in the return code, as there are no error handlers at this level.
int InstanceManagerImpl::GetStatisticsManager(const char* name, StatisticsManager** manager) {
  if (!manager) return SM_INVALID_PARAMETER;
  *manager = nullptr;
  const std::string key = Text(name);
  {
    std::shared_lock<std::shared_mutex> lock(m_managersLock);
    auto it = m_managers.find(key);
    if (it != m_managers.end()) {
      it->second->AddRef();
      *manager = it->second;
      return SM_OK;
    }
  }
  if (!IsValidName(name)) return SM_INVALID_PARAMETER;
  std::unique_lock<std::shared_mutex> lock(m_managersLock);
  auto it = m_managers.find(key);
  if (it == m_managers.end()) {
    CTimerThread* timer;
    {
      // The timer mutex is taken inside the managers lock, so code that holds the timer mutex must
      // not go for the managers lock. A manager made before StartTimer gets a null timer and is
      // not attached to one later.
      std::lock_guard<std::mutex> t(m_timerMutex);
      timer = m_timer.get();
    }
    it = m_managers.emplace(key, new StatisticsManagerImpl(key, timer)).first;
  }
  it->second->AddRef();
  *manager = it->second;
  return SM_OK;
}

int InstanceManagerImpl::GetStatisticsManagerNames(StringList** names) {
  if (!names) return SM_INVALID_PARAMETER;
  auto* list = new StringListImpl();
  {
    std::shared_lock<std::shared_mutex> lock(m_managersLock);
    for (const auto& kv : m_managers) list->Add(kv.first);
  }
  *names = list;
  return SM_OK;
}

int InstanceManagerImpl::RemoveStatisticsManager(const char* name) {
  StatisticsManagerImpl* removed = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(m_managersLock);
    auto it = m_managers.find(Text(name));
    if (it == m_managers.end()) return SM_NOT_FOUND;
    removed = it->second;
    m_managers.erase(it);
  }
  // The final release may stop and wait for the manager's threads, so it runs after the lock is
  // gone and other lookups are not held up.
  removed->Release();
  return SM_OK;
}

// Repeated calls keep the running timer and also return SM_OK.
int InstanceManagerImpl::StartTimer() {
  std::lock_guard<std::mutex> lock(m_timerMutex);
  if (!m_timer) {
    m_timer.reset(new CTimerThread(m_tick));
    m_timer->Start();
  }
  return SM_OK;
}

void InstanceManagerImpl::OnFinalRelease() {
  std::unique_ptr<CTimerThread> timer;
  {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    // Moved to a local so that it is stopped without the mutex held, yet lives to the end of the
    // function: each manager keeps a raw pointer to it and calls RemoveListener in its final
    // release.
    timer = std::move(m_timer);
  }
  if (timer) timer->Stop();
  std::vector<StatisticsManagerImpl*> managers;
  {
    std::unique_lock<std::shared_mutex> lock(m_managersLock);
    for (auto& kv : m_managers) managers.push_back(kv.second);
    m_managers.clear();
  }
  for (StatisticsManagerImpl* m : managers) m->Release();
  // `timer` is deleted here, after the managers removed their registrations.
}

// ---- container

int ContainerImpl::GetInterface(const GUID& iid, InstanceManager** out) {
  if (!out) return SM_INVALID_PARAMETER;
  if (iid != IID_InstanceManager) return SM_UNKNOWN_INTERFACE;
  {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    if (m_instanceManager) {
      m_instanceManager->AddRef();
      *out = m_instanceManager;
      return SM_OK;
    }
  }
  std::unique_lock<std::shared_mutex> lock(m_lock);
  if (!m_instanceManager) {
    m_instanceManager = new InstanceManagerImpl(m_tick);
    // Started before the pointer goes to a caller, so managers obtained through it find a timer.
    m_instanceManager->StartTimer();
  }
  m_instanceManager->AddRef();
  *out = m_instanceManager;
  return SM_OK;
}

void ContainerImpl::OnFinalRelease() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  // Gives up the container's own reference; callers that still hold one keep the instance manager
  // and its timer running.
  if (m_instanceManager) m_instanceManager->Release();
  m_instanceManager = nullptr;
}

}  // namespace statman
}  // namespace QVN
