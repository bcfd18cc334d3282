// The bus against the store program itself, installed in a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "database_manager.h"
#include "instance.h"
#include "keep_alive_manager.h"
#include "kvd_watcher.h"
#include "trace_manager.h"
#include "value.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

using namespace QVN;
using namespace QVN::MB;
using namespace std::chrono_literals;

namespace {

// The store program in the test's root (the one store fixture) on its own
// timer tick. reconnectMs: the pause of the store's own clients (the
// connections back to the applications) between connect attempts.
class StoreProgram : public testkit::Store {
 public:
  explicit StoreProgram(const testkit::TempRoot& root) : testkit::Store(root, Setup()) {}
  bool Start(const std::string& reconnectMs = "100") {
    options().env["VXL_XFER_RECONNECT_MS"] = reconnectMs;
    return testkit::Store::Start();
  }

 private:
  static testkit::StoreOptions Setup() {
    testkit::StoreOptions o;
    o.password.clear();
    o.tickMs = 0;
    return o;
  }
};

struct Changes : VariableEventsListener {
  std::mutex m;
  std::vector<std::uint32_t> seen;
  bool OnChangingValue(Variable*, Value*) override { return true; }
  void OnChangeValue(Variable*, Value*, Value* nv) override {
    std::uint32_t u = 0;
    if (nv && nv->GetUInt32(&u) == 0) {
      std::lock_guard<std::mutex> g(m);
      seen.push_back(u);
    }
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return seen.size();
  }
};

struct Watch : KVDWatcherHandler {
  std::atomic<int> alive{0}, died{0};
  void OnKVDAlive() override { ++alive; }
  void OnKVDDie() override { ++died; }
};

struct Healthy : KeepAliveHandler {
  bool IsAlive() override { return true; }
};

template <class T>
T* Get(Container* c, const GUID& iid) {
  IBase* out = nullptr;
  if (c->GetInterface(iid, &out) != 0) return nullptr;
  return dynamic_cast<T*>(out);
}

TEST(BusWithStore, RegistersReadsWritesListensAndComesBack) {
  testkit::TempRoot root;
  StoreProgram store(root);
  ASSERT_TRUE(store.Start()) << store.process().Output();
  ::setenv("KVD_LOCAL_ADDRESS", store.Address().c_str(), 1);
  ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);

  Container* c = CreateMBContainer();
  auto* instance = Get<InstanceImpl>(c, IID_Instance);
  auto* db = Get<DataBaseManagerImpl>(c, IID_DataBaseManager);
  auto* ka = Get<KeepAliveManagerImpl>(c, IID_KeepAliveManager);
  auto* trace = Get<TraceManagerImpl>(c, IID_TraceManager);
  auto* watcher = Get<KVDWatcherImpl>(c, IID_KVDWatcher);
  ASSERT_EQ(instance->Register("BusTest", 1, 0, 0, 0), 0u) << store.process().Output();
  InstanceInfo* info = instance->GetInstanceInfo();
  ASSERT_NE(info, nullptr);
  const std::string code = info->GetApplicationCode();
  info->Release();
  EXPECT_EQ(code.substr(code.size() - 4), "_1.0");

  const std::string path = "/" + code + "/Settings/Count";
  Ref<ValueImpl> five(new ValueImpl(), false);
  five->SetUInt32(5);
  EXPECT_EQ(db->SetValue(path, five.get()), 0);

  Group* app = nullptr;
  ASSERT_EQ(db->GetApplicationGroup(&app), 0u);
  Group* settings = nullptr;
  ASSERT_EQ(app->GetGroup("Settings", &settings), 0u);
  Variable* count = nullptr;
  ASSERT_EQ(settings->GetVariable("Count", &count), 0u);
  Value* v = nullptr;
  ASSERT_EQ(count->GetValue(&v), 0u);
  std::uint32_t u = 0;
  EXPECT_EQ(v->GetUInt32(&u), 0u);
  EXPECT_EQ(u, 5u);
  v->Release();
  StringList* groups = nullptr;
  ASSERT_EQ(app->GetGroupsList(&groups), 0u);
  bool hasSettings = false;
  for (std::uint32_t i = 0; i < groups->GetCount(); ++i) hasSettings |= std::string(groups->Get(i)) == "Settings";
  EXPECT_TRUE(hasSettings);
  groups->Release();

