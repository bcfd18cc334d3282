#include "adminconsole/console.h"
#include "adminconsole/widgets.h"

#include <Wt/WLayout.h>
#include <Wt/WServer.h>
#include <Wt/WValidator.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "adminconsole/groups/profilestore.h"
#include "adminconsole/policy/consolehelpers.h"
#include "explorer/display.h"
#include "support/mb_connector.h"
#include "support/mb_settings.h"
#include "support/singleton.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

const char* const kApplicationCode = "AdminWebConsole_1.0";
const char* const kIncidentsApplication = "VexlorIncidentsRegistrator_1.0";

namespace {

const char16_t kFile[] = u"adminconsole/console.cpp";

void Trace(int level, const std::string& text) {
  const std::u16string w = QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale());
  switch (level) {
    case 0: if (IsLogLevelEnabled0()) WriteLog0(kFile, 0, w); break;
    case 1: if (IsLogLevelEnabled1()) WriteLog1(kFile, 0, w); break;
    case 2: if (IsLogLevelEnabled2()) WriteLog2(kFile, 0, w); break;
    default: if (IsLogLevelEnabled3()) WriteLog3(kFile, 0, w); break;
  }
}

CMBConnectorImpl& Connector() { return tvk::singleton<CMBConnectorImpl>::instance(); }

// The bound variables of "Application Localization".
class CMBAppSettingsStorage : public IVariableContainer {
 public:
  bool BindRootGroup(QVN::IBase*) override { return true; }
  bool BindApplicationGroup(QVN::IBase* group) override {
    auto* g = dynamic_cast<QVN::MB::Group*>(group);
    if (!g) return false;
    if (!HasChildGroup(g, "Application Localization")) return false;
    currentLocale.Open("CurrentLocale", g, "Application Localization");
    rowMaxNumber.Open("RowMaxNumber", g, "Application Localization");
    updateTaskName.Open("UpdateTaskName", g, "Application Localization");
    return true;
  }
  void Unbind() override {
    currentLocale.m_variable.Reset();
    rowMaxNumber.m_variable.Reset();
    updateTaskName.m_variable.Reset();
  }
  CMBSingleSetting currentLocale, rowMaxNumber, updateTaskName;
};

CMBAppSettingsStorage& Storage() { return tvk::singleton<CMBAppSettingsStorage>::instance(); }

}  // namespace

std::string FirstHostAddress() {
  const char* v = std::getenv("KVD_REMOTE_ADDRESS");
  if (!v || !*v) return "127.0.0.1:2056";
  std::string a = v;
  if (a.compare(0, 8, "0.0.0.0:") == 0) a = "127.0.0.1" + a.substr(7);
  else if (a == "0.0.0.0") a = "127.0.0.1:2056";
  return a;
}

std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// ================================================================== CMBSettingsClient

CMBSettingsClient::CMBSettingsClient()
    : storeAddress(FirstHostAddress()), updateTaskName(u"Vexlor For Exchange Update Task") {}

CMBSettingsClient::~CMBSettingsClient() = default;

CMBSettingsClient& CMBSettingsClient::Instance() { return tvk::singleton<CMBSettingsClient>::instance(); }

bool CMBSettingsClient::Open() {
  std::lock_guard<std::mutex> up(upgrade);
  {
    std::shared_lock<std::shared_mutex> r(lock);
    if (state == 1) return true;
    if (state == 2) return false;
  }
  {
    std::unique_lock<std::shared_mutex> w(lock);
    if (state == 0) {
      if (!Connector().Connect(kApplicationCode, &Storage(), std::u16string())) {
        Trace(0, "Unable to join the message bus as " + std::string(kApplicationCode));
        return false;
      }
      state = 1;
    } else {
      return state == 1;
    }
  }
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::CMBSettingsClient::Open");
  try {
    currentLocale = Storage().currentLocale.ReadString();
    rowMaxNumber = static_cast<std::int32_t>(Storage().rowMaxNumber.GetUInt32());
    updateTaskName = Storage().updateTaskName.ReadWString();
  } catch (const std::exception&) {
    Trace(0, "Application Settings variables unexpected error!");
  }
  return true;
}

void CMBSettingsClient::Close() {
  std::unique_lock<std::shared_mutex> w(lock);
  if (state != 1) return;
  state = 2;
  Trace(2, "Disconnecting..");
  for (ISAConsole* c : consoles) c->Shutdown();
  Connector().Disconnect();
}

void CMBSettingsClient::AddConsole(ISAConsole* console) {
  std::unique_lock<std::shared_mutex> w(lock);
  if (state == 1) consoles.insert(console);
}

void CMBSettingsClient::RemoveConsole(ISAConsole* console) {
  std::unique_lock<std::shared_mutex> w(lock);
  consoles.erase(console);
}

std::int32_t CMBSettingsClient::GetState() {
  std::shared_lock<std::shared_mutex> r(lock);
  return state;
}

std::size_t CMBSettingsClient::ConsoleCount() {
  std::shared_lock<std::shared_mutex> r(lock);
  return consoles.size();
}

// ================================================================== MSSettingsClient

std::string MakeProfilePath(const std::string& profile, const char* subPath) {
  return "/Application Settings/Profiles/" + profile + (subPath ? subPath : "");
}

std::string MakeSettingPath(const std::string& application, const std::string& path) {
  return "/" + application + path;
}

std::string MakeSettingPath(const std::string& application, const char* path) {
  return "/" + application + (path ? path : "");
}

void HostConnection::Close() {
  QVN::MS::SyncTraceManager* t = nullptr;
  QVN::MS::ConnectionPointContainer* p = nullptr;
  QVN::MS::TraceEventsListener* l = nullptr;
  QVN::MS::SyncClient* s = nullptr;
  QVN::MS::Container* c = nullptr;
  {
    // Callers that hold the lock shared finish first; after this no call reaches the store.
    std::unique_lock<std::shared_mutex> w(lock);
    connected = false;
    std::swap(t, traces);
    std::swap(p, points);
    std::swap(l, listener);
    std::swap(s, sync);
    std::swap(c, container);
  }
  // Outside the lock: a trace callback in flight may still take it shared.
  if (t) {
    t->RemoveNotify();
    t->Release();
  }
  if (p) {
    if (l) p->Unadvise(QVN::MS::IID_TraceEventsListener, l);
    p->Release();
  }
  if (s) {
    s->Disconnect();
    s->Release();
  }
  if (c) c->Release();
}

HostConnection::~HostConnection() { Close(); }

MSSettingsClient::~MSSettingsClient() {
  // The client that was advised goes: its connection is closed (no callback reaches it).
  if (!conn_) return;
  bool advised = false;
  {
    std::shared_lock<std::shared_mutex> r(conn_->lock);
    advised = conn_->listener == static_cast<QVN::MS::TraceEventsListener*>(this);
  }
  if (advised) conn_->Close();
}

std::uint32_t MSSettingsClient::Initialize(const std::string& address, const std::string& user,
                                           const std::string& password) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::Initialize");
  auto c = std::make_shared<HostConnection>();
  c->container = CreateContainer();
  if (!c->container) return 7;
  QVN::IBase* p = nullptr;
  std::uint32_t rc = c->container->GetInterface(QVN::MS::IID_SyncClient, &p);
  if (rc != 0 || !p) return rc ? rc : 7;
  c->sync = static_cast<QVN::MS::SyncClient*>(p);
  rc = c->sync->Connect(address.c_str(), user.c_str(), password.c_str());
  if (rc != 0) return rc;  // the record's end disconnects and releases
  p = nullptr;
  rc = c->container->GetInterface(QVN::MS::IID_SyncTraceManager, &p);
  if (rc != 0 || !p) return rc ? rc : 4;
  c->traces = static_cast<QVN::MS::SyncTraceManager*>(p);
  p = nullptr;
  rc = c->container->GetInterface(QVN::MS::IID_ConnectionPointContainer, &p);
  if (rc != 0 || !p) return rc ? rc : 4;
  c->points = static_cast<QVN::MS::ConnectionPointContainer*>(p);
  auto* self = static_cast<QVN::MS::TraceEventsListener*>(this);
  rc = c->points->Advise(QVN::MS::IID_TraceEventsListener, self);
  if (rc != 0) return rc;
  c->listener = self;
  c->connected = true;
  if (Wt::WApplication* app = Wt::WApplication::instance()) {
    c->app = app;
    c->sessionId = app->sessionId();
  }
  if (conn_) {
    bool advised = false;
    {
      std::shared_lock<std::shared_mutex> r(conn_->lock);
      advised = conn_->listener == self;
    }
    if (advised) conn_->Close();
  }
  conn_ = c;
  return 0;
}

