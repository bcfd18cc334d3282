#include "adminconsole/mssettingsclient.h"

#include <Wt/WServer.h>

#include <functional>
#include <stdexcept>
#include <utility>

#include "consoletrace.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"adminconsole/mssettingsclient.cpp";

void Trace(int level, const std::string& text) { TraceIn(kFile, level, text); }

}  // namespace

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

bool MSSettingsClient::StoreAnswers() {
  if (!conn_) return false;
  std::shared_lock<std::shared_mutex> r(conn_->lock);
  if (!conn_->connected || !conn_->sync) return false;
  QVN::MS::StringList* list = nullptr;
  const std::uint32_t rc = conn_->sync->GetGroupsList("/", &list);
  if (list) list->Release();
  return rc == 0;
}

bool StoreUnreachable(std::uint32_t rc) {
  // 6: the store client has no connection (the store stopped or restarts); 7 and 9: this
  // console's client has none.
  return rc == 6 || rc == 7 || rc == MSSettingsClient::kNotInitialized;
}

std::string StoreResultWords(std::uint32_t rc) {
  const char* key = "Store answer other";
  if (StoreUnreachable(rc))
    key = "Store not reachable";
  else if (rc == 2)
    key = "Store answer not found";
  else if (rc == 3)
    key = "Store answer exists";
  else if (rc == 5)
    key = "Store answer type";
  else if (rc == 8)
    key = "Store answer denied";
  else if (rc == 1)
    key = "Store answer refused";
  return Wt::WString::tr(key).toUTF8();
}

std::string UserErrorText(const std::string& what) {
  static const char kMark[] = "; RC = ";
  const std::size_t at = what.rfind(kMark);
  if (at == std::string::npos) return what;
  const std::string digits = what.substr(at + sizeof kMark - 1);
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return what;
  return what.substr(0, at) + ": " + StoreResultWords(static_cast<std::uint32_t>(std::stoull(digits)));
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
bool MSSettingsClient::Read(const std::string& path, const char* type, T* value, ReadValue read, bool* missing) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::MSSettingsClient::GetSetting");
  if (missing) *missing = false;
  return Guarded("GetSetting", false, [&](HostConnection& c) {
    if (IsLogLevelEnabled3()) Trace(3, "Get: " + path);
    try {
      QVN::MS::Value* v = nullptr;
      std::uint32_t rc = c.sync->GetValue(path.c_str(), &v);
      // A store out of reach is no variable missing: that read failed.
      if ((rc != 0 || !v) && missing && !StoreUnreachable(rc)) {
        if (v) v->Release();
        *missing = true;
        if (IsLogLevelEnabled3()) Trace(3, "Not made yet: " + path + "; RC = " + Code(rc));
        return false;
      }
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

bool MSSettingsClient::GetStatistic(const std::string& path, std::uint32_t* value, bool* missing) {
  return Read(
      path, "UInt32", value,
      [](QVN::MS::Value* v, std::uint32_t* out) {
        *out = static_cast<std::uint32_t>(-1);
        return v->GetUInt32(out);
      },
      missing);
}

bool MSSettingsClient::GetStatistic(const std::string& path, std::uint64_t* value, bool* missing) {
  return Read(
      path, "UInt64", value, [](QVN::MS::Value* v, std::uint64_t* out) { return v->GetUInt64(out); }, missing);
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

}  // namespace ADMIN_WC
