/*
 * Loads the bus library, registers the application with the bus and carries the program's log
 * records to it. Connect obtains the container and its managers, binds the settings listener and
 * opens the log queue; RegisterContainer later binds further objects to groups found by
 * application code. The free log functions share one process-wide connector: Post queues a record,
 * the queue's thread takes it up, and Write sends it through the trace manager. ReleaseBus takes
 * this down again, draining the queue while the trace manager is still held and unloading the
 * library last.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "support/mb_connector.h"
#include "support/string_helpers.h"

namespace {

// Nine digits at most, so the value cannot pass 999999999 and the 32-bit arithmetic never wraps. A
// sign, a space or an empty string is refused, and *out then keeps its old value.
bool ParseNumber(const std::string& s, std::uint32_t* out) {
  if (s.empty() || s.size() > 9) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

// "Name_M.m": the name is all but the last four characters, the version the
// last three, split at "." into exactly two decimal numbers.
bool SplitApplicationCode(const std::string& code, std::string* name, std::uint32_t* major, std::uint32_t* minor) {
  // "VexlorScanSrv_1.0" gives the name "VexlorScanSrv" and the numbers 1 and 0; four characters or
  // fewer would leave no name.
  if (code.size() <= 4) return false;
  *name = code.substr(0, code.size() - 4);
  const std::string version = code.substr(code.size() - 3);
  const auto dot = version.find('.');
  if (dot == std::string::npos || version.find('.', dot + 1) != std::string::npos) return false;
  // Both sides of the dot need a digit, so within three characters the dot can stand only in the
  // middle and each number has one digit.
  return ParseNumber(version.substr(0, dot), major) && ParseNumber(version.substr(dot + 1), minor);
}

// The record as UTF-8. A UTF-16 unit without its pair has no UTF-8 form:
// it becomes "?" rather than bytes that are no valid UTF-8.
std::string RecordText(const std::u16string& text) {
  // Filled at the first unpaired unit; text without one is converted straight from the argument,
  // with no copy.
  std::u16string checked;
  const std::u16string* source = &text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    // D83D DE00 is kept as a pair, while D83D followed by "A" becomes "?A". The index test keeps
    // the look-ahead inside the text.
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;  // a whole pair
      continue;
    }
    if (high || low) {
      if (source == &text) {
        checked = text;
        source = &checked;
      }
      checked[i] = u'?';
    }
  }
  return QVN::StringHelpers::ConvertToNarrow(*source, QVN::StringHelpers::GetUtf8Locale());
}

std::string ProgramFolder() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// The queue thread that sends the log records (empty name).
class CMBConnectorImpl::CLogQueue : public QVN::CQueueThread {
 public:
  explicit CLogQueue(CMBConnectorImpl* owner) : QVN::CQueueThread(std::string()), owner_(owner) {}
  // The thread is stopped while this derived part still exists, because it calls the OnMessage
  // overridden here.
  ~CLogQueue() override { Stop(); }

 protected:
  void OnMessage(QVN::CMessage* message) override {
    if (message->GetId() == CLogMsg::kMessageId) {
      auto* record = static_cast<CLogMsg*>(message);
      if (record->m_owner) record->m_owner->Write(record->m_level, record->m_text);
      // Called for each log record taken off the queue, even when Write found its level disabled.
      owner_->OnRecordHandled();
    }
  }

 private:
  CMBConnectorImpl* owner_;
};

// The connector's own group listener: every change may pass; nothing is done
// with the reports (the subscription keeps the group's values current).
class CMBConnectorImpl::CPassAllListener : public QVN::MB::GroupEventsListener {
 public:
  bool OnChangingValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*) override { return true; }
  void OnChangeValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) override {}
  bool OnCreatingGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override { return true; }
  void OnCreateGroup(QVN::MB::Group*, QVN::MB::Group*) override {}
  bool OnRemovingGroup(QVN::MB::Group*, QVN::MB::Group*) override { return true; }
  void OnRemoveGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override {}
};

CMBConnectorImpl::CMBConnectorImpl() : passAll_(std::make_unique<CPassAllListener>()) {}

CMBConnectorImpl::~CMBConnectorImpl() {
  Disconnect();
  module_.Unload();
}

// Trailing slashes of either kind are cut, and an empty folder means that of the running program:
// "/opt/x//" gives "/opt/x/libmsgbus.so".
std::string CMBConnectorImpl::LibraryPath(const std::u16string& folder) {
  std::string dir = QVN::StringHelpers::ConvertToNarrow(folder, QVN::StringHelpers::GetUtf8Locale());
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  if (dir.empty()) dir = ProgramFolder();
  return dir + "/libmsgbus.so";
}

// Works in stages that build on each other: library, container, registration, managers, settings
// listener, log queue. From the Register call on, a failing stage calls Unregister before
// answering false. A null listener skips the binding stage.
bool CMBConnectorImpl::Connect(const std::string& applicationCode, IVariableContainer* listener,
                               const std::u16string& folder) {
  // A second connect would otherwise leave the old registration and its
  // sessions behind; end them first, keeping the library.
  if (connected_) ReleaseBus(false);

  if (!create_) {
    // Loaded by absolute path; the current directory is left alone. A library
    // held already stays (the quiet loader refuses a second load).
    const std::string path = LibraryPath(folder);
    // A relative folder is refused here, since the loader would resolve it against the current
    // directory.
    if (path.empty() || path[0] != '/') return false;
    module_.Load(path);
    create_ = reinterpret_cast<QVN::MB::Container* (*)()>(module_.GetSymbol("CreateMBContainer"));
    if (!create_) return false;
  }

  container_.Attach(create_());
  if (!container_) return false;
  if (!QueryContainer(container_.Get(), QVN::MB::IID_Instance, instance_)) return false;

  std::string name;
  std::uint32_t major = 0, minor = 0;
  if (!SplitApplicationCode(applicationCode, &name, &major, &minor)) return false;

  if (instance_->Register(name.c_str(), major, minor, 0, 0) != 0) {
    instance_->Unregister();
    return false;
  }

  CKVDPtr<QVN::MB::TraceManager> trace;
  if (!QueryContainer(container_.Get(), QVN::MB::IID_TraceManager, trace) ||
      !QueryContainer(container_.Get(), QVN::MB::IID_DataBaseManager, database_) ||
      !QueryContainer(container_.Get(), QVN::MB::IID_KeepAliveManager, keepAlive_)) {
    instance_->Unregister();
    return false;
  }

  if (listener) {
    CKVDPtr<QVN::MB::Group> root, app;
    // ok carries the first failure along the chain: once it is false, the later calls are not
    // made. The root group is bound before the application group.
    bool ok = database_->GetRootGroup(root.Receive()) == 0 && root && listener->BindRootGroup(root.Get());
    ok = ok && database_->GetApplicationGroup(app.Receive()) == 0 && app && listener->BindApplicationGroup(app.Get());
    if (!ok) {
      instance_->Unregister();
      return false;
    }
    // The plain pointer is kept until ReleaseBus calls Unbind on it, so the listener must outlive
    // the connection.
    listeners_.push_back(listener);
  }

  {
    std::lock_guard<std::mutex> g(traceLock_);
    // Set before the queue starts, so that the worker finds a trace manager for its first record.
    trace_ = std::move(trace);
  }
  keepAliveHandler_ = nullptr;
  {
    // A queue thread runs once; every connect starts a new one so that
    // logging goes on after a disconnect.
    std::unique_lock<std::shared_mutex> g(queueLock_);
    queue_ = std::make_unique<CLogQueue>(this);
    queued_ = 0;
    queue_->Start();
    // Set under the exclusive lock after Start; Post checks it again under the shared lock and so
    // cannot push to a queue that is not running.
    accepting_ = true;
  }
  connected_ = true;
  return true;
}

// Needs a finished Connect. The container is remembered only when it accepted both groups, and it
// must then live until the connection is released, which calls its Unbind.
bool CMBConnectorImpl::RegisterContainer(const std::string& applicationCode, IVariableContainer* container) {
  if (!container || !connected_ || !database_) return false;
  CKVDPtr<QVN::MB::Group> root, group;
  if (database_->GetRootGroup(root.Receive()) != 0 || !root) return false;
  if (root->GetGroup(applicationCode.c_str(), group.Receive()) != 0 || !group) return false;
  {
    // The subscription stays until Disconnect even when the object refuses
    // the group, so that the values the bus keeps for it stay current for a
    // later attempt.
    std::lock_guard<std::mutex> g(registeredLock_);
    // One subscription serves an application code, however many containers are registered under it
    // or attempts are made.
    if (!subscribed_.count(applicationCode)) {
      if (group->AddListener(passAll_.get()) != 0) {
        group->RemoveListener(passAll_.get());
        return false;
      }
      subscribed_.emplace(applicationCode, group);
    }
  }
  // Called without registeredLock_, so the container's own code does not run under the connector's
  // lock.
  if (!container->BindRootGroup(root.Get()) || !container->BindApplicationGroup(group.Get())) return false;
  std::lock_guard<std::mutex> g(registeredLock_);
  registered_.push_back(Registered{applicationCode, container, std::move(group)});
  return true;
}

// The first handler given stays until the bus is released; later calls change only the period and
// ignore the handler argument. Without a handler on either side there is nothing to do, and the
// answer is true.
bool CMBConnectorImpl::SetKeepAliveHandler(QVN::MB::KeepAliveHandler* handler, std::uint32_t period) {
  if (!keepAlive_) return false;
  if (keepAliveHandler_) {
    keepAlive_->SetInterval(period);
    return true;
  }
  if (!handler) return true;
  if (keepAlive_->AddHandler(handler) != 0) return false;
  // Remembered before the interval is set, so ReleaseBus removes the handler even if SetInterval
  // fails.
  keepAliveHandler_ = handler;
  return keepAlive_->SetInterval(period) == 0;
}

void CMBConnectorImpl::ReleaseBus(bool freeLibrary) {
  // 1. Stop taking records and drain those queued before the stop.
  std::unique_ptr<CLogQueue> queue;
  {
    std::unique_lock<std::shared_mutex> g(queueLock_);
    accepting_ = false;
    // The queue is taken out under the lock but stopped outside it, so a thread in Post can get
    // the shared lock, see accepting_ false and leave.
    queue = std::move(queue_);
  }
  if (queue) {
    queue->Stop();
    queue.reset();
  }
  // 2. Keep-alive handler, then the settings listeners.
  if (keepAliveHandler_ && keepAlive_) keepAlive_->RemoveHandler(keepAliveHandler_);
  keepAliveHandler_ = nullptr;
  for (IVariableContainer* l : listeners_) l->Unbind();
  listeners_.clear();
  std::vector<Registered> registered;
  {
    std::lock_guard<std::mutex> g(registeredLock_);
    // The list is swapped out so that the Unbind calls below run without the lock.
    registered.swap(registered_);
  }
  std::map<std::string, CKVDPtr<QVN::MB::Group>> subscribed;
  {
    std::lock_guard<std::mutex> g(registeredLock_);
    subscribed.swap(subscribed_);
  }
  for (Registered& r : registered) {
    r.container->Unbind();
    r.group.Reset();
  }
  for (auto& s : subscribed) s.second->RemoveListener(passAll_.get());
  // 3. Managers; the level tests answer false from here on.
  keepAlive_.Reset();
  database_.Reset();
  CKVDPtr<QVN::MB::TraceManager> trace;
  {
    std::lock_guard<std::mutex> g(traceLock_);
    // A thread that copied the pointer earlier keeps its own reference and can finish its call.
    trace = std::move(trace_);
  }
  trace.Reset();
  // 4. Registration and container.
  if (instance_) instance_->Unregister();
  instance_.Reset();
  container_.Reset();
  connected_ = false;
  // The library's code must stay loaded until the objects above are released. With freeLibrary
  // false, create_ survives and the next Connect skips the loading.
  if (freeLibrary) {
    create_ = nullptr;
    module_.Unload();
  }
}

void CMBConnectorImpl::Disconnect() { ReleaseBus(true); }

// The pointer is copied under the lock and called outside it, so a slow bus call does not block
// other loggers. Without a connection the answer is false.
bool CMBConnectorImpl::IsLevelEnabled(int level) {
  CKVDPtr<QVN::MB::TraceManager> trace;
  {
    std::lock_guard<std::mutex> g(traceLock_);
    trace = trace_;
  }
  return trace && level >= 0 && trace->IsEnabled(static_cast<std::uint32_t>(level));
}

// Runs on the queue's thread for posted records. The level is tested here again, as it may have
// been switched off while the record waited.
void CMBConnectorImpl::Write(int level, const std::u16string& text) {
  CKVDPtr<QVN::MB::TraceManager> trace;
  {
    std::lock_guard<std::mutex> g(traceLock_);
    trace = trace_;
  }
  if (!trace || level < 0 || !trace->IsEnabled(static_cast<std::uint32_t>(level))) return;
  const std::string narrow = RecordText(text);
  trace->SendTrace(static_cast<std::uint32_t>(level), narrow.c_str());
}

// Sends at once on the caller's thread, past the queue. The level -2 becomes 4294967294 as an
// unsigned number; Write refuses negative levels, so it could not carry this one. Answers 0 when
// nothing was sent, else what SendTrace returned.
std::uint32_t CMBConnectorImpl::WriteIncident(const std::u16string& text) {
  CKVDPtr<QVN::MB::TraceManager> trace;
  {
    std::lock_guard<std::mutex> g(traceLock_);
    trace = trace_;
  }
  const std::uint32_t level = static_cast<std::uint32_t>(-2);
  if (!trace || !trace->IsEnabled(level)) return 0;
  const std::string narrow = RecordText(text);
  return trace->SendTrace(level, narrow.c_str());
}

void CMBConnectorImpl::Post(int level, const char16_t* file, int line, const char16_t* text) {
  // Records outside a connection are dropped at once, not kept for later.
  if (!accepting_) {
    dropped_.fetch_add(1);
    return;
  }
  auto* record = new CLogMsg(this, level, file, line, text);
  std::shared_lock<std::shared_mutex> g(queueLock_);
  // fetch_add gives the count before the addition: with a limit of 3, the old counts 0, 1 and 2
  // pass and 3 is refused. The state is tested again because ReleaseBus may have run since the
  // unlocked test.
  if (!accepting_ || !queue_ || queued_.fetch_add(1) >= kMaxQueuedRecords) {
    // Both conditions hold exactly when the fetch_add above was reached, so the count is taken
    // back only if it was raised; the shared lock keeps them from changing in between.
    if (accepting_ && queue_) queued_.fetch_sub(1);
    dropped_.fetch_add(1);
    record->Release();
    return;
  }
  if (queue_->Push(record) != 0) {
    queued_.fetch_sub(1);
    dropped_.fetch_add(1);
    // A record the queue did not take is still owned here and must be released.
    record->Release();
  }
}

// ---- the free log functions and trace scopes ----

namespace {
CMBConnectorImpl& Connector() { return tvk::singleton<CMBConnectorImpl>::instance(); }
}  // namespace

bool IsLogLevelEnabled0() { return Connector().IsLevelEnabled(0); }
bool IsLogLevelEnabled1() { return Connector().IsLevelEnabled(1); }
bool IsLogLevelEnabled2() { return Connector().IsLevelEnabled(2); }
bool IsLogLevelEnabled3() { return Connector().IsLevelEnabled(3); }

// The four writers do not test the level; a caller that wants to spare the record's cost asks
// IsLogLevelEnabled first, as CTraceScope does.
void WriteLog0(const char16_t* file, int line, const char16_t* text) { Connector().Post(0, file, line, text); }
void WriteLog1(const char16_t* file, int line, const char16_t* text) { Connector().Post(1, file, line, text); }
void WriteLog2(const char16_t* file, int line, const char16_t* text) { Connector().Post(2, file, line, text); }
void WriteLog3(const char16_t* file, int line, const char16_t* text) { Connector().Post(3, file, line, text); }

// Only the pointers are kept, so file and name must stay valid until the scope ends.
CTraceScope::CTraceScope(const char16_t* file, int line, const char16_t* name)
    : m_file(file), m_line(line), m_name(name) {
  if (IsLogLevelEnabled3()) WriteLog3(m_file, m_line, u"Entering " + std::u16string(m_name ? m_name : u""));
}

CTraceScope::~CTraceScope() {
  // The level is asked anew, so a change during the scope can leave an entry without its exit, or
  // the reverse.
  if (IsLogLevelEnabled3()) WriteLog3(m_file, m_line, u"Exiting " + std::u16string(m_name ? m_name : u""));
}