void MSSettingsClient::Disconnect() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::Disconnect");
  if (conn_) conn_->Close();
}

bool MSSettingsClient::IsConnected() const {
  if (!conn_) return false;
  std::shared_lock<std::shared_mutex> r(conn_->lock);
  return conn_->connected;
}

void MSSettingsClient::SetUserLevel(std::int32_t level) {
  if (conn_) conn_->level = level;
}

std::int32_t MSSettingsClient::GetUserLevel() const { return conn_ ? conn_->level.load() : -1; }

bool MSSettingsClient::CanWrite() const {
  const std::int32_t l = GetUserLevel();
  return l == 0 || l == 2;
}

QVN::MS::SyncClient* MSSettingsClient::GetSyncClient() const { return conn_ ? conn_->sync : nullptr; }

void MSSettingsClient::OnTraces(QVN::MS::TraceManager*, QVN::MS::TraceList*) {}

void MSSettingsClient::OnConnectionLost() {
  if (!conn_) return;
  Trace(0, "The connection to the store is closed: the session ends");
  auto end = [] {
    if (Wt::WApplication* app = Wt::WApplication::instance()) {
      app->quit();
      app->redirect("/admin");
    }
  };
  Wt::WApplication* app = Wt::WApplication::instance();
  if (app && app == conn_->app) {
    end();
  } else if (Wt::WServer* server = Wt::WServer::instance()) {
    // Off the session's thread: the session quits in an event of its own.
    if (!conn_->sessionId.empty()) server->post(conn_->sessionId, end, std::function<void()>());
  }
}

template <class R, class F>
R MSSettingsClient::Guarded(const char*, R notInitialized, F f) {
  if (!conn_) return notInitialized;
  {
    std::shared_lock<std::shared_mutex> r(conn_->lock);
    if (conn_->connected && conn_->sync && conn_->traces) return f(*conn_);
  }
  OnConnectionLost();
  return notInitialized;
}

namespace {

std::string Code(std::uint32_t rc) { return std::to_string(rc); }

// Store requests that change something are refused below the writing levels.
std::uint32_t Refused(const std::string& what, const std::string& path) {
  Trace(0, what + " refused for this user level. Path: " + path + "; RC = 8");
  return 8;
}

// The single setting's reads and writes answer these texts on failure.
struct SettingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void Names(QVN::MS::StringList* list, std::vector<std::string>* names) {
  names->clear();
  if (!list) return;
  const std::uint32_t n = list->GetCount();
  for (std::uint32_t i = 0; i < n; ++i)
    if (const char* s = list->GetItem(i)) names->push_back(s);
  list->Release();
}

}  // namespace

template <class T, class ReadValue>
bool MSSettingsClient::Read(const std::string& path, const char* type, T* value, ReadValue read) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::GetSetting");
  return Guarded("GetSetting", false, [&](HostConnection& c) {
    if (IsLogLevelEnabled3()) Trace(3, "Get: " + path);
    try {
      QVN::MS::Value* v = nullptr;
      std::uint32_t rc = c.sync->GetValue(path.c_str(), &v);
      if (rc != 0 || !v)
        throw SettingError("Single setting value is not presented. Path: " + path + "; RC = " + Code(rc));
      T got{};
      rc = read(v, &got);
      v->Release();
      if (rc != 0)
        throw SettingError("Single setting value can not be read. Type: " + std::string(type) + "; Path: " + path +
                           "; RC = " + Code(rc));
      *value = std::move(got);
      return true;
    } catch (const std::exception& e) {
      Trace(0, e.what());
    } catch (...) {
      Trace(0, "Can not get a variable!");
    }
    return false;
  });
}

template <class WriteValue>
std::uint32_t MSSettingsClient::Write(const std::string& path, const char* type, WriteValue write) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::SetSetting");
  if (!conn_) return 7;
  if (!CanWrite()) {
    Trace(0, "Single setting value can not be written. Type: " + std::string(type) + "; Path: " + path + "; RC = 8");
    return 8;
  }
  return Guarded("SetSetting", std::uint32_t(7), [&](HostConnection& c) {
    if (IsLogLevelEnabled3()) Trace(3, "Set: " + path);
    const std::uint32_t rc = write(c.sync, path.c_str());
    if (rc != 0)
      Trace(0, "Single setting value can not be written. Type: " + std::string(type) + "; Path: " + path +
                   "; RC = " + Code(rc));
    return rc;
  });
}

bool MSSettingsClient::GetSetting(const std::string& path, std::string* value) {
  return Read(path, "String", value, [](QVN::MS::Value* v, std::string* out) {
    const char* s = nullptr;
    const std::uint32_t rc = v->GetString(&s);
    if (rc == 0) *out = s ? s : "";
    return rc;
  });
}

bool MSSettingsClient::GetSetting(const std::string& path, std::u16string* value) {
  return Read(path, "String", value, [](QVN::MS::Value* v, std::u16string* out) {
    const char* s = nullptr;
    const std::uint32_t rc = v->GetString(&s);
    if (rc == 0) *out = QVN::StringHelpers::ConvertToWide(s ? s : "", QVN::StringHelpers::GetUtf8Locale());
    return rc;
  });
}

bool MSSettingsClient::GetSetting(const std::string& path, bool* value) {
  return Read(path, "Boolean", value, [](QVN::MS::Value* v, bool* out) {
    std::uint8_t b = 0;
    const std::uint32_t rc = v->GetBoolean(&b);
    if (rc == 0) *out = b != 0;
    return rc;
  });
}

bool MSSettingsClient::GetSetting(const std::string& path, std::int32_t* value) {
  return Read(path, "Int32", value, [](QVN::MS::Value* v, std::int32_t* out) {
    *out = -1;
    return v->GetInt32(out);
  });
}

bool MSSettingsClient::GetSetting(const std::string& path, std::uint32_t* value) {
  return Read(path, "UInt32", value, [](QVN::MS::Value* v, std::uint32_t* out) {
    *out = static_cast<std::uint32_t>(-1);
    return v->GetUInt32(out);
  });
}

bool MSSettingsClient::GetSetting(const std::string& path, std::uint64_t* value) {
  return Read(path, "UInt64", value, [](QVN::MS::Value* v, std::uint64_t* out) { return v->GetUInt64(out); });
}

std::uint32_t MSSettingsClient::SetSetting(const std::string& path, const std::string& value) {
  return Write(path, "String", [&](QVN::MS::SyncClient* s, const char* p) {
    return s->SetStringValue(p, value.c_str(), kWriteAttributes);
  });
}

std::uint32_t MSSettingsClient::SetSetting(const std::string& path, const char* value) {
  return SetSetting(path, std::string(value ? value : ""));
}

std::uint32_t MSSettingsClient::SetSetting(const std::string& path, const std::u16string& value) {
  // A character that has no UTF-8 form (a lone surrogate) is stored as "?".
  std::u16string checked = value;
  for (std::size_t i = 0; i < checked.size(); ++i) {
    const char16_t c = checked[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < checked.size() && checked[i + 1] >= 0xDC00 && checked[i + 1] <= 0xDFFF)
      ++i;  // a pair
    else if (high || low)
      checked[i] = u'?';
  }
  const std::string utf8 = QVN::StringHelpers::ConvertToNarrow(checked, QVN::StringHelpers::GetUtf8Locale(), '?');
  return SetSetting(path, utf8);
}

std::uint32_t MSSettingsClient::SetSetting(const std::string& path, bool value) {
  return Write(path, "Boolean", [&](QVN::MS::SyncClient* s, const char* p) {
    return s->SetBooleanValue(p, value ? 1 : 0, kWriteAttributes);
  });
}

std::uint32_t MSSettingsClient::SetSetting(const std::string& path, std::int32_t value) {
  return Write(path, "Int32",
               [&](QVN::MS::SyncClient* s, const char* p) { return s->SetInt32Value(p, value, kWriteAttributes); });
}

std::uint32_t MSSettingsClient::SetSetting(const std::string& path, std::uint32_t value) {
  return Write(path, "UInt32",
               [&](QVN::MS::SyncClient* s, const char* p) { return s->SetUInt32Value(p, value, kWriteAttributes); });
}

std::uint32_t MSSettingsClient::SetSetting(const std::string& path, std::uint64_t value) {
  return Write(path, "UInt64",
               [&](QVN::MS::SyncClient* s, const char* p) { return s->SetUInt64Value(p, value, kWriteAttributes); });
}