  // A type the variable does not have is refused.
  Ref<ValueImpl> wrong(new ValueImpl(), false);
  wrong->SetString("x");
  EXPECT_EQ(db->SetValue(path, wrong.get()), 5);

  Changes changes;
  ASSERT_EQ(count->AddListener(&changes), 0u);
  {
    // Another application changes the value: the listener hears it.
    Container* other = CreateMBContainer();
    auto* otherInstance = Get<InstanceImpl>(other, IID_Instance);
    auto* otherDb = Get<DataBaseManagerImpl>(other, IID_DataBaseManager);
    ASSERT_EQ(otherInstance->Register("BusWriter", 1, 0, 0, 0), 0u);
    Ref<ValueImpl> six(new ValueImpl(), false);
    six->SetUInt32(6);
    EXPECT_EQ(otherDb->SetValue(path, six.get()), 0);
    EXPECT_TRUE(testkit::WaitFor([&] { return changes.Count() >= 1; }, 20s));
    otherInstance->Unregister();
    otherDb->Release();
    otherInstance->Release();
    other->Release();
  }

  Healthy healthy;
  EXPECT_EQ(ka->AddHandler(&healthy), 0u);
  EXPECT_EQ(trace->SendTrace(0, "bus test record"), 0u);

  // The store goes away and comes back on the same address.
  Watch watch;
  watcher->AddHandler(&watch);
  store.process().Stop();
  ASSERT_TRUE(testkit::WaitFor([&] { return watch.died.load() == 1; }, 20s));
  ASSERT_TRUE(store.Start()) << store.process().Output();
  ASSERT_TRUE(testkit::WaitFor([&] { return watch.alive.load() == 1; }, 60s));
  Value* again = nullptr;
  EXPECT_EQ(count->GetValue(&again), 0u);
  if (again) again->Release();

  watcher->RemoveHandler(&watch);
  ka->RemoveHandler(&healthy);
  count->RemoveListener(&changes);
  count->Release();
  settings->Release();
  app->Release();
  EXPECT_EQ(instance->Unregister(), 0u);
  for (IBase* o : std::vector<IBase*>{instance, db, ka, trace, watcher}) o->Release();
  c->Release();
  ::unsetenv("KVD_LOCAL_ADDRESS");
  ::unsetenv("VXL_XFER_RECONNECT_MS");
}

// The store keeps no statistics across a restart: what the application's
// statistics variables published once reaches it again after the bus has
// reconnected, without another publish.
// The registered application's statistics variables ("/APP/Application Statistics/
// Variables/") as the bus hands them out, with their store path; released at the end.
struct StatisticsVariables {
  Group* app = nullptr;
  Group* stats = nullptr;
  Group* vars = nullptr;
  std::string base;
  bool Open(InstanceImpl* instance, DataBaseManagerImpl* db) {
    InstanceInfo* info = instance->GetInstanceInfo();
    if (!info) return false;
    base = "/" + std::string(info->GetApplicationCode()) + "/Application Statistics/Variables/";
    info->Release();
    return db->GetApplicationGroup(&app) == 0 && app->GetGroup("Application Statistics", &stats) == 0 &&
           stats->GetGroup("Variables", &vars) == 0;
  }
  void Release() {
    for (Group** g : {&vars, &stats, &app})
      if (*g) (*g)->Release(), *g = nullptr;
  }
  ~StatisticsVariables() { Release(); }
};

