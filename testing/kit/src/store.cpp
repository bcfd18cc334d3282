#include "testkit/store.h"

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <sstream>
#include <thread>

namespace testkit {

namespace {

using namespace std::chrono_literals;

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

template <class T>
T* Interface(QVN::MS::Container* c, const GUID& id) {
  QVN::IBase* b = nullptr;
  if (!c || c->GetInterface(id, &b) != 0) return nullptr;
  return static_cast<T*>(b);
}

// How StoreGet prints a value.
std::string Show(QVN::MS::Value* v) {
  if (!v) return "-";
  std::uint32_t u = 0;
  std::int32_t i = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  std::uint8_t b = 0;
  const char* s = nullptr;
  if (v->GetUInt32(&u) == 0) return std::to_string(u);
  if (v->GetInt32(&i) == 0) return std::to_string(i);
  if (v->GetUInt64(&u64) == 0) return std::to_string(u64);
  if (v->GetInt64(&i64) == 0) return std::to_string(i64);
  if (v->GetBoolean(&b) == 0) return b ? "true" : "false";
  if (v->GetString(&s) == 0) return s ? s : "";
  return "-";
}

}  // namespace

// ---------------------------------------------------------------------------
// The program.

Store::Store(const TempRoot& root, StoreOptions options) : Store(root.path(), std::move(options)) {}

Store::Store(const std::string& root, StoreOptions options)
    : options_(std::move(options)), root_(root), dir_(root + "/" + options_.folder) {
  InstallPrograms(dir_, {"confstore"});
  port_ = FreePort();
  remote_ = FreePort();
}

Store::~Store() {
  Kill();
  if (joined_) {
    ::unsetenv("KVD_LOCAL_ADDRESS");
    ::unsetenv("VXL_XFER_RECONNECT_MS");
  }
}

std::string Store::Address() const { return Loopback(port_); }
std::string Store::Remote() const { return options_.managementIp + ":" + std::to_string(remote_); }

void Store::Join() {
  ::setenv("KVD_LOCAL_ADDRESS", Address().c_str(), 1);
  ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);
  joined_ = true;
}

bool Store::Launch(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  Process::Options o;
  o.args = args;
  o.env = {{"VXL_ROOT", root_}, {"VXL_XFER_RECONNECT_MS", "100"}};
  if (!options_.password.empty()) o.env["KVD_DEFAULT_PASSWORD"] = options_.password;
  if (options_.tickMs > 0) o.env["KVD_TIMER_TICK_MS"] = std::to_string(options_.tickMs);
  for (auto& kv : options_.env) o.env[kv.first] = kv.second;
  for (auto& kv : env) o.env[kv.first] = kv.second;
  o.cwd = dir_;
  o.output = root_ + "/" + options_.folder + "-confstore-" + std::to_string(++starts_) + ".log";
  process_ = Process();
  return process_.Start(dir_ + "/confstore", o);
}

bool Store::StartWith(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return Launch(args, env);
}

bool Store::Listening() const {
  const std::string out = ReadFile(process_.output_path());
  return out.find("listening for applications on " + Address() + " ") != std::string::npos &&
         out.find("listening for management clients on " + Remote() + ".") != std::string::npos;
}

bool Store::Start() {
  for (int attempt = 0;; ++attempt) {
    std::vector<std::string> args = {"-d", "-la", Address(), "-ra", Remote()};
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    if (!Launch(args, {})) return false;
    WaitFor([&] { return Listening() || !process_.Running(); }, 30s);
    if (process_.Running() && Listening()) {
      started_ = true;
      return true;
    }
    const bool running = process_.Running();
    process_.Stop();
    // Still running but not listening: something else is wrong.
    if (running || attempt >= 20) return false;
    if (started_) {
      std::this_thread::sleep_for(250ms);
    } else {
      port_ = FreePort();
      remote_ = FreePort();
      if (joined_) Join();
    }
  }
}

int Store::Stop(std::chrono::milliseconds grace) { return process_.Stop(grace); }

void Store::Kill() {
  if (process_.pid() <= 0) return;
  process_.Signal(SIGKILL);
  process_.Wait(30s);
}

void Store::Signal(int sig) { process_.Signal(sig); }
bool Store::Running() { return process_.Running(); }
int Store::Wait(std::chrono::milliseconds timeout) { return process_.Wait(timeout); }

std::string Store::Output() const {
  std::string all;
  for (int i = 1; i <= starts_; ++i)
    all += ReadFile(root_ + "/" + options_.folder + "-confstore-" + std::to_string(i) + ".log");
  return all;
}

std::vector<std::string> Store::Traces(const std::string& instance) const {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  const std::string path = dir_ + "/kvdtracedb";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT tracevalue FROM tracetable WHERE instancename = ?1 ORDER BY traceid", -1, &st,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, instance.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::size_t Store::CountTraces(const std::string& instance, const std::string& text) const {
  std::size_t n = 0;
  for (auto& t : Traces(instance)) n += t.find(text) != std::string::npos;
  return n;
}

bool Store::WaitTrace(const std::string& instance, const std::string& text, std::size_t count,
                      std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return CountTraces(instance, text) >= count; }, timeout, 100ms);
}

// ---------------------------------------------------------------------------
// Through the bus.