std::uint32_t MSSettingsClient::GetGroupsList(const std::string& path, std::vector<std::string>* names) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::GetGroupsList");
  return Guarded("GetGroupsList", kNotInitialized, [&](HostConnection& c) {
    QVN::MS::StringList* list = nullptr;
    const std::uint32_t rc = c.sync->GetGroupsList(path.c_str(), &list);
    if (rc == 0) Names(list, names);
    return rc;
  });
}

std::uint32_t MSSettingsClient::GetVariablesList(const std::string& path, std::vector<std::string>* names) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::GetVariablesList");
  return Guarded("GetVariablesList", kNotInitialized, [&](HostConnection& c) {
    QVN::MS::StringList* list = nullptr;
    const std::uint32_t rc = c.sync->GetVariablesList(path.c_str(), &list);
    if (rc == 0) Names(list, names);
    return rc;
  });
}

std::uint32_t MSSettingsClient::CreateGroup(const std::string& path) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::CreateGroup");
  if (conn_ && !CanWrite()) return Refused("CreateGroup", path);
  return Guarded("CreateGroup", kNotInitialized,
                 [&](HostConnection& c) { return c.sync->CreateGroup(path.c_str()); });
}

std::uint32_t MSSettingsClient::RemoveGroup(const std::string& path) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::RemoveGroup");
  if (conn_ && !CanWrite()) return Refused("RemoveGroup", path);
  return Guarded("RemoveGroup", kNotInitialized,
                 [&](HostConnection& c) { return c.sync->SharedRemoveGroup(path.c_str()); });
}

namespace {
// Deeper stored trees are taken as damaged: a copy stops there instead of running out of stack.
constexpr int kMaxGroupDepth = 256;
}  // namespace

std::uint32_t MSSettingsClient::CopyVariableIn(HostConnection& c, const std::string& from, const std::string& to) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::CopyVariable");
  QVN::MS::Value* v = nullptr;
  std::uint32_t rc = c.sync->GetValue(from.c_str(), &v);
  if (rc != 0) return rc;
  if (!v) return 2;
  const std::uint32_t a = v->GetAttributes();
  QVN::MS::SyncClient* s = c.sync;
  const char* p = to.c_str();
  switch (v->GetType()) {
    case 0: { std::int32_t x = 0; rc = v->GetInt32(&x); if (rc == 0) rc = s->SetInt32Value(p, x, a); break; }
    case 1: { std::int64_t x = 0; rc = v->GetInt64(&x); if (rc == 0) rc = s->SetInt64Value(p, x, a); break; }
    case 2: { std::uint32_t x = 0; rc = v->GetUInt32(&x); if (rc == 0) rc = s->SetUInt32Value(p, x, a); break; }
    case 3: { std::uint64_t x = 0; rc = v->GetUInt64(&x); if (rc == 0) rc = s->SetUInt64Value(p, x, a); break; }
    case 4: { float x = 0; rc = v->GetFloat(&x); if (rc == 0) rc = s->SetFloatValue(p, x, a); break; }
    case 5: { double x = 0; rc = v->GetDouble(&x); if (rc == 0) rc = s->SetDoubleValue(p, x, a); break; }
    case 6: { const char* x = nullptr; rc = v->GetString(&x); if (rc == 0) rc = s->SetStringValue(p, x ? x : "", a); break; }
    case 7: { std::uint8_t x = 0; rc = v->GetBoolean(&x); if (rc == 0) rc = s->SetBooleanValue(p, x, a); break; }
    case 8: { std::uint64_t x = 0; rc = v->GetTime(&x); if (rc == 0) rc = s->SetTimeValue(p, x, a); break; }
    case 9: {
      const char* d = nullptr;
      std::uint32_t n = 0;
      rc = v->GetBinary(&d, &n);
      if (rc == 0) rc = s->SetBinaryValue(p, d ? d : "", d ? n : 0, a);
      break;
    }
    case 10: { const char* x = nullptr; rc = v->GetPassword(&x); if (rc == 0) rc = s->SetPasswordValue(p, x ? x : "", a); break; }
    default: rc = 0; break;  // a value of no type: nothing to write
  }
  v->Release();
  return rc;
}

std::uint32_t MSSettingsClient::CopyGroupIn(HostConnection& c, const std::string& from, const std::string& to,
                                            int depth) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::CopyGroup");
  if (depth > kMaxGroupDepth) return 6;
  std::vector<std::string> groups;
  QVN::MS::StringList* list = nullptr;
  std::uint32_t rc = c.sync->GetGroupsList(from.c_str(), &list);
  if (rc != 0) return rc;
  Names(list, &groups);
  rc = c.sync->CreateGroup(to.c_str());
  if (rc != 0) return rc;
  for (const auto& g : groups) {
    rc = CopyGroupIn(c, from + g + "/", to + g + "/", depth + 1);
    if (rc != 0) return rc;
  }
  std::vector<std::string> variables;
  list = nullptr;
  rc = c.sync->GetVariablesList(from.c_str(), &list);
  if (rc != 0) return rc;
  Names(list, &variables);
  for (const auto& v : variables) {
    rc = CopyVariableIn(c, from + v, to + v);
    if (rc != 0) return rc;
  }
  return rc;
}

std::uint32_t MSSettingsClient::CopyGroup(const std::string& from, const std::string& to) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::CopyGroup");
  if (conn_ && !CanWrite()) return Refused("CopyGroup", to);
  return Guarded("CopyGroup", kNotInitialized, [&](HostConnection& c) { return CopyGroupIn(c, from, to, 0); });
}

std::uint32_t MSSettingsClient::RenameGroup(const std::string& from, const std::string& to) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::RenameGroup");
  if (conn_ && !CanWrite()) return Refused("RenameGroup", from);
  // One hold of the lock for the copy and the removal.
  return Guarded("RenameGroup", kNotInitialized, [&](HostConnection& c) {
    const std::uint32_t rc = CopyGroupIn(c, from, to, 0);
    return rc != 0 ? rc : c.sync->SharedRemoveGroup(from.c_str());
  });
}

std::uint32_t MSSettingsClient::CopyVariable(const std::string& from, const std::string& to) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::CopyVariable");
  if (conn_ && !CanWrite()) return Refused("CopyVariable", to);
  return Guarded("CopyVariable", kNotInitialized, [&](HostConnection& c) { return CopyVariableIn(c, from, to); });
}

bool MSSettingsClient::IsGroupExists(const std::string& path) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::IsGroupExists");
  return Guarded("IsGroupExists", true, [&](HostConnection& c) {
    QVN::MS::StringList* list = nullptr;
    const std::uint32_t rc = c.sync->GetGroupsList(path.c_str(), &list);
    if (rc == 0 && list) list->Release();
    return rc != 2;
  });
}

std::uint32_t MSSettingsClient::ResetStatisticsVariable(const std::string& path) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::ResetStatisticsVariable");
  if (conn_ && !CanWrite()) return Refused("ResetStatisticsVariable", path);
  return Guarded("ResetStatisticsVariable", kNotInitialized,
                 [&](HostConnection& c) { return c.sync->ResetStatisticsVariable(path.c_str()); });
}

std::int32_t MSSettingsClient::GetServerTimeOffset() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::GetServerTimeOffset");
  return Guarded("GetServerTimeOffset", std::int32_t(0), [&](HostConnection& c) {
    std::uint64_t time = 0;
    std::int32_t offset = 0;
    return c.sync->GetServerTime(&time, &offset) == 0 ? offset : 0;
  });
}

std::uint32_t MSSettingsClient::SetNotify() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::SetNotify");
  return Guarded("SetNotify", kNotInitialized, [&](HostConnection& c) { return c.traces->SetNotify(); });
}

std::uint32_t MSSettingsClient::RemoveNotify() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::RemoveNotify");
  return Guarded("RemoveNotify", kNotInitialized, [&](HostConnection& c) { return c.traces->RemoveNotify(); });
}

std::uint32_t MSSettingsClient::GetTrace(QVN::MS::TraceFilter* filter, QVN::MS::TraceList** list) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::GetTrace");
  return Guarded("GetTrace", kNotInitialized, [&](HostConnection& c) { return c.traces->GetTrace(filter, list); });
}

QVN::MS::TraceFilter* MSSettingsClient::CreateFilter() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::CreateFilter");
  return Guarded("CreateFilter", static_cast<QVN::MS::TraceFilter*>(nullptr),
                 [&](HostConnection& c) { return c.traces->CreateFilter(); });
}