TEST(BusWithStore, PublishedStatisticsComeBackAfterTheStoreRestarts) {
  testkit::TempRoot root;
  StoreProgram store(root);
  ASSERT_TRUE(store.Start()) << store.process().Output();
  ::setenv("KVD_LOCAL_ADDRESS", store.Address().c_str(), 1);
  ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);

  Container* c = CreateMBContainer();
  auto* instance = Get<InstanceImpl>(c, IID_Instance);
  auto* db = Get<DataBaseManagerImpl>(c, IID_DataBaseManager);
  auto* watcher = Get<KVDWatcherImpl>(c, IID_KVDWatcher);
  ASSERT_EQ(instance->Register("BusStats", 1, 0, 0, 0), 0u) << store.process().Output();
  StatisticsVariables variables;
  ASSERT_TRUE(variables.Open(instance, db));
  Group* vars = variables.vars;
  const std::string& base = variables.base;
  statman::StatisticsVariable* version = nullptr;
  ASSERT_EQ(vars->GetStatisticsVariable("FullVersionInfo", statman::QVN_DATA_TYPE_STRING, &version), 0u);
  statman::StatisticsVariable* started = nullptr;
  ASSERT_EQ(vars->GetStatisticsVariable("StartTime", statman::QVN_DATA_TYPE_UINT64, &started), 0u);

  // What the store holds at a path: the text of a string, the number of a
  // UInt64, "-" when it has nothing there.
  auto read = [&](const std::string& name) -> std::string {
    Ref<ValueImpl> v(new ValueImpl(), false);
    if (db->GetValue(base + name, v.get()) != 0) return "-";
    const char* text = nullptr;
    if (v->GetString(&text) == 0) return text ? text : "";
    std::uint64_t n = 0;
    if (v->GetUInt64(&n) == 0) return std::to_string(n);
    return "?";
  };
  version->PublishString("Engine 4.2 (build 17)");
  started->PublishUInt64(1798700000);
  EXPECT_EQ(read("FullVersionInfo"), "Engine 4.2 (build 17)");
  EXPECT_EQ(read("StartTime"), "1798700000");
  // Settings of a long interval (an hour's sum) publish when they move, which may
  // not be again for a long time: theirs come back too.
  statman::StatisticsVariable* scanned = nullptr;
  ASSERT_EQ(vars->GetStatisticsVariable("Scanned", statman::QVN_DATA_TYPE_UINT64, &scanned), 0u);
  ASSERT_EQ(scanned->AddSetting("SumForHour", statman::Sum, 3600, 0, 0), 0);
  ASSERT_EQ(scanned->AddSetting("SumForDay", statman::Sum, 86400, 0, 0), 0);
  scanned->WriteUInt64(3);
  ASSERT_TRUE(testkit::WaitFor([&] { return read("Scanned_SumForHour") == "3" && read("Scanned_SumForDay") == "3"; }, 20s))
      << read("Scanned_SumForHour") << " " << read("Scanned_SumForDay");

  Watch watch;
  watcher->AddHandler(&watch);
  store.Kill();
  ASSERT_TRUE(testkit::WaitFor([&] { return watch.died.load() == 1; }, 20s));
  ASSERT_TRUE(store.Start()) << store.process().Output();
  ASSERT_TRUE(testkit::WaitFor([&] { return watch.alive.load() == 1; }, 60s)) << store.process().Output();
  EXPECT_EQ(read("FullVersionInfo"), "Engine 4.2 (build 17)");
  EXPECT_EQ(read("StartTime"), "1798700000");
  EXPECT_EQ(read("Scanned_SumForHour"), "3");
  EXPECT_EQ(read("Scanned_SumForDay"), "3");

  // A later publish is what the store then holds.
  version->PublishString("Engine 4.3 (build 2)");
  EXPECT_EQ(read("FullVersionInfo"), "Engine 4.3 (build 2)");

  watcher->RemoveHandler(&watch);
  scanned->Release();
  started->Release();
  version->Release();
  variables.Release();
  EXPECT_EQ(instance->Unregister(), 0u);
  for (IBase* o : std::vector<IBase*>{instance, db, watcher}) o->Release();
  c->Release();
  ::unsetenv("KVD_LOCAL_ADDRESS");
  ::unsetenv("VXL_XFER_RECONNECT_MS");
}