std::string StoreCtl(const std::vector<std::string>& args, int* code) {
  int rc = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(500ms);
    Process::Options o;
    o.args = args;
    Process p(BuildFile("vxl_storectl"), o);
    rc = p.Wait(60s);
    if (rc == 0) {
      if (code) *code = rc;
      return p.Output();
    }
    std::fprintf(stderr, "vxl_storectl ended with %d: %s\n", rc, p.Output().c_str());
    if (rc != 2) break;
  }
  if (code) *code = rc;
  return std::string();
}

bool StoreSet(const std::vector<std::pair<std::string, std::uint32_t>>& values) {
  std::vector<std::string> args;
  for (auto& v : values) {
    args.push_back("set");
    args.push_back(v.first);
    args.push_back(std::to_string(v.second));
  }
  int rc = -1;
  StoreCtl(args, &rc);
  return rc == 0;
}

std::map<std::string, std::string> StoreGet(const std::vector<std::string>& paths) {
  std::vector<std::string> args;
  for (auto& p : paths) {
    args.push_back("get");
    args.push_back(p);
  }
  std::map<std::string, std::string> out;
  std::istringstream in(StoreCtl(args));
  std::string line;
  while (std::getline(in, line)) {
    // "PATH=VALUE": the path holds no '=' of its own in these tests, the value may.
    const auto eq = line.find('=');
    if (eq != std::string::npos && !line.empty() && line[0] == '/') out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string StoreValue(const std::string& path) {
  auto m = StoreGet({path});
  auto it = m.find(path);
  return it == m.end() ? std::string() : it->second;
}

std::vector<std::string> StoreGroups(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(StoreCtl({"groups", path}));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] == '\t') out.push_back(line.substr(1));
  return out;
}

// ---------------------------------------------------------------------------
// Through the store client.

StoreConsole::StoreConsole() {
  container_ = CreateContainer();
  sync_ = Interface<QVN::MS::SyncClient>(container_, QVN::MS::IID_SyncClient);
  traces_ = Interface<QVN::MS::SyncTraceManager>(container_, QVN::MS::IID_SyncTraceManager);
}

StoreConsole::~StoreConsole() {
  Disconnect();
  if (traces_) traces_->Release();
  if (sync_) sync_->Release();
  if (container_) container_->Release();
}

std::uint32_t StoreConsole::Connect(const std::string& remote, const std::string& user, const std::string& password) {
  if (!sync_ || !traces_) return 1;
  std::uint32_t r = 7;
  WaitFor([&] { return (r = sync_->Connect(remote.c_str(), user.c_str(), password.c_str())) != 7; }, 30s, 200ms);
  return r;
}

void StoreConsole::Disconnect() {
  if (sync_) sync_->Disconnect();
}

std::uint32_t StoreConsole::CreateGroups(const std::string& path) {
  std::uint32_t r = 0;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    r = sync_->CreateGroup(path.substr(0, slash + 1).c_str());
    if (r == 3) r = 0;  // there already
  }
  return r;
}

std::uint32_t StoreConsole::SetUInt32(const std::string& path, std::uint32_t v) {
  CreateGroups(path);
  return sync_->SetUInt32Value(path.c_str(), v, 0);
}

std::uint32_t StoreConsole::SetInt32(const std::string& path, std::int32_t v) {
  CreateGroups(path);
  return sync_->SetInt32Value(path.c_str(), v, 0);
}

std::uint32_t StoreConsole::SetBoolean(const std::string& path, bool v) {
  CreateGroups(path);
  return sync_->SetBooleanValue(path.c_str(), v ? 1 : 0, 0);
}

std::uint32_t StoreConsole::SetString(const std::string& path, const std::string& v) {
  CreateGroups(path);
  return sync_->SetStringValue(path.c_str(), v.c_str(), 0);
}

std::uint32_t StoreConsole::SetUInt64(const std::string& path, std::uint64_t v) {
  CreateGroups(path);
  return sync_->SetUInt64Value(path.c_str(), v, 0);
}

std::uint32_t StoreConsole::RemoveVariable(const std::string& path) { return sync_->RemoveVariable(path.c_str()); }

std::string StoreConsole::Value(const std::string& path) {
  QVN::MS::Value* v = nullptr;
  if (sync_->GetValue(path.c_str(), &v) != 0 || !v) return "-";
  std::string out = Show(v);
  v->Release();
  return out;
}

std::vector<StoreConsole::Record> StoreConsole::Traces(const std::string& instance, const std::string& text) {
  std::vector<Record> out;
  QVN::MS::TraceFilter* f = traces_->CreateFilter();
  if (!f) return out;
  f->AddInstanceName(instance.c_str());
  if (!text.empty()) f->AddIncludedText(text.c_str());
  QVN::MS::TraceList* list = nullptr;
  if (traces_->GetTrace(f, &list) == 0 && list) {
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
      QVN::MS::Trace* t = list->GetItem(i);
      if (!t) continue;
      out.push_back({t->GetLogLevel(), t->GetInstanceName() ? t->GetInstanceName() : "",
                     t->GetText() ? t->GetText() : ""});
      t->Release();
    }
  }
  if (list) list->Release();
  f->Release();
  return out;
}

std::vector<StoreConsole::Record> StoreConsole::WaitTraces(const std::string& instance, const std::string& text,
                                                           std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<Record> found;
  WaitFor(
      [&] {
        found = Traces(instance, text);
        return found.size() >= count;
      },
      timeout, 100ms);
  return found;
}

}  // namespace testkit