// ================================================================== LoginDialog

LoginDialog::LoginDialog(AuthHandler* h) : Wt::WDialog(Wt::WString::tr("Login")), handler(h) {
  resize("300px", "");
  auto* grid = new Wt::WContainerWidget(contents());
  grid->setStyleClass("login-grid");
  auto* row1 = new Wt::WContainerWidget(grid);
  new Wt::WText(Wt::WString::tr("User:"), row1);
  userEdit = new Wt::WLineEdit(row1);
  auto* row2 = new Wt::WContainerWidget(grid);
  new Wt::WText(Wt::WString::tr("Password:"), row2);
  passwordEdit = new Wt::WLineEdit(row2);
  passwordEdit->setEchoMode(Wt::WLineEdit::Password);
  auto* buttons = new Wt::WContainerWidget(grid);
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
  ok->clicked().connect(this, [this](const Wt::WMouseEvent&) { accept(); });
  cancel->clicked().connect(this, [this](const Wt::WMouseEvent&) { reject(); });
  enterPressed().connect(this, [this]() { accept(); });
  userEdit->setFocus();
  exec([this](Wt::WDialog::DialogCode code) { OnFinished(code); });
}

void LoginDialog::OnFinished(Wt::WDialog::DialogCode code) {
  // The password goes to the handler only; the dialog goes once this event is done.
  const std::string user = userEdit->text().toUTF8();
  const std::string password = passwordEdit->text().toUTF8();
  passwordEdit->setText("");
  if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([this]() { delete this; }, lifeToken());
  if (code == Wt::WDialog::Accepted)
    handler->OnAuthorization(user, password);
  else
    handler->OnCancel();
}

// ================================================================== TreeNode

TreeNode::TreeNode(const std::string& icon, const Wt::WString& text, const NodeData& data)
    : Wt::WStandardItem(icon, text), record_(new NodeData(data)) {
  setData(boost::any(record_), Wt::UserRole);
  // The one column is there from the start: children come and go without a change of
  // columns, which would start the view afresh (selection and open rows lost).
  setColumnCount(1);
}

TreeNode::~TreeNode() {
  CloseMessageBox();
  delete record_;
}

NodeData* TreeNode::RecordOf(const Wt::WStandardItem* item) {
  if (!item) return nullptr;
  const boost::any d = item->data(Wt::UserRole);
  if (d.type() != typeid(NodeData*)) return nullptr;
  return boost::any_cast<NodeData*>(d);
}

void TreeNode::Rebuild() {
  Clear();
  Build();
}

void TreeNode::Clear() {
  for (TreeNode* c : children()) c->Clear();
  setRowCount(0);
}

void TreeNode::CloseMessageBox() {
  delete messageBox;
  messageBox = nullptr;
}

void TreeNode::SetMessageBox(Wt::WMessageBox* box) {
  if (messageBox == box) return;
  CloseMessageBox();
  messageBox = box;
}

void TreeNode::AppendChild(TreeNode* item) { appendRow(item); }

TreeNode* TreeNode::AppendChild(const std::string& icon, const Wt::WString& text, std::int32_t type,
                                const std::string& pathEnding) {
  NodeData d;
  d.type = type;
  d.path = record_->path + pathEnding;
  d.eventHandler = record_->eventHandler;
  auto* n = new TreeNode(icon, text, d);
  AppendChild(n);
  return n;
}

std::vector<TreeNode*> TreeNode::children() const {
  std::vector<TreeNode*> out;
  for (int r = 0; r < rowCount(); ++r)
    if (auto* n = dynamic_cast<TreeNode*>(child(r, 0))) out.push_back(n);
  return out;
}

namespace {
NodeData FolderRecord(ISAHostTree* host, std::int32_t type) {
  NodeData d;
  d.type = type;
  d.path = host->nodeData().path + (type == 1 ? "/Profiles" : "/Groups");
  d.eventHandler = host->nodeData().eventHandler;
  return d;
}
}  // namespace

FolderNode::FolderNode(ISAHostTree* host, std::int32_t type)
    : TreeNode(type == 1 ? "/icons/i-16-profiles.png" : "/icons/i-16-groups.png",
               Wt::WString::tr(type == 1 ? "Profiles" : "Groups"), FolderRecord(host, type)),
      host_(host) {}

void FolderNode::Build() {
  if (nodeData().type == 1)
    host_->BuildProfiles(this);
  else
    host_->BuildGroups(this);
}

// ================================================================== pages

ViewWidget::ViewWidget(bool ro) : readOnly(ro) {
  if (readOnly) disable();
}

LinkList::LinkList(ViewEventListener* l, bool ro) : ViewWidget(ro), listener(l) {
  // The start pages stay clickable for every user: they change nothing.
  enable();
  setStyleClass("linklist");
}

void LinkList::AddItem(const Wt::WString& label, const std::string& icon) {
  auto* item = new Wt::WContainerWidget(this);
  item->setStyleClass("linkitem");
  new Wt::WImage(icon, label, item);
  auto* text = new Wt::WText(label, Wt::PlainText, item);
  text->setMargin("0 0 0 10px");
  const std::string key = label.key();
  auto click = [this, key](const Wt::WMouseEvent&) {
    if (!listener) return;
    ViewEvent e;
    e.code = ViewEvent::LINK_LIST_CLICK;
    e.name = Wt::WString::tr(key).toUTF8();
    listener->OnViewEvent(e);
  };
  item->clicked().connect(this, click);
  text->clicked().connect(this, click);
}

RootLinkList::RootLinkList(ViewEventListener* l, bool ro) : LinkList(l, ro) {
  AddItem(Wt::WString::tr("Profiles"), "icons/i-32-profiles.png");
  AddItem(Wt::WString::tr("Groups"), "icons/i-32-groups.png");
  AddItem(Wt::WString::tr("Notifications"), "/icons/i-32-notifications.png");
  AddItem(Wt::WString::tr("Statistics"), "/icons/i-32-statistics.png");
  AddItem(Wt::WString::tr("Incidents"), "/icons/i-32-incidents.png");
  AddItem(Wt::WString::tr("Quarantine"), "/icons/i-32-quarantine.png");
  if (IsInstalledComponentKey(kExchangeEditionKey))
    AddItem(Wt::WString::tr("AdditionalSettings"), "/icons/i-32-trusted.png");
}

std::map<std::int32_t, PageBuilder>& PageBuilders() {
  static std::map<std::int32_t, PageBuilder> builders;
  return builders;
}

void ViewEventHandler::OnViewEvent(const ViewEvent& event) {
  TreeNode* target = view_->selected();
  if (!target) return;
  for (TreeNode* child : target->children())
    if (child->text().toUTF8() == event.name) {
      view_->Expand(target);
      target = child;
      break;
    }
  static const char* const kNames[] = {"LINK_LIST_CLICK", "PROFILE_CREATE", "PROFILE_RENAME", "PROFILE_REMOVE",
                                       "GROUP_CREATE",    "GROUP_RENAME",   "GROUP_REMOVE"};
  Trace(3, event.code >= 0 && event.code <= 6 ? kNames[event.code] : "DEFAULT");
  if (event.code == ViewEvent::LINK_LIST_CLICK)
    view_->Select(target);
  else if (event.code >= ViewEvent::PROFILE_CREATE && event.code <= ViewEvent::GROUP_REMOVE)
    view_->RunFolderOperation(event.code, target);
}

std::map<std::int32_t, FolderOperation>& FolderOperations() {
  static std::map<std::int32_t, FolderOperation> operations;
  return operations;
}

// ================================================================== ViewWidgetHolder

ViewWidgetHolder::ViewWidgetHolder() { setStyleClass("viewholder"); }

void ViewWidgetHolder::ShowView(const NodeData& node, std::function<void(bool)> then) {
  if (!currentView || !currentView->IsChanged()) {
    BuildNewViewWidget(node);
    if (then) then(true);
    return;
  }
  if (question_) return;  // already asking
  auto* d = new Wt::WDialog(Wt::WString::tr("Warning"));
  question_ = d;
  new Wt::WText(Wt::WString::tr("Changes will not be saved"), Wt::PlainText, d->contents());
  auto* buttons = new Wt::WContainerWidget(d->contents());
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
  ok->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->accept(); });
  cancel->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->reject(); });
  const NodeData target = node;
  std::weak_ptr<void> self = lifeToken();
  d->exec([this, d, target, then, self](Wt::WDialog::DialogCode code) {
    if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([d]() { delete d; }, d->lifeToken());
    if (self.expired()) return;
    question_ = nullptr;
    if (code == Wt::WDialog::Accepted) BuildNewViewWidget(target);
    if (then) then(code == Wt::WDialog::Accepted);
  });
}