// A console's resets of statistics settings while the application's settings publish
// every second: the store waits for the application's answer to each reset while the
// application's own writes wait for the store, so the answer must not wait for those
// writes (it did, up to the store's time-out, until the store took the application for
// crashed). Every reset is answered and the store never gives up on an answer.
TEST(BusWithStore, ResetsFromTheConsoleWhileSettingsPublishAreAnswered) {
  testkit::TempRoot root;
  testkit::Store store(root);  // with a password, for the console's log-in
  store.options().env["VXL_XFER_RECONNECT_MS"] = "100";
  ASSERT_TRUE(store.Start()) << store.process().Output();
  ::setenv("KVD_LOCAL_ADDRESS", store.Address().c_str(), 1);
  ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);

  Container* c = CreateMBContainer();
  auto* instance = Get<InstanceImpl>(c, IID_Instance);
  auto* db = Get<DataBaseManagerImpl>(c, IID_DataBaseManager);
  ASSERT_EQ(instance->Register("BusResets", 1, 0, 0, 0), 0u) << store.process().Output();
  StatisticsVariables variables;
  ASSERT_TRUE(variables.Open(instance, db));
  const std::string& base = variables.base;
  statman::StatisticsVariable* scanned = nullptr;
  ASSERT_EQ(variables.vars->GetStatisticsVariable("Scanned", statman::QVN_DATA_TYPE_UINT64, &scanned), 0u);
  constexpr int kSettings = 40;
  auto setting = [](int i) { return "Sum" + std::to_string(i); };
  for (int i = 0; i < kSettings; ++i) ASSERT_EQ(scanned->AddSetting(setting(i).c_str(), statman::Sum, 1, 0, 0), 0);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    while (writing) {
      scanned->WriteUInt64(1);
      std::this_thread::sleep_for(5ms);
    }
  });
  Ref<ValueImpl> probe(new ValueImpl(), false);
  for (int i = 0; i < kSettings; ++i)
    ASSERT_TRUE(testkit::WaitFor([&] { return db->GetValue(base + "Scanned_" + setting(i), probe.get()) == 0; }, 30s))
        << i;

  testkit::StoreConsole console;
  ASSERT_TRUE(console.Connect(store));
  const auto until = std::chrono::steady_clock::now() + 8s;
  int resets = 0;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round)
    for (int i = 0; i < kSettings && std::chrono::steady_clock::now() < until; ++i) {
      EXPECT_EQ(console.sync()->ResetStatisticsVariable((base + "Scanned_" + setting(i)).c_str()), 0u) << i;
      ++resets;
    }
  writing = false;
  writer.join();
  EXPECT_GT(resets, kSettings);
  const std::string out = store.process().Output();
  EXPECT_EQ(out.find("response timed out"), std::string::npos) << out;
  EXPECT_EQ(out.find("crashed!"), std::string::npos) << out;

  console.Disconnect();
  scanned->Release();
  variables.Release();
  EXPECT_EQ(instance->Unregister(), 0u);
  db->Release();
  instance->Release();
  c->Release();
  ::unsetenv("KVD_LOCAL_ADDRESS");
  ::unsetenv("VXL_XFER_RECONNECT_MS");
}

// The store's change notifications name the store as their sender, so that
// each answer ends the watch the transfer layer keeps on its request: nothing
// of them times out afterwards (with the default minute, every answered
// notification came back as a failed one with an "unexpected sequence number").
TEST(BusWithStore, AnsweredNotificationsLeaveNoTimeoutsBehind) {
  testkit::TempRoot root;
  StoreProgram store(root);
  store.options().env["VXL_XFER_TICK_MS"] = "100";
  store.options().env["VXL_XFER_TIMEOUT_TICKS"] = "10";  // a request's answer is due within a second
  ASSERT_TRUE(store.Start()) << store.process().Output();
  ::setenv("KVD_LOCAL_ADDRESS", store.Address().c_str(), 1);
  ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);

  Container* c = CreateMBContainer();
  auto* instance = Get<InstanceImpl>(c, IID_Instance);
  auto* db = Get<DataBaseManagerImpl>(c, IID_DataBaseManager);
  ASSERT_EQ(instance->Register("BusListener", 1, 0, 0, 0), 0u) << store.process().Output();
  InstanceInfo* info = instance->GetInstanceInfo();
  ASSERT_NE(info, nullptr);
  const std::string path = "/" + std::string(info->GetApplicationCode()) + "/Settings/Count";
  info->Release();
  Ref<ValueImpl> zero(new ValueImpl(), false);
  zero->SetUInt32(0);
  ASSERT_EQ(db->SetValue(path, zero.get()), 0);
  Variable* count = nullptr;
  {
    Group* app = nullptr;
    ASSERT_EQ(db->GetApplicationGroup(&app), 0u);
    Group* settings = nullptr;
    ASSERT_EQ(app->GetGroup("Settings", &settings), 0u);
    ASSERT_EQ(settings->GetVariable("Count", &count), 0u);
    settings->Release();
    app->Release();
  }
  Changes changes;
  ASSERT_EQ(count->AddListener(&changes), 0u);

  Container* other = CreateMBContainer();
  auto* otherInstance = Get<InstanceImpl>(other, IID_Instance);
  auto* otherDb = Get<DataBaseManagerImpl>(other, IID_DataBaseManager);
  ASSERT_EQ(otherInstance->Register("BusWriter", 1, 0, 0, 0), 0u);
  for (std::uint32_t i = 1; i <= 5; ++i) {
    Ref<ValueImpl> v(new ValueImpl(), false);
    v->SetUInt32(i);
    EXPECT_EQ(otherDb->SetValue(path, v.get()), 0);
  }
  EXPECT_TRUE(testkit::WaitFor([&] { return changes.Count() >= 5; }, 20s));
  // Three times the answer's due time.
  std::this_thread::sleep_for(3s);
  const std::string out = store.process().Output();
  EXPECT_EQ(out.find("unexpected sequence number"), std::string::npos) << out;
  EXPECT_EQ(out.find("notification response failed"), std::string::npos) << out;

  otherInstance->Unregister();
  otherDb->Release();
  otherInstance->Release();
  other->Release();
  count->RemoveListener(&changes);
  count->Release();
  EXPECT_EQ(instance->Unregister(), 0u);
  db->Release();
  instance->Release();
  c->Release();
  ::unsetenv("KVD_LOCAL_ADDRESS");
  ::unsetenv("VXL_XFER_RECONNECT_MS");
}

