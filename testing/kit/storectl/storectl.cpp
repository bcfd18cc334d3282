// vxl_storectl: sets and reads values of the configuration store through the
// bus, registered as the application "TestStoreCtl", for the tests (the store
// fixture of testkit/store.h runs it).
//   vxl_storectl set PATH UINT32 | setbool PATH 0|1 | setstring PATH TEXT | get PATH | groups PATH |
//                trace LEVEL TEXT ...
//   vxl_storectl login ADDRESS USER PASSWORD

// Each get prints "PATH=VALUE" (a number, "true"/"false", a string's text, or
// "-" when unset or unreadable); each groups prints "PATH:" and the child
// names, one per line, each after a tab. Exit code 0, 2 when the store refused
// the registration, 3 when a set or a trace failed. A trace is saved under
// the instance name "TestStoreCtl_1.0" when its level passes the application's
// LogLevel (2 unless set; the levels 4294967293 and up always pass). login
// logs in on a management address through the store client instead and ends
// with 0, or 4 and the client's result when the log-in failed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "confclient/confclient.h"
#include "database_manager.h"
#include "instance.h"
#include "trace_manager.h"
#include "value.h"

namespace {

template <class T>
T* Get(QVN::MB::Container* c, const GUID& iid) {
  QVN::IBase* out = nullptr;
  if (c->GetInterface(iid, &out) != 0) return nullptr;
  return dynamic_cast<T*>(out);
}

QVN::MB::Group* Open(QVN::MB::DataBaseManagerImpl* db, const std::string& path) {
  QVN::MB::Group* g = nullptr;
  if (db->GetRootGroup(&g) != 0) return nullptr;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string step = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (step.empty()) continue;
    QVN::MB::Group* next = nullptr;
    const std::uint32_t r = g->GetGroup(step.c_str(), &next);
    g->Release();
    if (r != 0) return nullptr;
    g = next;
  }
  return g;
}

std::string Read(QVN::MB::DataBaseManagerImpl* db, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "-";
  QVN::MB::Group* g = Open(db, path.substr(0, slash));
  if (!g) return "-";
  std::string out = "-";
  QVN::MB::Variable* var = nullptr;
  if (g->GetVariable(path.substr(slash + 1).c_str(), &var) == 0 && var) {
    QVN::MB::Value* v = nullptr;
    if (var->GetValue(&v) == 0 && v && v->IsSet()) {
      std::uint32_t u = 0;
      std::int32_t i = 0;
      bool b = false;
      const char* s = nullptr;
      if (v->GetUInt32(&u) == 0) out = std::to_string(u);
      else if (v->GetInt32(&i) == 0) out = std::to_string(i);
      else if (v->GetBoolean(&b) == 0) out = b ? "true" : "false";
      else if (v->GetString(&s) == 0) out = s ? s : "";
    }
    if (v) v->Release();
    var->Release();
  }
  g->Release();
  return out;
}

// A management log-in through the store client.
int Login(const char* address, const char* user, const char* password) {
  QVN::MS::Container* c = CreateContainer();
  QVN::IBase* b = nullptr;
  if (!c || c->GetInterface(QVN::MS::IID_SyncClient, &b) != 0 || !b) return 4;
  auto* sync = static_cast<QVN::MS::SyncClient*>(b);
  const std::uint32_t r = sync->Connect(address, user, password);
  std::printf("login %u\n", r);
  std::fflush(stdout);
  if (r == 0) sync->Disconnect();
  std::_Exit(r == 0 ? 0 : 4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "login") return Login(argv[2], argv[3], argv[4]);
  QVN::MB::Container* c = CreateMBContainer();
  auto* instance = Get<QVN::MB::InstanceImpl>(c, QVN::MB::IID_Instance);
  auto* db = Get<QVN::MB::DataBaseManagerImpl>(c, QVN::MB::IID_DataBaseManager);
  auto* trace = Get<QVN::MB::TraceManagerImpl>(c, QVN::MB::IID_TraceManager);
  if (!instance || !db || !trace || instance->Register("TestStoreCtl", 1, 0, 0, 0) != 0) {
    std::fprintf(stderr, "registration refused\n");
    std::fflush(stderr);
    std::_Exit(2);  // the bus's threads may still run; a refused tool does not wait for them
  }
  int rc = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string op = argv[i];
    const std::string path = argv[++i];
    if ((op == "set" || op == "setbool" || op == "setstring") && i + 1 < argc) {
      QVN::MB::Ref<QVN::MB::ValueImpl> value(new QVN::MB::ValueImpl(), false);
      if (op == "set") value->SetUInt32(static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
      else if (op == "setbool") value->SetBoolean(std::string(argv[++i]) == "1");
      else value->SetString(argv[++i]);
      if (db->SetValue(path, value.get()) != 0) {
        std::fprintf(stderr, "set %s failed\n", path.c_str());
        rc = 3;
      }
    } else if (op == "trace" && i + 1 < argc) {
      const auto level = static_cast<std::uint32_t>(std::strtoul(path.c_str(), nullptr, 10));
      if (trace->SendTrace(level, argv[++i]) != 0) {
        std::fprintf(stderr, "trace failed\n");
        rc = 3;
      }
    } else if (op == "get") {
      std::printf("%s=%s\n", path.c_str(), Read(db, path).c_str());
    } else if (op == "groups") {
      std::printf("%s:\n", path.c_str());
      if (QVN::MB::Group* g = Open(db, path)) {
        QVN::MB::StringList* list = nullptr;
        if (g->GetGroupsList(&list) == 0 && list) {
          for (std::uint32_t k = 0; k < list->GetCount(); ++k) std::printf("\t%s\n", list->Get(k));
          list->Release();
        }
        g->Release();
      }
    }
  }
  std::fflush(stdout);
  instance->Unregister();
  // The bus's timer threads end on their next one-second tick; a tool that
  // is done does not wait for them.
  std::_Exit(rc);
}