void ViewWidgetHolder::BuildNewViewWidget(const NodeData& node) {
  ViewWidget* page = nullptr;
  auto& builders = PageBuilders();
  auto it = builders.find(node.type);
  bool pageReadOnly = readOnly;
  bool build = true;
  if (node.type == 6) {
    // Office control can be looked at but not changed while URL filtering is off; without
    // the setting there is no page.
    bool urlFiltering = false;
    build = GetSetting(kUrlFilteringEnablePath, &urlFiltering);
    pageReadOnly = readOnly || !urlFiltering;
  }
  if (!build)
    page = nullptr;
  else if (node.type == 0)
    page = new RootLinkList(node.eventHandler, pageReadOnly);
  else if (it != builders.end())
    page = it->second(node, *this, pageReadOnly);
  else if (node.type == 2)
    page = new ProfileLinkList(node.eventHandler, pageReadOnly);
  if (!page && build) page = new ViewWidget(pageReadOnly);
  delete currentView;
  currentView = page;
  if (page) addWidget(page);
  viewType = node.type;
  // The incidents and quarantine pages size their own tables to the area and scroll inside
  // them; every other page scrolls in the area as needed.
  const bool ownScroll = node.type == 11 || node.type == 12;
  setOverflow(ownScroll ? "auto hidden" : "auto");
  if (page && ownScroll) page->resize("", "95%");
}

void ViewWidgetHolder::Shutdown() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ViewWidgetHolder::Shutdown");
  for (auto& m : models_) m.second->ShutdownModel();
}

ViewWidgetHolder::~ViewWidgetHolder() {
  delete currentView;
  currentView = nullptr;
  for (auto& m : models_) {
    m.second->ShutdownModel();
    m.second->ReleaseModel();
  }
  models_.clear();
}

PageModel* ViewWidgetHolder::GetPageModel(std::int32_t kind, const HostConnection* host) const {
  auto it = models_.find({kind, host});
  return it == models_.end() ? nullptr : it->second;
}

void ViewWidgetHolder::SetPageModel(std::int32_t kind, const HostConnection* host, PageModel* model) {
  PageModel*& slot = models_[{kind, host}];
  if (slot && slot != model) {
    slot->ShutdownModel();
    slot->ReleaseModel();
  }
  slot = model;
}

void ViewWidgetHolder::DeliverTraces(const HostConnection* host, const std::vector<PushedTrace>& records) {
  if (viewType.load() != 11) return;
  for (auto& m : models_)
    if (m.first.second == host) m.second->OnPushedTraces(records);
}

// ================================================================== ISATreeView

ISATreeView::ISATreeView(ISAConsole* console, ViewWidgetHolder* holder, Wt::WContainerWidget* parent)
    : Wt::WTreeView(parent), console_(console), holder_(holder) {
  model_ = new Wt::WStandardItemModel(0, 1, this);
  // The browser's own menu does not open over the tree.
  setAttributeValue("oncontextmenu", "event.cancelBubble = true; event.returnValue = false; return false;");
  setModel(model_);
  setStyleClass("treeview");
  setColumnWidth(0, Wt::WLength(250));
  setSelectionMode(Wt::SingleSelection);
  setHeaderHeight(Wt::WLength(0));
  setSortingEnabled(false);
  setColumnResizeEnabled(false);
  selectionChanged().connect(this, [this]() { OnSelectionChanged(); });
  expanded().connect(this, [this](const Wt::WModelIndex& i) { OnExpanded(i); });
  collapsed().connect(this, [this](const Wt::WModelIndex& i) { OnCollapsed(i); });
}

// The menus and the model are the view's children and go with it.
ISATreeView::~ISATreeView() = default;

TreeNode* ISATreeView::NodeAt(const Wt::WModelIndex& index) const {
  if (!index.isValid()) return nullptr;
  return dynamic_cast<TreeNode*>(model_->itemFromIndex(index));
}

TreeNode* ISATreeView::selected() const {
  const Wt::WModelIndexSet s = selectedIndexes();
  return s.empty() ? nullptr : NodeAt(*s.begin());
}

bool ISATreeView::RegisterHost(const std::string& name, ISAHostTree* host) {
  return registered_.emplace(name, host).second;
}

bool ISATreeView::IsRegistered(const ISAHostTree* host) const {
  for (auto& r : registered_)
    if (r.second == host) return true;
  return false;
}

void ISATreeView::EnableContextMenu() {
  if (contextMenu_) return;  // one connection for every host that qualifies
  contextMenu_ = true;
  mouseWentUp().connect(this, [this](const Wt::WModelIndex& i, const Wt::WMouseEvent& e) { OnMouseUp(i, e); });
}

void ISATreeView::RemoveHost(ISAHostTree* host) {
  for (auto it = registered_.begin(); it != registered_.end();)
    it = it->second == host ? registered_.erase(it) : std::next(it);
  console_->ForgetHost(host);
  host->Clear();  // deletes the host tree
  if (registered_.empty()) {
    // No host left: the session ends and the browser starts a new one with a new login.
    if (Wt::WApplication* app = Wt::WApplication::instance()) {
      app->quit();
      app->redirect("/admin");
    }
  }
}

void ISATreeView::Expand(TreeNode* node) {
  if (!node) return;
  // Its ancestors first, so that the node's row is shown.
  std::vector<TreeNode*> chain;
  for (TreeNode* n = node; n; n = n->parentNode()) chain.push_back(n);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) expand((*it)->index());
}

void ISATreeView::MarkSelected(TreeNode* node) {
  shownPath_ = node->nodeData().path;
  if (TreeNode* p = node->parentNode()) Expand(p);
  Wt::WModelIndexSet s;
  s.insert(node->index());
  setSelectedIndexes(s);
  Wt::WApplication* app = Wt::WApplication::instance();
  if (app && app->internalPath() != shownPath_) app->setInternalPath(shownPath_, false);
}

void ISATreeView::RestoreSelection() {
  Wt::WModelIndexSet s;
  if (TreeNode* shown = FindNode(shownPath_)) s.insert(shown->index());
  setSelectedIndexes(s);
  // The browser's path goes back to the page shown.
  Wt::WApplication* app = Wt::WApplication::instance();
  if (app && !shownPath_.empty() && app->internalPath() != shownPath_) app->setInternalPath(shownPath_, false);
}

void ISATreeView::Select(TreeNode* node) {
  if (!node) return;
  // The node is found again by its path when the answer comes: it may be gone by then.
  const std::string path = node->nodeData().path;
  std::weak_ptr<void> self = lifeToken();
  holder_->ShowView(node->nodeData(), [this, path, self](bool shown) {
    if (self.expired()) return;
    TreeNode* n = FindNode(path);
    if (shown && n)
      MarkSelected(n);
    else
      RestoreSelection();
  });
}

void ISATreeView::OnSelectionChanged() {
  TreeNode* n = selected();
  if (!n) return;
  if (n->nodeData().path == shownPath_ && FindNode(shownPath_) == n) return;
  // A host whose login has not finished shows no page.
  if (!IsRegistered(HostOf(n))) {
    RestoreSelection();
    return;
  }
  Select(n);
}

void ISATreeView::OnExpanded(const Wt::WModelIndex& index) {
  TreeNode* n = NodeAt(index);
  if (!n) return;
  const std::int32_t type = n->nodeData().type;
  if (type == 1 || type == 7) {
    if (ISAHostTree* host = HostOf(n)) host->RebuildFolder(n);
  }
  expand(index);
}

void ISATreeView::OnCollapsed(const Wt::WModelIndex& index) {
  TreeNode* n = NodeAt(index);
  if (n && n->nodeData().path != shownPath_ && IsRegistered(HostOf(n))) Select(n);
}

void ISATreeView::OnMouseUp(const Wt::WModelIndex& index, const Wt::WMouseEvent& e) {
  if (e.button != 2) return;  // the right button only
  TreeNode* n = NodeAt(index);
  if (!n) return;
  if (n->nodeData().type == 0)
    ShowHostMenu(dynamic_cast<ISAHostTree*>(n), e);
  else
    ShowContextMenu(n, e);
}