// The store connects back to each application as soon as it has accepted
// the application's login. Its clients here wait ten minutes before a second
// attempt, far beyond the bus's wait for the connection back, so a
// registration only succeeds when the store's first attempt found the bus
// listening.
TEST(BusWithStore, EveryRegistrationGetsItsNotificationsAtTheFirstAttempt) {
  testkit::TempRoot root;
  StoreProgram store(root);
  ASSERT_TRUE(store.Start("600000")) << store.process().Output();
  ::setenv("KVD_LOCAL_ADDRESS", store.Address().c_str(), 1);
  ::setenv("VXL_XFER_TICK_MS", "100", 1);  // shorter leaves

  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::mutex m;
  std::vector<std::pair<std::string, std::uint32_t>> failures;
  std::atomic<int> registered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "BusJoin" + std::to_string(t) + "x" + std::to_string(i);
        Container* c = CreateMBContainer();
        auto* instance = c ? Get<InstanceImpl>(c, IID_Instance) : nullptr;
        if (!instance) {
          std::lock_guard<std::mutex> g(m);
          failures.emplace_back(name, 0xffffffffu);
          if (c) c->Release();
          continue;
        }
        const std::uint32_t r = instance->Register(name.c_str(), 1, 0, 0, 0);
        InstanceInfo* info = r == 0 ? instance->GetInstanceInfo() : nullptr;
        if (r != 0 || !info) {
          std::lock_guard<std::mutex> g(m);
          failures.emplace_back(name, r);
        } else {
          ++registered;
        }
        if (info) info->Release();
        instance->Unregister();
        instance->Release();
        c->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  ::unsetenv("KVD_LOCAL_ADDRESS");
  ::unsetenv("VXL_XFER_TICK_MS");

  std::string list;
  for (const auto& f : failures) list += " " + f.first + " (" + std::to_string(f.second) + ")";
  EXPECT_TRUE(failures.empty()) << failures.size() << " registrations failed:" << list;
  EXPECT_EQ(registered.load(), kThreads * kPerThread);
  EXPECT_TRUE(store.process().Running()) << store.process().Output();
}

// Hears the removal (an unset value) of each variable it listens on; until
// opened, it holds up the bus's delivery of changes at the first one.
struct Removals : VariableEventsListener {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::set<std::string> heard;
  bool OnChangingValue(Variable*, Value*) override { return true; }
  void OnChangeValue(Variable* v, Value*, Value* nv) override {
    if (nv && nv->IsSet()) return;
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return open; });
    heard.insert(v->GetPath());
  }
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return heard.size();
  }
};

// The last value each variable it listens on was heard to take.
struct LastValues : VariableEventsListener {
  std::mutex m;
  std::map<std::string, std::uint32_t> last;
  bool OnChangingValue(Variable*, Value*) override { return true; }
  void OnChangeValue(Variable* v, Value*, Value* nv) override {
    std::uint32_t u = 0;
    if (!nv || nv->GetUInt32(&u) != 0) return;
    std::lock_guard<std::mutex> g(m);
    last[v->GetPath()] = u;
  }
  std::size_t Matching(const std::map<std::string, std::uint32_t>& expected) {
    std::lock_guard<std::mutex> g(m);
    std::size_t n = 0;
    for (const auto& e : expected) {
      auto it = last.find(e.first);
      if (it != last.end() && it->second == e.second) ++n;
    }
    return n;
  }
};