TreeNode* ISATreeView::FindChildItem(TreeNode* item, const std::string& segment) {
  if (!item) return nullptr;
  for (TreeNode* c : item->children()) {
    const Wt::WString t = c->text();
    // Localised names go by their keys, whatever the session's language.
    const std::string compared = t.key().empty() ? t.toUTF8() : t.key();
    if (compared == segment) return c;
  }
  return item;
}

void ISATreeView::SelectPath(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = path.find('/', from);
    segments.push_back(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  TreeNode* current = nullptr;
  bool lastMatched = true;
  if (segments.size() >= 2) {
    auto h = registered_.find(segments[1]);
    if (h != registered_.end()) current = h->second;
    for (std::size_t i = 2; current && i < segments.size(); ++i) {
      expand(current->index());
      TreeNode* next = FindChildItem(current, segments[i]);
      lastMatched = next != current;
      current = next;
    }
  }
  if (!current || !lastMatched) {
    // A path of no node leaves the page as it is.
    RestoreSelection();
    return;
  }
  if (current->nodeData().path != shownPath_) Select(current);
}

ISAHostTree* ISATreeView::HostOf(TreeNode* node) {
  while (node && node->parentNode()) node = node->parentNode();
  return dynamic_cast<ISAHostTree*>(node);
}

void ISATreeView::RunFolderOperation(std::int32_t code, TreeNode* target) {
  if (!target) return;
  const bool create = code == ViewEvent::PROFILE_CREATE || code == ViewEvent::GROUP_CREATE;
  const bool profiles = code <= ViewEvent::PROFILE_REMOVE;
  const std::int32_t folderType = profiles ? 1 : 7;
  TreeNode* folder = create ? target : target->parentNode();
  // The node must be of the kind the operation serves.
  if (!folder || folder->nodeData().type != folderType) return;
  if (!create && target->nodeData().type != folderType + 1) return;
  auto it = FolderOperations().find(code);
  if (it != FolderOperations().end() && it->second) it->second(this, folder, create ? nullptr : target);
}

void ISATreeView::ShowContextMenu(TreeNode* node, const Wt::WMouseEvent& at) {
  if (!contextMenu_ || !node) return;
  static const std::int32_t kTypes[] = {1, 2, 7, 8};
  static const char* const kItems[4][2] = {
      {"Create profile", nullptr}, {"Rename profile", "Remove profile"}, {"Create group", nullptr}, {"Rename group", "Remove group"}};
  static const std::int32_t kCodes[4][2] = {{ViewEvent::PROFILE_CREATE, 0},
                                            {ViewEvent::PROFILE_RENAME, ViewEvent::PROFILE_REMOVE},
                                            {ViewEvent::GROUP_CREATE, 0},
                                            {ViewEvent::GROUP_RENAME, ViewEvent::GROUP_REMOVE}};
  int kind = -1;
  for (int i = 0; i < 4; ++i)
    if (node->nodeData().type == kTypes[i]) kind = i;
  for (auto* m : menus_)
    if (m) m->hide();
  if (hostMenu_) hostMenu_->hide();
  if (kind < 0) return;
  if (node->nodeData().path != shownPath_) Select(node);
  if (!menus_[kind]) {
    menus_[kind] = new Wt::WPopupMenu(this);
    for (const char* item : kItems[kind])
      if (item) menus_[kind]->addItem(Wt::WString::tr(item));
  }
  std::weak_ptr<void> self = lifeToken();
  menus_[kind]->exec(at, [this, self, kind](Wt::WMenuItem* item) {
    if (self.expired() || !item) return;
    for (int i = 0; i < 2; ++i)
      if (kItems[kind][i] && item->text().key() == kItems[kind][i])
        // The menu acts on the node selected now (the selection may have been kept).
        RunFolderOperation(kCodes[kind][i], FindNode(shownPath_));
  });
}

TreeNode* ISATreeView::FindNode(const std::string& path) const {
  if (path.empty()) return nullptr;
  for (auto& r : registered_) {
    std::vector<TreeNode*> stack = {r.second};
    while (!stack.empty()) {
      TreeNode* n = stack.back();
      stack.pop_back();
      const std::string& p = n->nodeData().path;
      if (p == path) return n;
      // Only a branch whose path begins the one looked for can hold it.
      if (path.compare(0, p.size(), p) != 0) continue;
      for (TreeNode* c : n->children()) stack.push_back(c);
    }
  }
  return nullptr;
}

// ================================================================== host menu, add-host dialog

const char* const AddHostDialog::kAddressPattern =
    "(^([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\.([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\.([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\."
    "([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\:[0-9]{2,5}$)|(^[\\w\\.\\d]+\\:[0-9]{2,5}$)";

AddHostDialog::AddHostDialog(AddHostHandler* h) : Wt::WDialog(Wt::WString::tr("Add host")), handler(h) {
  resize("300px", "");
  addressEdit = new Wt::WLineEdit();
  auto* validator = new Wt::WRegExpValidator(kAddressPattern, this);
  validator->setMandatory(true);
  addressEdit->setValidator(validator);
  auto* grid = new Wt::WGridLayout();
  grid->addWidget(new Wt::WText(Wt::WString::tr("Address")), 0, 0);
  grid->addWidget(addressEdit, 0, 1);
  auto* buttons = new Wt::WContainerWidget();
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
  ok->clicked().connect(this, [this](const Wt::WMouseEvent&) { accept(); });
  enterPressed().connect(this, [this]() { accept(); });
  cancel->clicked().connect(this, [this](const Wt::WMouseEvent&) { reject(); });
  addressEdit->setFocus();
  grid->addWidget(buttons, 1, 0, 1, 3);
  grid->setColumnStretch(1, 1);
  contents()->setLayout(grid);
  exec([this](Wt::WDialog::DialogCode code) { OnFinished(code); });
}

void AddHostDialog::OnFinished(Wt::WDialog::DialogCode code) {
  const std::string address = addressEdit->text().toUTF8();
  if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([this]() { delete this; }, lifeToken());
  if (code == Wt::WDialog::Accepted && handler) handler->AddHost(address);
}

ISAHostTree* ISATreeView::AddHost(const std::string& address) { return console_->AddHost(address); }

void ISATreeView::ShowHostMenu(ISAHostTree* host, const Wt::WMouseEvent& at) {
  if (!contextMenu_ || !host) return;
  for (auto* m : menus_)
    if (m) m->hide();
  if (host->nodeData().path != shownPath_) Select(host);
  if (!hostMenu_) {
    hostMenu_ = new Wt::WPopupMenu(this);
    hostMenu_->addItem(Wt::WString::tr("Add host"));
    hostMenu_->addItem(Wt::WString::tr("Remove host"));
    hostMenu_->addSeparator();
  }
  std::weak_ptr<void> self = lifeToken();
  hostMenu_->exec(at, [this, self](Wt::WMenuItem* item) {
    if (self.expired() || !item) return;
    const std::string chosen = item->text().toUTF8();
    if (chosen == Wt::WString::tr("Add host").toUTF8())
      ShowAddHostDialog();
    else if (chosen == Wt::WString::tr("Remove host").toUTF8())
      ConfirmRemoveHost();
  });
}

void ISATreeView::ShowAddHostDialog() { new AddHostDialog(this); }

void ISATreeView::ConfirmRemoveHost() {
  if (removeHostBox_) return;  // already asking
  auto* box = new Wt::WMessageBox(Wt::WString::tr("Remove host"), Wt::WString::tr("Are you sure?"), Wt::Information,
                                  Wt::Ok | Wt::Cancel);
  removeHostBox_ = box;
  std::weak_ptr<void> self = lifeToken();
  box->exec([this, self, box](Wt::StandardButton answer) {
    if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([box]() { delete box; }, box->lifeToken());
    if (self.expired()) return;
    removeHostBox_ = nullptr;
    if (answer != Wt::Ok) return;
    // The host of the selected node, when it is registered.
    TreeNode* n = selected();
    while (n && n->parentNode()) n = n->parentNode();
    for (auto& r : registered_)
      if (r.second == n) {
        RemoveHost(r.second);
        return;
      }
  });
}

// ================================================================== ISAHostTree

namespace {
NodeData HostRecord() {
  NodeData d;
  d.type = 0;
  d.path = "/" + LocalHostName();
  return d;
}
}  // namespace

ISAHostTree::ISAHostTree(ISATreeView* view, ViewWidgetHolder* h, const std::string& a)
    : TreeNode("/icons/host.png", Wt::WString(LocalHostName()), HostRecord()),
      handler_(new ViewEventHandler(view)),
      treeView(view),
      holder(h),
      address(a) {
  record_->eventHandler = handler_.get();
  treeView->GetModel()->appendRow(this);
  new LoginDialog(this);
}

ISAHostTree::~ISAHostTree() {
  Disconnect();
  record_->eventHandler = nullptr;
}

void ISAHostTree::Clear() {
  // The branch collapses, children before their parents, the host last.
  std::function<void(TreeNode*)> collapseBranch = [&](TreeNode* n) {
    for (TreeNode* c : n->children()) collapseBranch(c);
    treeView->collapse(n->index());
  };
  collapseBranch(this);
  TreeNode::Clear();
  // Removing the row deletes this host tree.
  if (Wt::WStandardItem* p = parent()) p->removeRow(row());
}

void ISAHostTree::OnTraces(QVN::MS::TraceManager*, QVN::MS::TraceList* list) {
  // The store client's notification thread: copy the incidents and post them, never wait
  // for the session.
  constexpr std::int32_t kMaxPending = 10000;
  if (!list || !holder || holder->GetViewType() != 11 || !conn_) return;
  std::string session;
  {
    std::shared_lock<std::shared_mutex> r(conn_->lock);
    if (!conn_->connected) return;
    session = conn_->sessionId;
  }
  Wt::WServer* server = Wt::WServer::instance();
  if (!server || session.empty()) return;
  auto records = std::make_shared<std::vector<PushedTrace>>();
  const std::uint32_t count = list->GetCount();
  std::uint32_t dropped = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    QVN::MS::Trace* t = list->GetItem(i);  // a reference of ours
    if (!t) continue;
    const char* instance = t->GetInstanceName();
    if (t->GetLogLevel() == -2 && instance && std::strcmp(instance, kIncidentsApplication) == 0) {
      if (*pendingTraces_ + static_cast<std::int32_t>(records->size()) >= kMaxPending) {
        ++dropped;
      } else {
        PushedTrace p;
        p.time = t->GetTime();
        p.level = -2;
        p.instance = instance;
        const char* text = t->GetText();
        p.text = text ? text : "";
        records->push_back(std::move(p));
      }
    }
    t->Release();
  }
  if (dropped) Trace(0, "Pushed incidents dropped while the session is busy: " + std::to_string(dropped));
  if (records->empty()) return;
  const std::int32_t n = static_cast<std::int32_t>(records->size());
  auto pending = pendingTraces_;
  *pending += n;
  const HostConnection* host = conn_.get();
  server->post(session,
               [records, pending, n, host]() {
                 *pending -= n;
                 auto* console = dynamic_cast<ISAConsole*>(Wt::WApplication::instance());
                 if (console && console->pages()) console->pages()->DeliverTraces(host, *records);
               },
               [pending, n]() { *pending -= n; });
}

void ISAHostTree::ShowError(const Wt::WString& text) {
  auto* box = new Wt::WMessageBox(Wt::WString::tr("Error"), text, Wt::Critical, Wt::Ok);
  Wt::WApplication* a = Wt::WApplication::instance();
  std::weak_ptr<void> self = lifeToken();
  box->exec([this, a, box, self](Wt::StandardButton) {
    if (a) a->post([box]() { delete box; }, box->lifeToken());
    if (!self.expired()) treeView->RemoveHost(this);
  });
}

void ISAHostTree::OnAuthorization(const std::string& user, const std::string& password) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ISAHostTree::OnAuthorization");
  const std::uint32_t rc = Initialize(address, user, password);
  if (rc != 0) {
    ShowError(rc == 8 ? Wt::WString::tr("Access denied") : Wt::WString::tr("Unable connect host").arg(address));
    return;
  }
  Trace(2, "MSSettingsClient: " + address + " Username: " + user + " is initialized.");
  std::uint32_t level = 0;
  if (!QVN::WC::GetUserLevel(GetSyncClient(), user, &level)) {
    // A level that cannot be read lets nobody in.
    Disconnect();
    ShowError(Wt::WString::tr("Access denied"));
    return;
  }
  // Logged in: the session gets a new key, so that a key known from before does not reach it.
  if (Wt::WApplication* app = Wt::WApplication::instance()) app->changeSessionId();
  user_ = user;
  SetUserLevel(static_cast<std::int32_t>(level));
  holder->SetSettingsClient(*this);
  if (auto* console = dynamic_cast<ISAConsole*>(Wt::WApplication::instance())) console->SetLogoutUser(user);
  if (level == 0 || level == 2) {
    treeView->EnableContextMenu();
    holder->ResetReadOnly();
  } else {
    holder->SetReadOnly();
  }
  OnLoggedIn();
}

void ISAHostTree::OnCancel() { treeView->RemoveHost(this); }

void ISAHostTree::OnLoggedIn() {
  if (treeView->RegisterHost(LocalHostName(), this)) {
    Build();
    // The branch is small: it opens whole, down to the items of each profile.
    treeView->expandToDepth(3);
  }
  // A deep link names the node to start with; else the host.
  Wt::WApplication* app = Wt::WApplication::instance();
  TreeNode* start = app ? treeView->FindNode(app->internalPath()) : nullptr;
  treeView->Select(start ? start : this);
}

void ISAHostTree::Build() {
  // The profiles folder (each profile with its settings items, highest priority first) and
  // the groups folder (in the store's order).
  for (std::int32_t type : {1, 7}) {
    auto* folder = new FolderNode(this, type);
    AppendChild(folder);
    folder->Build();
  }
  AppendChild("/icons/i-16-notifications.png", Wt::WString::tr("Notifications"), 9, "/Notifications");
  AppendChild("/icons/i-16-statistics.png", Wt::WString::tr("Statistics"), 10, "/Statistics");
  AppendChild("/icons/i-16-incidents.png", Wt::WString::tr("Incidents"), 11, "/Incidents");
  AppendChild("/icons/i-16-quarantine.png", Wt::WString::tr("Quarantine"), 12, "/Quarantine");
  if (IsInstalledComponentKey(kExchangeEditionKey))
    AppendChild("/icons/i-16-trusted.png", Wt::WString::tr("AdditionalSettings"), 13, "/AdditionalSettings");
  std::string version;
  if (GetSetting("/VexlorScanSrv_1.0/Application Statistics/Variables/FullVersionInfo", &version)) {
    if (!version.empty())
      AppendChild("/icons/i-16-about.png", Wt::WString::tr("Version"), 14, "/Version");
    else
      Trace(2, "FullVersionInfo data is not found: VersionWidget will be disabled!");
  }
}

void ISAHostTree::RebuildFolder(TreeNode* folder) {
  if (!folder) return;
  folder->Rebuild();
  // The tree shows a rebuilt folder open with its profiles' items, as it was built.
  if (treeView->isExpanded(folder->index()))
    for (TreeNode* c : folder->children()) treeView->expand(c->index());
}

void ISAHostTree::BuildProfiles(TreeNode* profiles) {
  SettingsAccess access(GetSyncClient(), GetUserLevel());
  std::vector<ProfileEntry> listed;
  bool urlFiltering = false;
  if (ProfileOps(access).List(&listed) && access.GetSetting(kUrlFilteringEnablePath, &urlFiltering)) {
    const bool officeEdition = !urlFiltering && IsInstalledComponentKey(kFirewallEditionKey);
    for (const auto& p : listed) {
      TreeNode* node = profiles->AppendChild("/icons/i-16-profile.png", Wt::WString::fromUTF8(p.name), 2, "/" + p.name);
      node->AppendChild("/icons/i-16-scanning.png", Wt::WString::tr("Scanning"), 3, "/Scanning");
      node->AppendChild("/icons/i-16-antispam.png", Wt::WString::tr("Antispam"), 4, "/Antispam");
      if (urlFiltering || officeEdition)
        node->AppendChild("/icons/i-16-office_control.png", Wt::WString::tr("Office control"), 6, "/Office control");
      node->AppendChild("/icons/i-16-filtering.png", Wt::WString::tr("Filtering"), 5, "/Filtering");
    }
  }
}

void ISAHostTree::BuildGroups(TreeNode* groups) {
  SettingsAccess access(GetSyncClient(), GetUserLevel());
  std::vector<std::string> names;
  if (GroupOps(access).List(&names))
    for (const auto& g : names) groups->AppendChild("/icons/i-16-group.png", Wt::WString::fromUTF8(g), 8, "/" + g);
}

// ================================================================== ISAConsole