// A group removed from under an application that listens on each of its
// thousands of variables: the store has a report for each of them at once,
// while the application, its listener busy, takes in no more than its own
// queue holds. The reports waiting for it go far beyond what the store keeps
// for one application; the application still hears every removal (the store
// closes its notifications, it registers again and reads its values anew)
// and goes on hearing changes.
TEST(BusWithStore, AListenerHearsEveryRemovalOfABurstLargerThanTheStoreQueues) {
  testkit::TempRoot root;
  testkit::Store store(root);  // with a password, for the console's log-in
  store.options().env["VXL_XFER_RECONNECT_MS"] = "100";
  ASSERT_TRUE(store.Start()) << store.process().Output();
  ::setenv("KVD_LOCAL_ADDRESS", store.Address().c_str(), 1);
  ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);

  Container* c = CreateMBContainer();
  auto* instance = Get<InstanceImpl>(c, IID_Instance);
  auto* db = Get<DataBaseManagerImpl>(c, IID_DataBaseManager);
  ASSERT_EQ(instance->Register("BusListener", 1, 0, 0, 0), 0u) << store.process().Output();
  // Outside the application's own group, which the bus listens on as a whole.
  const std::string app = "/BusShared/";

  constexpr int kVariables = 4000;
  auto name = [](int i) { return "V" + std::to_string(i); };
  for (int i = 0; i < kVariables; ++i) {
    Ref<ValueImpl> v(new ValueImpl(), false);
    v->SetUInt32(1000 + i);
    ASSERT_EQ(db->SetValue(app + "Big/" + name(i), v.get()), 0) << i;
  }
  Group* rootGroup = nullptr;
  ASSERT_EQ(db->GetRootGroup(&rootGroup), 0u);
  Group* shared = nullptr;
  ASSERT_EQ(rootGroup->GetGroup("BusShared", &shared), 0u);
  Group* big = nullptr;
  ASSERT_EQ(shared->GetGroup("Big", &big), 0u);
  Removals removals;
  std::vector<Variable*> variables;
  for (int i = 0; i < kVariables; ++i) {
    Variable* v = nullptr;
    ASSERT_EQ(big->GetVariable(name(i).c_str(), &v), 0u);
    variables.push_back(v);
    ASSERT_EQ(v->AddListener(&removals), 0u) << i;
    Value* value = nullptr;
    ASSERT_EQ(v->GetValue(&value), 0u) << i;
    value->Release();
  }

  Ref<ValueImpl> zero(new ValueImpl(), false);
  zero->SetUInt32(0);
  ASSERT_EQ(db->SetValue(app + "Other", zero.get()), 0);
  Variable* other = nullptr;
  ASSERT_EQ(shared->GetVariable("Other", &other), 0u);
  LastValues heard;
  ASSERT_EQ(other->AddListener(&heard), 0u);

  testkit::StoreConsole console;
  ASSERT_TRUE(console.Connect(store)) << store.process().Output();
  // The removal is answered once every report of it is queued.
  EXPECT_EQ(console.sync()->RemoveGroup((app + "Big/").c_str()), 0u);
  removals.Open();
  EXPECT_TRUE(testkit::WaitFor([&] { return removals.Count() == kVariables; }, 120s))
      << removals.Count() << " of " << kVariables << " removals heard";

  // Registered again, the application hears the changes that follow.
  EXPECT_EQ(console.SetUInt32(app + "Other", 7), 0u);
  std::map<std::string, std::uint32_t> afterwards{{app + "Other", 7}};
  EXPECT_TRUE(testkit::WaitFor([&] { return heard.Matching(afterwards) == 1; }, 60s));
  EXPECT_TRUE(store.process().Running()) << store.process().Output();
  // The store's trace tells why the application's notifications were closed.
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return store.process().Output().find("change reports wait for the client") != std::string::npos; },
      20s))
      << store.process().Output();
  // Not taken for a crash of the application.
  EXPECT_EQ(store.process().Output().find("crashed!"), std::string::npos) << store.process().Output();

  other->RemoveListener(&heard);
  other->Release();
  for (Variable* v : variables) {
    v->RemoveListener(&removals);
    v->Release();
  }
  big->Release();
  shared->Release();
  rootGroup->Release();
  console.Disconnect();
  EXPECT_EQ(instance->Unregister(), 0u);
  db->Release();
  instance->Release();
  c->Release();
  ::unsetenv("KVD_LOCAL_ADDRESS");
  ::unsetenv("VXL_XFER_RECONNECT_MS");
}

}  // namespace