ISAConsole::ISAConsole(const Wt::WEnvironment& env, bool connected)
    : Wt::WApplication(env), QVN::CQueueThread(std::string()) {
  setCssTheme("polished");
  messageResourceBundle().use("localizedtext", true);
  if (connected) {
    Start();
    started_ = true;
    CreateViews();
    BuildLayout();
    SelectInitialLanguage();
    internalPathChanged().connect(this, [this](const std::string& p) { OnInternalPath(p); });
    CMBSettingsClient::Instance().AddConsole(this);
  } else {
    auto* box = new Wt::WMessageBox(Wt::WString::tr("Error"),
                                    Wt::WString::tr("Unable connect host").arg(CMBSettingsClient::Instance().GetStoreAddress()),
                                    Wt::Critical, Wt::Ok);
    box->exec([this, box](Wt::StandardButton) { post([box]() { delete box; }, box->lifeToken()); });
  }
}

ISAConsole::~ISAConsole() {
  CMBSettingsClient::Instance().RemoveConsole(this);
  Shutdown();
  hosts.clear();
  delete treeView;
  treeView = nullptr;
  delete holder;
  holder = nullptr;
}

void ISAConsole::Shutdown() {
  std::lock_guard<std::mutex> g(shutdownLock_);
  if (shutDown_.exchange(true)) return;
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ISAConsole::Shutdown");
  if (holder) holder->Shutdown();
  if (started_) Stop(false, true);
}

void ISAConsole::OnMessage(QVN::CMessage* message) {
  if (auto* task = dynamic_cast<ConsoleTask*>(message)) task->Run();
}

std::uint32_t ISAConsole::PostTask(ConsoleTask* task) {
  if (shutDown_) return 1;
  return Push(task);
}

void ISAConsole::CreateViews() {
  holder = new ViewWidgetHolder();
  treeView = new ISATreeView(this, holder);
  const std::string address = CMBSettingsClient::Instance().GetStoreAddress();
  hosts[address] = new ISAHostTree(treeView, holder, address);
}

ISAHostTree* ISAConsole::AddHost(const std::string& address) {
  auto* h = new ISAHostTree(treeView, holder, address);
  hosts[address] = h;
  return h;
}

void ISAConsole::ForgetHost(ISAHostTree* host) { hosts.erase(host->GetAddress()); }

void ISAConsole::AddCssRules() {
  auto& css = styleSheet();
  css.addRule(".lang", "font-size: smaller; cursor: pointer; color: blue; text-decoration: underline;");
  css.addRule(".langcurrent", "font-size: smaller; cursor: default; font-weight: bold; color: blue; text-decoration: underline;");
  css.addRule(".link-enabled", "font-size: medium; font-weight: normal; cursor: pointer; color: blue; text-decoration: underline;");
  css.addRule(".link-disabled", "font-size: medium; font-weight: normal; cursor: default; color: blue; text-decoration: none;");
  css.addRule(".linkitem", "font-size: large; font-weight: normal; cursor: pointer; color: blue; text-decoration: none;");
  css.addRule(".header", "font-size: large; color: blue; background-image: url(icons/header_bgr.png); background-repeat: repeat-x;");
  css.addRule(".invisible", "opacity: 0; filter: alpha(opacity=0);");
  css.addRule(".maindiv", "display: flex; flex-direction: column; height: 100vh; box-sizing: border-box;");
  css.addRule(".console-lower", "flex: 1 1 auto; min-height: 0; align-items: stretch;");
  css.addRule(".console-treepane", "flex: 0 0 auto; resize: horizontal; min-width: 120px;");
  css.addRule(".console-treepane .treeview", "height: 100%; border: none;");
  css.addRule(".treeview .Wt-iv-row.Wt-selected", "font-weight: bold;");
  css.addRule(".viewholder", "flex: 1 1 auto; min-width: 0; height: 100%; box-sizing: border-box;");
  css.addRule(".panel", "border: 1px solid #b5c7e7; margin: 4px 0;");
  css.addRule(".panel-title", "display: block; padding: 3px 6px; background: #dde6f5; font-weight: bold; cursor: pointer;");
  css.addRule(".reboot-notice", "color: red; font-size: large;");
  css.addRule(".nowrap", "white-space: nowrap;");
}

void ISAConsole::BuildLayout() {
  root()->setStyleClass("maindiv");
  auto* header = new Wt::WContainerWidget(root());
  header->setFlow(Wt::Horizontal);
  headerBar = new Wt::WContainerWidget(header);
  headerBar->setStyleClass("header");
  new Wt::WImage(Wt::WString::tr("Header").toUTF8(), headerBar);
  AddCssRules();
  auto* right = new Wt::WContainerWidget(header);
  right->setStyleClass("header");
  right->setFlow(Wt::Horizontal);
  logoutText = new Wt::WText(Wt::WString(), Wt::PlainText, right);
  logoutText->setMargin("5px");
  logoutText->setStyleClass("lang");
  logoutText->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnLogoutClicked(); });
  auto* languages = new Wt::WContainerWidget(right);
  languages->setFlow(Wt::Horizontal);
  for (const char* code : {"en", "ru", "fr"}) {
    auto* t = new Wt::WText(Wt::WString(code), Wt::PlainText, languages);
    t->setMargin("5px");
    t->setStyleClass("lang");
    t->clicked().connect(this, [this, t](const Wt::WMouseEvent&) { OnLanguageClicked(t); });
    languageLinks.push_back(t);
  }
  helpLink = new Wt::WAnchor("", Wt::WString::tr("Help"), right);
  helpLink->setToolTip(Wt::WString::tr("Help"));
  helpLink->setTarget(true);

  // The lower row takes the rest of the window: the tree on the left (its border can be
  // dragged), the page area beside it, each scrolling on its own.
  auto* lower = new Wt::WContainerWidget(root());
  lower->setFlow(Wt::Horizontal);
  lower->setStyleClass("console-lower");
  auto* left = new Wt::WContainerWidget(lower);
  left->setStyleClass("console-treepane");
  left->resize("260px", "");
  left->setOverflow("auto");
  left->addWidget(treeView);
  lower->addWidget(holder);
}

void ISAConsole::RefreshHeader() {
  headerBar->clear();
  new Wt::WImage(Wt::WString::tr("Header").toUTF8(), headerBar);
  // The anchor's target follows the language: a new anchor in the same place.
  Wt::WContainerWidget* parent = dynamic_cast<Wt::WContainerWidget*>(helpLink->parent());
  if (parent) {
    delete helpLink;
    helpLink = new Wt::WAnchor(Wt::WString::tr("Help path").toUTF8(), Wt::WString::tr("Help"), parent);
    helpLink->setToolTip(Wt::WString::tr("Help"));
    helpLink->setTarget(true);
  }
}

void ISAConsole::SelectInitialLanguage() {
  const std::string& stored = CMBSettingsClient::Instance().GetCurrentLocale();
  std::size_t current = 0;
  if (stored == "eng") {
    setLocale("en");
  } else if (stored == "rus") {
    setLocale("ru");
    current = 1;
  } else if (stored == "fr") {
    setLocale("fr");
    current = 2;
  } else if (locale().compare(0, 2, "ru") == 0) {
    current = 1;
  }
  languageLinks[current]->setStyleClass("langcurrent");
  RefreshHeader();
}

void ISAConsole::OnLanguageClicked(Wt::WText* link) {
  for (auto* l : languageLinks) l->setStyleClass("lang");
  setLocale(link->text().toUTF8());
  link->setStyleClass("langcurrent");
  RefreshHeader();
}

void ISAConsole::SetLogoutUser(const std::string& user) {
  logoutText->setText(Wt::WString::tr("Logout").arg(Wt::WString("(" + user + ")")));
}

void ISAConsole::OnLogoutClicked() {
  Wt::WMessageBox::show(Wt::WString::tr("Logout").arg(Wt::WString("")), Wt::WString::tr("Are you sure?"),
                        Wt::Ok | Wt::Cancel, [](Wt::StandardButton b) {
                          if (b != Wt::Ok) return;
                          if (Wt::WApplication* app = Wt::WApplication::instance()) {
                            app->quit();
                            app->redirect("/admin");
                          }
                        });
}

void ISAConsole::OnInternalPath(const std::string& path) {
  if (treeView) treeView->SelectPath(path);
}

Wt::WApplication* CreateConsole(const Wt::WEnvironment& env) {
  const bool connected = CMBSettingsClient::Instance().Open();
  auto* app = new ISAConsole(env, connected);
  app->setTitle("Vexlor Admin Web Console");
  app->refresh();
  return app;
}

}  // namespace ADMIN_WC
