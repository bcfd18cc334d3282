// The store program end to end: confstore runs in console mode in its own
// runtime root on free ports; applications are scripted transfer peers that
// speak the application protocol on the control connection and answer the
// store on the notification connection it opens back to them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvd/packets.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"
#include "xferpeer/xferpeer.h"

using namespace QVN;
using namespace std::chrono_literals;

namespace {

// The store's peers connect quickly and give up on silence quickly.
std::map<std::string, std::string> FastTransfer() {
  return {{"VXL_XFER_RECONNECT_MS", "100"}, {"VXL_XFER_TICK_MS", "100"}, {"VXL_XFER_TIMEOUT_TICKS", "100"}};
}

TRANSFERLIB::Settings PeerSettings() {
  TRANSFERLIB::Settings s = TRANSFERLIB::Settings::FromEnvironment();
  s.reconnectDelayMs = 100;
  return s;
}

// The store program in a fresh root (the one store fixture; it keeps its
// databases beside itself), with quick transfer settings and no timer tick or
// password of the fixture's own.
class Store : public testkit::Store {
 public:
  Store(const testkit::TempRoot& root, const std::string& folder = "KVD") : testkit::Store(root, Setup(folder)) {}
  // Starts with exactly these arguments and does not wait.
  bool Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return StartWith(args, env);
  }
  // Starts on the fixture's free ports with these settings and waits until it listens.
  bool StartOnTestPorts(const std::map<std::string, std::string>& env = {}) {
    options().env = FastTransfer();
    for (auto& kv : env) options().env[kv.first] = kv.second;
    return testkit::Store::Start();
  }

 private:
  static testkit::StoreOptions Setup(const std::string& folder) {
    testkit::StoreOptions o;
    o.folder = folder;
    o.password.clear();
    o.tickMs = 0;
    o.env = FastTransfer();
    return o;
  }
};

// One application: its control connection and the notification server that
// the store connects back to.
class App {
 public:
  struct Script {
    std::atomic<bool> aliveAnswers{true};  // answer keep-alive checks
    std::atomic<bool> accept{true};        // consent to changes
    std::atomic<bool> answerChanging{true};
  };

  explicit App(const std::string& name, TRANSFERLIB::Settings settings = PeerSettings())
      : control_(xferpeer::ScriptedClient::Options{name, settings}),
        back_(xferpeer::ScriptedServer::Options{name, "", "", settings}) {
    back_.SetHandler([this](const xferpeer::Message& m, xferpeer::Reply* r) { return Answer(m, r); });
  }
  ~App() { Close(); }

  bool Connect(const std::string& address, std::chrono::milliseconds wait = 20s) {
    if (control_.Connect(address) != 0) return false;
    if (!control_.WaitState(TRANSFERLIB::Authorized, wait)) return false;
    const char* local = control_.client()->GetLocalAddress();
    return local && back_.Start(local) == 0;
  }
  void Close() {
    control_.Disconnect();
    back_.Stop();
  }
  void HoldAnswers(bool hold) { back_.HoldAnswers(hold); }
  bool WaitNotifications() {
    return testkit::WaitFor([&] { return back_.Sessions() > 0; }, 20s);
  }
  // Everything the control connection received so far (the answers among it).
  std::vector<xferpeer::Message> Received() { return control_.Received(); }

  // One request; the answer's bytes, or empty when none came in time.
  std::string Call(KVD::Packet& p, std::chrono::milliseconds timeout = 30s) {
    if (!p.Write()) return {};
    const std::uint64_t seq = control_.Request(p.GetBuffer());
    if (!seq) return {};
    xferpeer::Message m;
    if (!control_.WaitResponse(seq, &m, timeout) || m.result != 0) return {};
    return m.data;
  }
  std::string CallRaw(const std::string& bytes, std::chrono::milliseconds timeout) {
    const std::uint64_t seq = control_.Request(bytes);
    xferpeer::Message m;
    if (!seq || !control_.WaitResponse(seq, &m, timeout) || m.result != 0) return {};
    return m.data;
  }

  std::string Init(int major = 1, int minor = 0) {
    KVD::InitRequestPacket p(4242, major, minor, 3, 7, "/opt/app/bin/app", "app", "/opt/app/bin/", "/var/app/");
    KVD::InitResponsePacket r;
    const std::string bytes = Call(p);
    if (bytes.empty() || !r.Parse(bytes) || !r.GetAccepted()) return {};
    return r.GetInstanceName();
  }
  int Set(const std::string& path, std::int32_t value, std::uint32_t attributes = 0) {
    KVD::SetValueRequestPacket p(nullptr, path, attributes);
    p.SetInt32(value);
    return ResultOf(Call(p));
  }
  int SetString(const std::string& path, const std::string& value) {
    KVD::SetValueRequestPacket p(nullptr, path, 0);
    p.SetString(value);
    return ResultOf(Call(p));
  }
  // Result, and the value when the result is 0.
  int Get(const std::string& path, KVD::GetValueResponsePacket* out) {
    KVD::GetValueRequestPacket p(path);
    const std::string bytes = Call(p);
    if (bytes.empty() || !out->Parse(bytes)) return -1;
    return out->GetResult();
  }
  // The value of a UInt64 or UInt32 variable.
  int GetNumber(const std::string& path, std::uint64_t* value) {
    KVD::GetValueResponsePacket r;
    const int rc = Get(path, &r);
    if (rc != 0) return rc;
    if (r.GetValueType() == KVD::VT_UINT64) *value = r.GetUInt64();
    else if (r.GetValueType() == KVD::VT_UINT32) *value = r.GetUInt32();
    else return -2;
    return 0;
  }
  int SetNumber(const std::string& path, std::uint64_t value) {
    KVD::SetValueRequestPacket p(nullptr, path, 0);
    p.SetUInt64(value);
    return ResultOf(Call(p));
  }
  int GetBool(const std::string& path, bool* value) {
    KVD::GetValueResponsePacket r;
    const int rc = Get(path, &r);
    if (rc == 0) *value = r.GetBoolean();
    return rc;
  }
  int Groups(const std::string& path, std::vector<std::string>* names) {
    KVD::GetGroupsListRequestPacket p(path);
    KVD::GetGroupsListResponsePacket r;
    const std::string bytes = Call(p);
    if (bytes.empty() || !r.Parse(bytes)) return -1;
    r.GetNames(*names);
    return r.GetResult();
  }
  int Subscribe(const std::string& path, bool on = true) {
    KVD::PathPacket p(on ? KVD::NOTIFICATIONS_SUBSCRIBE_REQUEST : KVD::NOTIFICATIONS_UNSUBSCRIBE_REQUEST, path);
    return ResultOf(Call(p));
  }
  int KeepAlive(std::uint16_t period) {
    KVD::KeepAliveSubscribeRequestPacket p(period);
    return ResultOf(Call(p));
  }
  bool Done() {
    KVD::DoneRequestPacket p;
    const std::string bytes = Call(p);
    return !bytes.empty() && bytes[0] == KVD::DONE_RESPONSE;
  }

  // What the store told this application, in order.
  std::vector<std::string> ChangeReports() {
    std::lock_guard<std::mutex> g(m_);
    return reports_;
  }
  std::size_t Questions() {
    std::lock_guard<std::mutex> g(m_);
    return questions_;
  }
  std::size_t KeepAliveChecks() {
    std::lock_guard<std::mutex> g(m_);
    return checks_;
  }

  Script script;

  static int ResultOf(const std::string& bytes) {
    if (bytes.size() < 2) return -1;
    return static_cast<unsigned char>(bytes[1]);
  }
  bool Answer(const xferpeer::Message& m, xferpeer::Reply* r) {
    if (m.data.empty()) return false;
    const int type = static_cast<unsigned char>(m.data[0]);
    std::lock_guard<std::mutex> g(m_);
    switch (type) {
      case KVD::KEEP_ALIVE_REQUEST: {
        ++checks_;
        if (!script.aliveAnswers) {
          r->silent = true;
          return true;
        }
        KVD::KeepAliveResponsePacket p(true);
        p.Write();
        r->data = p.GetBuffer();
        return true;
      }
      case KVD::ON_CHANGING_NOTIFICATION_REQUEST: {
        ++questions_;
        if (!script.answerChanging) {
          r->silent = true;
          return true;
        }
        KVD::OnChangingNotificationResponsePacket p(script.accept);
        p.Write();
        r->data = p.GetBuffer();
        return true;
      }
      case KVD::ON_CHANGE_NOTIFICATION_REQUEST: {
        KVD::OnChangeNotificationRequestPacket p;
        if (p.Parse(m.data)) reports_.push_back(p.GetChangedPath() + "=" + std::to_string(p.GetInt32()));
        KVD::OnChangeNotificationResponsePacket a;
        a.Write();
        r->data = a.GetBuffer();
        return true;
      }
      default:
        return false;
    }
  }

  xferpeer::ScriptedClient control_;
  xferpeer::ScriptedServer back_;
  std::mutex m_;
  std::vector<std::string> reports_;
  std::size_t questions_ = 0;
  std::size_t checks_ = 0;
};

class ConfStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store = std::make_unique<Store>(root); }
  void TearDown() override {
    if (store->process().Running()) store->process().Stop();
  }
  std::unique_ptr<App> Join(const std::string& name) { return Join(name, *store); }
  std::unique_ptr<App> Join(const std::string& name, Store& to) {
    auto app = std::make_unique<App>(name);
    EXPECT_TRUE(app->Connect(to.Address())) << name;
    EXPECT_FALSE(app->Init().empty()) << name;
    EXPECT_TRUE(app->WaitNotifications()) << name;
    return app;
  }

  testkit::TempRoot root;
  std::unique_ptr<Store> store;
};

// The responses of both sessions go back to the requester by its own name: the
// requester's transfer session ends each request's watch on the answer, and
// no local time-out answer (result 3) follows after the watch period.
TEST_F(ConfStoreTest, AnswersCarryTheRequestersNameAndEndTheirWatches) {
  ASSERT_TRUE(store->StartOnTestPorts({{"KVD_DEFAULT_PASSWORD", "Resp-Pw1"}}));
  TRANSFERLIB::Settings shortWatch = PeerSettings();
  shortWatch.tickMs = 100;
  shortWatch.requestTimeoutTicks = 30;  // 3 s
  const auto quiet = std::chrono::milliseconds(shortWatch.tickMs * shortWatch.requestTimeoutTicks) + 2s;
  struct Side {
    const char* what;
    std::string name;
    std::vector<xferpeer::Message> answers;
  };
  std::vector<Side> sides;

  App app("RecipientCheck", shortWatch);
  ASSERT_TRUE(app.Connect(store->Address()));
  ASSERT_EQ(app.Init(), "RecipientCheck_1.0");
  ASSERT_TRUE(app.WaitNotifications());
  EXPECT_EQ(app.Set("/Recipient/a", 1), 0);
  KVD::GetValueResponsePacket got;
  EXPECT_EQ(app.Get("/Recipient/a", &got), 0);
  std::vector<std::string> names;
  EXPECT_EQ(app.Groups("/", &names), 0);
  EXPECT_EQ(app.Subscribe("/Recipient/"), 0);
  EXPECT_EQ(app.KeepAlive(60), 0);
  EXPECT_TRUE(app.Done());

  xferpeer::ScriptedClient admin(xferpeer::ScriptedClient::Options{"MSLibrary", shortWatch});
  ASSERT_EQ(admin.Connect(store->Remote(), "root", "Resp-Pw1"), 0u);
  ASSERT_TRUE(admin.WaitState(TRANSFERLIB::Authorized));
  std::vector<std::uint64_t> adminSeqs;
  for (int i = 0; i < 3; ++i) {
    KVD::GetServerTimeRequestPacket time;
    ASSERT_TRUE(time.Write());
    adminSeqs.push_back(admin.Request(time.GetBuffer()));
  }
  KVD::PathPacket groups(KVD::GET_VARIABLES_LIST_REQUEST, "/Recipient/");
  ASSERT_TRUE(groups.Write());
  adminSeqs.push_back(admin.Request(groups.GetBuffer()));
  for (std::uint64_t seq : adminSeqs) {
    xferpeer::Message m;
    ASSERT_TRUE(admin.WaitResponse(seq, &m)) << seq;
    EXPECT_EQ(m.result, 0u);
  }

  // Past the watch period nothing more arrives: no local time-out answers.
  std::this_thread::sleep_for(quiet);
  sides.push_back({"application", "RecipientCheck", app.Received()});
  sides.push_back({"management", "MSLibrary", admin.Received()});
  for (const Side& side : sides) {
    std::size_t responses = 0;
    std::map<std::uint64_t, int> perRequest;
    for (const auto& m : side.answers) {
      if (m.kind != xferpeer::Message::kResponse) continue;
      ++responses;
      ++perRequest[m.id];
      EXPECT_EQ(m.recipient, side.name) << side.what << " answer " << m.id;
      EXPECT_EQ(m.result, 0u) << side.what << " answer " << m.id;
    }
    EXPECT_GE(responses, side.name == "MSLibrary" ? 4u : 7u) << side.what;
    for (const auto& kv : perRequest) EXPECT_EQ(kv.second, 1) << side.what << " request " << kv.first;
  }
}

TEST_F(ConfStoreTest, RegistersAndServesValuesAndGroupLists) {
  ASSERT_TRUE(store->StartOnTestPorts());
  App app("VexlorScanSrv");
  ASSERT_TRUE(app.Connect(store->Address()));

  // Nothing but init is served before registration.
  KVD::GetValueRequestPacket early("/x");
  EXPECT_TRUE(app.Call(early, 1500ms).empty());

  EXPECT_EQ(app.Init(1, 0), "VexlorScanSrv_1.0");
  bool active = false;
  EXPECT_EQ(app.GetBool("/VexlorScanSrv_1.0/Application Status/Active", &active), 0);
  EXPECT_TRUE(active);
  KVD::GetValueResponsePacket version;
  ASSERT_EQ(app.Get("/VexlorScanSrv_1.0/Application Status/Version", &version), 0);
  EXPECT_EQ(version.GetString(), "1.0.3.7");
  EXPECT_EQ(version.GetAttributes(), static_cast<std::uint32_t>(KVD::ATTR_SYSTEM));

  // A set creates what is missing, with the request's type and attributes.
  EXPECT_EQ(app.Set("/cfg/a/x", 5, KVD::ATTR_SHARED), 0);
  KVD::GetValueResponsePacket got;
  ASSERT_EQ(app.Get("/cfg/a/x", &got), 0);
  EXPECT_EQ(got.GetValueType(), KVD::VT_INT32);
  EXPECT_EQ(got.GetInt32(), 5);
  EXPECT_EQ(got.GetAttributes(), static_cast<std::uint32_t>(KVD::ATTR_SHARED));
  // Another type on an existing variable: type mismatch, value kept.
  EXPECT_EQ(app.SetString("/cfg/a/x", "text"), KVD::RESULT_TYPE_MISMATCH);
  ASSERT_EQ(app.Get("/cfg/a/x", &got), 0);
  EXPECT_EQ(got.GetInt32(), 5);

  struct Case {
    const char* path;
    int result;
  } cases[] = {{"/cfg/a/", KVD::RESULT_TYPE_MISMATCH}, {"/nowhere/y", KVD::RESULT_NOT_FOUND}};
  for (auto& c : cases) {
    KVD::GetValueResponsePacket r;
    EXPECT_EQ(app.Get(c.path, &r), c.result) << c.path;
  }

  // Group lists: only groups, and an empty list for a variable.
  ASSERT_EQ(app.Set("/cfg/b/v1", 1), 0);
  ASSERT_EQ(app.Set("/cfg/v2", 2), 0);
  ASSERT_EQ(app.Set("/cfg/v3", 3), 0);
  std::vector<std::string> names;
  EXPECT_EQ(app.Groups("/cfg/", &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  names.clear();
  EXPECT_EQ(app.Groups("/cfg/v2", &names), 0);
  EXPECT_TRUE(names.empty());
  EXPECT_NE(app.Groups("/none/", &names), 0);

  // Traces go to the trace database under the instance name.
  KVD::SendTraceRequestPacket trace(1700000000, 2, "hello from the scanner");
  EXPECT_EQ(app.Call(trace), std::string("\x19\x00", 2));
}

TEST_F(ConfStoreTest, ApplicationsMayNotTouchTheUsers) {
  ASSERT_TRUE(store->StartOnTestPorts());
  auto app = Join("Intruder");
  EXPECT_EQ(app->SetString("/KVD_1.0/Security/Users/evil/Password", "x"), KVD::RESULT_ACCESS_DENIED);
  KVD::GetValueResponsePacket r;
  EXPECT_EQ(app->Get("/KVD_1.0/Security/Users/evil/Password", &r), KVD::RESULT_NOT_FOUND);
}

TEST_F(ConfStoreTest, ApplicationsMayNotGiveTheSystemAttribute) {
  ASSERT_TRUE(store->StartOnTestPorts());
  auto app = Join("Spoofer");
  // An instance name with the store's System mark would pose as an instance of its own.
  EXPECT_EQ(app->Set("/Fake_1.0/Application Status/Spoof", 1, KVD::ATTR_SYSTEM), KVD::RESULT_ACCESS_DENIED);
  EXPECT_EQ(app->Set("/Fake_1.0/Application Status/Spoof", 1, KVD::ATTR_SYSTEM | KVD::ATTR_HIDDEN),
            KVD::RESULT_ACCESS_DENIED);
  KVD::GetValueResponsePacket r;
  EXPECT_EQ(app->Get("/Fake_1.0/Application Status/Spoof", &r), KVD::RESULT_NOT_FOUND);
  // Other attributes stay the application's to give.
  EXPECT_EQ(app->Set("/Fake_1.0/Shared", 2, KVD::ATTR_SHARED), 0);
  ASSERT_EQ(app->Get("/Fake_1.0/Shared", &r), 0);
  EXPECT_EQ(r.GetAttributes(), static_cast<std::uint32_t>(KVD::ATTR_SHARED));
}

// An application's set may carry further variables (its statistics of a second): each is
// set and held to the application's rules on its own, the answer is the first refusal. A
// management user's set of several variables is refused whole: its rights go by one path.
TEST_F(ConfStoreTest, ASetOfSeveralVariables) {
  ASSERT_TRUE(store->StartOnTestPorts({{"KVD_DEFAULT_PASSWORD", "Many-Pw1"}}));
  auto app = Join("Many");
  auto more = [](KVD::SetValueRequestPacket& p, const std::string& path, std::uint32_t value,
                 std::uint32_t attributes = KVD::ATTR_STATISTICS) {
    KVD::ValuePacket v(nullptr, attributes);
    v.SetUInt32(value);
    return p.AddMore(path, v);
  };
  {
    KVD::SetValueRequestPacket p(nullptr, "/Many_1.0/S/A_Count", KVD::ATTR_STATISTICS);
    p.SetUInt32(1);
    ASSERT_TRUE(more(p, "/Many_1.0/S/A_SumForHour", 2));
    ASSERT_TRUE(more(p, "/Many_1.0/S/A_SumForDay", 3));
    EXPECT_EQ(App::ResultOf(app->Call(p)), 0);
  }
  std::uint64_t n = 0;
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"/Many_1.0/S/A_Count", 1}, {"/Many_1.0/S/A_SumForHour", 2}, {"/Many_1.0/S/A_SumForDay", 3}}) {
    ASSERT_EQ(app->GetNumber(path, &n), 0) << path;
    EXPECT_EQ(n, want) << path;
  }
  {
    // A refused one among them: the others are set, the answer says the refusal.
    KVD::SetValueRequestPacket p(nullptr, "/Many_1.0/S/A_Count", KVD::ATTR_STATISTICS);
    p.SetUInt32(4);
    ASSERT_TRUE(more(p, "/KVD_1.0/Security/Users/evil/Password", 5, 0));
    ASSERT_TRUE(more(p, "/Many_1.0/S/Spoof", 6, KVD::ATTR_SYSTEM));
    ASSERT_TRUE(more(p, "/Many_1.0/S/A_SumForDay", 7));
    EXPECT_EQ(App::ResultOf(app->Call(p)), KVD::RESULT_ACCESS_DENIED);
  }
  KVD::GetValueResponsePacket r;
  EXPECT_EQ(app->Get("/KVD_1.0/Security/Users/evil/Password", &r), KVD::RESULT_NOT_FOUND);
  EXPECT_EQ(app->Get("/Many_1.0/S/Spoof", &r), KVD::RESULT_NOT_FOUND);
  ASSERT_EQ(app->GetNumber("/Many_1.0/S/A_Count", &n), 0);
  EXPECT_EQ(n, 4u);
  ASSERT_EQ(app->GetNumber("/Many_1.0/S/A_SumForDay", &n), 0);
  EXPECT_EQ(n, 7u);

  xferpeer::ScriptedClient admin(xferpeer::ScriptedClient::Options{"MSLibrary", PeerSettings()});
  ASSERT_EQ(admin.Connect(store->Remote(), "root", "Many-Pw1"), 0u);
  ASSERT_TRUE(admin.WaitState(TRANSFERLIB::Authorized));
  KVD::SetValueRequestPacket p(nullptr, "/Many_1.0/S/A_Count", 0);
  p.SetUInt32(8);
  ASSERT_TRUE(more(p, "/Many_1.0/S/A_SumForDay", 9, 0));
  ASSERT_TRUE(p.Write());
  xferpeer::Message m;
  ASSERT_TRUE(admin.WaitResponse(admin.Request(p.GetBuffer()), &m));
  EXPECT_EQ(App::ResultOf(m.data), KVD::RESULT_INVALID_PARAMETER);
  ASSERT_EQ(app->GetNumber("/Many_1.0/S/A_Count", &n), 0);
  EXPECT_EQ(n, 4u);
  ASSERT_EQ(app->GetNumber("/Many_1.0/S/A_SumForDay", &n), 0);
  EXPECT_EQ(n, 7u);
}

TEST_F(ConfStoreTest, VetoRoundAndChangeReportsInOrder) {
  ASSERT_TRUE(store->StartOnTestPorts());
  auto writer = Join("Writer");
  auto watcher = Join("Watcher");
  ASSERT_EQ(writer->Set("/cfg/x", 0), 0);
  int probe = 0;
  ASSERT_EQ(writer->Set("/probe/p", probe), 0);
  // The store asks a subscriber only once its connection back to the subscriber has
  // logged in, which may come a little after Join (a change before that is refused
  // with 6 and asks no one): a probe value is set until the watcher is asked about it.
  ASSERT_EQ(watcher->Subscribe("/probe/"), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return writer->Set("/probe/p", ++probe) == 0; }, 20s));
  ASSERT_TRUE(testkit::WaitFor([&] { return watcher->ChangeReports().size() >= 1; }, 20s));
  ASSERT_EQ(watcher->Subscribe("/probe/", false), 0);
  const std::size_t asked = watcher->Questions();
  ASSERT_EQ(asked, 1u);
  ASSERT_EQ(watcher->Subscribe("/cfg/"), 0);

  watcher->script.accept = false;
  EXPECT_EQ(writer->Set("/cfg/x", 1), KVD::RESULT_ACCESS_DENIED);
  EXPECT_EQ(watcher->Questions(), asked + 1);
  KVD::GetValueResponsePacket r;
  ASSERT_EQ(writer->Get("/cfg/x", &r), 0);
  EXPECT_EQ(r.GetInt32(), 0);

  watcher->script.accept = true;
  for (int i = 2; i <= 6; ++i) ASSERT_EQ(writer->Set("/cfg/x", i), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return watcher->ChangeReports().size() >= 6; }, 20s));
  EXPECT_EQ(watcher->ChangeReports(), (std::vector<std::string>{"/probe/p=" + std::to_string(probe), "/cfg/x=2",
                                                                "/cfg/x=3", "/cfg/x=4", "/cfg/x=5", "/cfg/x=6"}));
  // A session is not asked about its own changes.
  EXPECT_EQ(watcher->Set("/cfg/x", 7), 0);
  EXPECT_EQ(watcher->Questions(), asked + 6);

  ASSERT_EQ(watcher->Subscribe("/cfg/", false), 0);
  EXPECT_EQ(writer->Set("/cfg/x", 8), 0);
  EXPECT_EQ(watcher->Questions(), asked + 6);
}

TEST_F(ConfStoreTest, SilentSubscriberDelaysASetOnlyForTheVetoBound) {
  ASSERT_TRUE(store->StartOnTestPorts({{"KVD_VETO_TIMEOUT_MS", "500"}}));
  auto writer = Join("Writer");
  auto silent = Join("Silent");
  ASSERT_EQ(silent->Subscribe("/"), 0);
  // The store asks the subscriber once its connection back has logged in, a little after
  // Join (a change before that is refused with 6): a probe value is set, answered, until
  // the subscriber has been asked about it.
  int probe = 0;
  ASSERT_TRUE(testkit::WaitFor([&] { return writer->Set("/probe/p", ++probe) == 0 && silent->Questions() >= 1; }, 20s));
  silent->script.answerChanging = false;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(writer->Set("/cfg/y", i), 0);
  KVD::GetValueResponsePacket r;
  ASSERT_EQ(writer->Get("/cfg/y", &r), 0);
  EXPECT_EQ(r.GetInt32(), 2);
}

// A subscriber that stops answering (a process stopped by a signal) holds up the store's
// sets for the veto bound once, not once for every variable: a set of many variables, and
// another application's sets meanwhile, end within about the bound. Answering again (its
// late answers come), it is asked again, and its refusal holds.
TEST_F(ConfStoreTest, StoppedSubscriberHoldsUpTheSetsForOneVetoBound) {
  ASSERT_TRUE(store->StartOnTestPorts({{"KVD_VETO_TIMEOUT_MS", "1000"}}));
  auto writer = Join("Writer");
  auto other = Join("Other");
  auto stopped = Join("Stopped");
  ASSERT_EQ(stopped->Subscribe("/"), 0);
  int probe = 0;
  ASSERT_TRUE(
      testkit::WaitFor([&] { return writer->Set("/probe/p", ++probe) == 0 && stopped->Questions() >= 1; }, 20s));
  ASSERT_EQ(other->Set("/cfg/z", 0), 0);
  stopped->HoldAnswers(true);

  constexpr int kMany = 40;
  std::atomic<int> batch{-1};
  std::chrono::steady_clock::duration batchTook{};
  std::thread many([&] {
    KVD::SetValueRequestPacket p(nullptr, "/Writer_1.0/S/V0_Count", KVD::ATTR_STATISTICS);
    p.SetUInt32(0);
    for (int i = 1; i < kMany; ++i) {
      KVD::ValuePacket v(nullptr, KVD::ATTR_STATISTICS);
      v.SetUInt32(static_cast<std::uint32_t>(i));
      p.AddMore("/Writer_1.0/S/V" + std::to_string(i) + "_Count", v);
    }
    const auto t0 = std::chrono::steady_clock::now();
    batch = App::ResultOf(writer->Call(p, 120s));
    batchTook = std::chrono::steady_clock::now() - t0;
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(other->Set("/cfg/z", i), 0);
  const auto othersTook = std::chrono::steady_clock::now() - t0;
  many.join();
  EXPECT_EQ(batch, 0);
  // One bound of 1 s, and whatever a loaded machine adds; forty values of a bound each
  // (and five more sets) would be 45 s.
  EXPECT_LT(batchTook, 10s);
  EXPECT_LT(othersTook, 10s);
  std::uint64_t n = 0;
  ASSERT_EQ(writer->GetNumber("/Writer_1.0/S/V39_Count", &n), 0);
  EXPECT_EQ(n, 39u);
  KVD::GetValueResponsePacket r;
  ASSERT_EQ(other->Get("/cfg/z", &r), 0);
  EXPECT_EQ(r.GetInt32(), 5);

  stopped->script.accept = false;
  stopped->HoldAnswers(false);
  // Each try a new value: a set of the value held changes nothing and asks no one.
  int refused = 100;
  EXPECT_TRUE(
      testkit::WaitFor([&] { return other->Set("/cfg/z", ++refused) == KVD::RESULT_ACCESS_DENIED; }, 20s, 100ms));
  ASSERT_EQ(other->Get("/cfg/z", &r), 0);
  EXPECT_NE(r.GetInt32(), refused);
}

// A check left unanswered is a logical crash once its answer is late (half the period here),
// not at the next check: an application that checks as often is still at its first check then.
TEST_F(ConfStoreTest, KeepAliveCheckUnansweredWithinHalfThePeriodSetsLogicCrash) {
  ASSERT_TRUE(store->StartOnTestPorts({{"KVD_TIMER_TICK_MS", "100"}}));
  auto observer = Join("Observer");
  auto lively = Join("Lively");
  auto mute = Join("Mute");
  mute->script.aliveAnswers = false;
  ASSERT_EQ(lively->KeepAlive(60), 0);  // 6 s; the answer may take 3 s
  ASSERT_EQ(mute->KeepAlive(60), 0);
  bool crashed = false;
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return observer->GetBool("/Mute_1.0/Application Status/LogicCrash", &crashed) == 0 && crashed; }, 60s,
      20ms));
  EXPECT_EQ(mute->KeepAliveChecks(), 1u);
  EXPECT_EQ(lively->KeepAliveChecks(), 1u) << "the verdict came before the second check";
  EXPECT_EQ(observer->GetBool("/Lively_1.0/Application Status/LogicCrash", &crashed), 0);
  EXPECT_FALSE(crashed);
}

TEST_F(ConfStoreTest, KeepAliveSilenceSetsLogicCrash) {
  ASSERT_TRUE(store->StartOnTestPorts({{"KVD_TIMER_TICK_MS", "100"}}));
  auto observer = Join("Observer");
  auto lively = Join("Lively");
  auto mute = Join("Mute");
  mute->script.aliveAnswers = false;
  ASSERT_EQ(lively->KeepAlive(1), 0);
  ASSERT_EQ(mute->KeepAlive(1), 0);
  bool crashed = false;
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return observer->GetBool("/Mute_1.0/Application Status/LogicCrash", &crashed) == 0 && crashed; }, 20s));
  // No more checks after the verdict.
  const std::size_t checks = mute->KeepAliveChecks();
  ASSERT_TRUE(testkit::WaitFor([&] { return lively->KeepAliveChecks() >= 10; }, 20s));
  EXPECT_EQ(mute->KeepAliveChecks(), checks);
  EXPECT_EQ(observer->GetBool("/Lively_1.0/Application Status/LogicCrash", &crashed), 0);
  EXPECT_FALSE(crashed);
}

TEST_F(ConfStoreTest, CloseWithoutDoneIsACrashAndWithDoneANormalEnd) {
  ASSERT_TRUE(store->StartOnTestPorts());
  auto observer = Join("Observer");
  {
    auto app = Join("Careless");
    app->Close();
  }
  {
    auto app = Join("Tidy");
    EXPECT_TRUE(app->Done());
    app->Close();
  }
  bool value = true;
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return observer->GetBool("/Careless_1.0/Application Status/Active", &value) == 0 && !value; }, 20s));
  EXPECT_EQ(observer->GetBool("/Careless_1.0/Application Status/Crash", &value), 0);
  EXPECT_TRUE(value);
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return observer->GetBool("/Tidy_1.0/Application Status/Active", &value) == 0 && !value; }, 20s));
  EXPECT_EQ(observer->GetBool("/Tidy_1.0/Application Status/Crash", &value), 0);
  EXPECT_FALSE(value);
  KVD::GetValueResponsePacket stopped;
  EXPECT_EQ(observer->Get("/Tidy_1.0/Application Status/StoppedOn", &stopped), 0);
  EXPECT_GT(stopped.GetTime(), 0u);

  // The end's line is written a little after its Active false.
  std::string out;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        out = store->process().Output();
        return out.find("Instance \"Careless_1.0\": crashed!") != std::string::npos &&
               out.find("Instance \"Careless_1.0\": unexpected shutdown!") != std::string::npos &&
               out.find("Instance \"Tidy_1.0\": shutdown.") != std::string::npos;
      },
      30s))
      << out;
}

TEST_F(ConfStoreTest, DuplicateClientNameLeavesTheFirstSessionAlone) {
  ASSERT_TRUE(store->StartOnTestPorts());
  auto first = Join("Twin");
  {
    App second("Twin");
    EXPECT_FALSE(second.Connect(store->Address(), 2s));  // no session: its login is refused
    second.Close();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(first->Set("/twin/x", 1), 0);
  bool active = false;
  EXPECT_EQ(first->GetBool("/Twin_1.0/Application Status/Active", &active), 0);
  EXPECT_TRUE(active);
}

TEST_F(ConfStoreTest, BadPacketsAreDroppedAndTheSessionGoesOn) {
  ASSERT_TRUE(store->StartOnTestPorts());
  auto app = Join("Fuzzy");
  const std::vector<std::string> bad = {
      std::string(1, '\xff'),                               // unknown type
      std::string(1, '\x0a'),                               // get value without its path
      std::string("\x0a\x00\x00\x10\x00\x00x", 7),          // a path length past the end
      std::string("\x0e\x00\x00\x00\x02\x00/a", 7),         // set value cut short
      std::string("\x00\x00\x00", 3),                       // init cut short
      std::string("\x18\x00\x00\x00\x00\x00\x00\x00", 8),   // trace cut short
  };
  for (auto& b : bad) EXPECT_TRUE(app->CallRaw(b, 300ms).empty());
  EXPECT_EQ(app->Set("/fuzzy/ok", 1), 0);
  EXPECT_NE(store->process().Output().find("packet is NULL!"), std::string::npos);
}

TEST_F(ConfStoreTest, ManyConnectsAndDisconnects) {
  ASSERT_TRUE(store->StartOnTestPorts());
  // A few peers (their keys take a while to make), each connecting and going
  // again many times, most of them before their login is through.
  std::vector<std::unique_ptr<xferpeer::ScriptedClient>> peers;
  for (int i = 0; i < 4; ++i)
    peers.push_back(std::make_unique<xferpeer::ScriptedClient>(
        xferpeer::ScriptedClient::Options{"Flicker" + std::to_string(i), PeerSettings()}));
  for (int i = 0; i < 1000; ++i) {
    auto& c = *peers[i % peers.size()];
    c.Connect(store->Address());
    if (i % 10 == 0) c.WaitState(TRANSFERLIB::Authorized, 5s);
    c.Disconnect();
  }
  peers.clear();
  auto app = Join("AfterStorm");
  EXPECT_EQ(app->Set("/storm/x", 1), 0);
  EXPECT_TRUE(store->process().Running());
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

TEST_F(ConfStoreTest, PeersThatHaveNotLoggedInCannotMakeTheStoreHoldBigFrames) {
  ASSERT_TRUE(store->StartOnTestPorts());
  const pid_t pid = store->process().pid();
  const long before = RssKiB(pid);
  // Each announces a 4 MiB frame before any handshake and sends 64 KiB of it.
  std::vector<int> fds;
  const std::string head("\x00\x40\x00\x00", 4);
  const std::string part(64 * 1024, 'f');
  for (int i = 0; i < 150; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(store->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    (void)!::send(fd, part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    fds.push_back(fd);
  }
  // The store closes every one of them.
  int closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    for (int round = 0; round < 100; ++round) {
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ++closed;
          break;
        }
      }
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, 150);
  // Far less than the 600 MiB the announced frames would take.
  EXPECT_LT(RssKiB(pid) - before, 64 * 1024) << before;
  auto app = Join("AfterFlood");
  EXPECT_EQ(app->Set("/flood/x", 1), 0);
}

// Statistics report once a "minute" of 60 statistics ticks; the test's tick is short.
TEST_F(ConfStoreTest, TrafficStatisticsOfSessionsAndOfTheStore) {
  ASSERT_TRUE(store->StartOnTestPorts({{"KVD_STATISTICS_TICK_MS", "20"}}));
  const std::string storeSet = "/KVD_1.0/Application Statistics/Connections/MB/";
  const std::string appSet = "/Counted_1.0/Application Statistics/Connections/MB/";
  auto observer = Join("Observer");
  auto app = Join("Counted");
  std::uint64_t n = 0;
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return observer->GetNumber(storeSet + "Instances_Counter", &n) == 0 && n == 2; }, 20s)) << n;

  // Known packets: five value requests and their answers, then two traces.
  KVD::GetValueRequestPacket ask("/counted/none");
  ASSERT_TRUE(ask.Write());
  const std::uint64_t requestSize = ask.GetBuffer().size();
  std::uint64_t answered = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string answer = app->Call(ask);
    ASSERT_FALSE(answer.empty());
    answered += answer.size();
  }
  KVD::SendTraceRequestPacket trace(1700000000, 2, "counted");
  ASSERT_TRUE(trace.Write());
  const std::uint64_t traceSize = trace.GetBuffer().size();
  std::uint64_t traceAnswers = 0;
  for (int i = 0; i < 2; ++i) traceAnswers += app->Call(trace).size();

  const std::uint64_t sent = 5 * requestSize + 2 * traceSize;
  const std::uint64_t received = answered + traceAnswers;
  struct Expect {
    const char* name;
    std::uint64_t value;
  } expected[] = {{"Requests_Counter", 7},           {"RequestsData_Counter", sent},
                  {"ResponsesData_Counter", received}, {"Traces_Counter", 2},
                  {"DataSent_Counter", sent},         {"DataRecieved_Counter", received},
                  {"AllData_Counter", sent + received}, {"Notifications_Counter", 0}};
  for (const Expect& e : expected) {
    ASSERT_TRUE(testkit::WaitFor(
        [&] { return observer->GetNumber(appSet + e.name, &n) == 0 && n == e.value; }, 20s))
        << e.name << " = " << n << ", expected " << e.value;
  }
  KVD::GetValueResponsePacket published;
  ASSERT_EQ(observer->Get(appSet + "Requests_Counter", &published), 0);
  EXPECT_EQ(published.GetAttributes(), static_cast<std::uint32_t>(KVD::ATTR_STATISTICS));

  // A second init keeps the session's one set: its counts go on and
  // "Instances" is not counted again.
  ASSERT_EQ(app->Init(), "Counted_1.0");
  // Published values do not reset the counters they come from: several
  // reports later the totals stand (the init request and its answer added).
  // The init's count comes with the next report, which a loaded machine may send late.
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return observer->GetNumber(appSet + "Requests_Counter", &n) == 0 && n == 8; }, 30s)) << n;
  std::this_thread::sleep_for(4s);
  ASSERT_EQ(observer->GetNumber(appSet + "Requests_Counter", &n), 0);
  EXPECT_EQ(n, 8u);
  ASSERT_EQ(observer->GetNumber(storeSet + "Instances_Counter", &n), 0);
  EXPECT_EQ(n, 2u);

  // Another party writing a published value resets its setting.
  ASSERT_EQ(observer->SetNumber(appSet + "Requests_Counter", 12345), 0);
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return observer->GetNumber(appSet + "Requests_Counter", &n) == 0 && n == 0; }, 20s)) << n;
  ASSERT_EQ(observer->GetNumber(appSet + "Traces_Counter", &n), 0);
  EXPECT_EQ(n, 2u);

  // The end of an initialised session takes its instance off the count;
  // its published values stay.
  EXPECT_TRUE(app->Done());
  app->Close();
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return observer->GetNumber(storeSet + "Instances_Counter", &n) == 0 && n == 1; }, 20s)) << n;
  EXPECT_EQ(observer->GetNumber(appSet + "Traces_Counter", &n), 0);
  // The store's own set counts every session's traffic.
  ASSERT_EQ(observer->GetNumber(storeSet + "Traces_Counter", &n), 0);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(observer->GetNumber(storeSet + "Requests_Counter", &n), 0);
  EXPECT_GE(n, 8u);
}

TEST_F(ConfStoreTest, StoreInstanceRecordsItsRunsAndItsUsers) {
  // The settings database saves every 10 ticks.
  const std::map<std::string, std::string> fast = {{"KVD_TIMER_TICK_MS", "100"}};
  ASSERT_TRUE(store->StartOnTestPorts(fast));
  {
    auto app = Join("Left");
    bool value = false;
    ASSERT_EQ(app->GetBool("/Left_1.0/Application Status/Active", &value), 0);
    EXPECT_TRUE(value);
    ASSERT_EQ(app->GetBool("/KVD_1.0/Application Status/Crash", &value), 0);
    EXPECT_FALSE(value);  // a first start counts as after a clean end
    std::uint64_t n = 9;
    ASSERT_EQ(app->GetNumber("/KVD_1.0/Settings/LogLevel", &n), 0);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(app->GetNumber("/KVD_1.0/Security/Users/root/UserLevel", &n), 0);
    EXPECT_EQ(n, 0u);
    KVD::GetValueResponsePacket status;
    ASSERT_EQ(app->Get("/KVD_1.0/Application Status/InstanceName", &status), 0);
    EXPECT_EQ(status.GetString(), "KVD");
    // The store is killed while the application is connected, after a save.
    std::this_thread::sleep_for(3s);
    store->process().Signal(SIGKILL);
    store->process().Wait(30s);
  }
  ASSERT_TRUE(store->StartOnTestPorts());
  {
    auto observer = Join("Observer");
    bool value = false;
    ASSERT_EQ(observer->GetBool("/KVD_1.0/Application Status/Crash", &value), 0);
    EXPECT_TRUE(value);
    // Applications of the previous run count as gone until they register again.
    ASSERT_EQ(observer->GetBool("/Left_1.0/Application Status/Active", &value), 0);
    EXPECT_FALSE(value);
    EXPECT_TRUE(observer->Done());
  }
  EXPECT_EQ(store->process().Stop(), 0);
  ASSERT_TRUE(store->StartOnTestPorts());
  auto observer = Join("Observer");
  bool value = true;
  ASSERT_EQ(observer->GetBool("/KVD_1.0/Application Status/Crash", &value), 0);
  EXPECT_FALSE(value);
}

TEST_F(ConfStoreTest, NewUsersGetTheirVariablesButNoKnownPassword) {
  ASSERT_TRUE(store->StartOnTestPorts({{"KVD_DEFAULT_PASSWORD", "Start-Pw1"}}));
  const std::string management = "127.0.0.1:" + std::to_string(store->remotePort());
  auto login = [&](const std::string& user, const std::string& password) {
    auto c = std::make_unique<xferpeer::ScriptedClient>(xferpeer::ScriptedClient::Options{"Console", PeerSettings()});
    if (c->Connect(management, user, password) != 0 || !c->WaitState(TRANSFERLIB::Authorized, 10s)) c.reset();
    return c;
  };
  auto root = login("root", "Start-Pw1");
  ASSERT_TRUE(root);
  KVD::CreateGroupRequestPacket create("/KVD_1.0/Security/Users/alice/");
  ASSERT_TRUE(create.Write());
  const xferpeer::Message created = root->Call(create.GetBuffer());
  ASSERT_GE(created.data.size(), 2u);
  EXPECT_EQ(created.data[1], 0);

  // The store gives the new user the lowest level and a password nobody knows (neither
  // the store's default, root's first password, nor the built-in one).
  auto app = Join("Reader");
  std::uint64_t level = 9;
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return app->GetNumber("/KVD_1.0/Security/Users/alice/UserLevel", &level) == 0; }, 20s));
  EXPECT_EQ(level, 1u);
  KVD::GetValueResponsePacket attributes;
  ASSERT_EQ(app->Get("/KVD_1.0/Security/Users/alice/UserLevel", &attributes), 0);
  EXPECT_EQ(attributes.GetAttributes(), static_cast<std::uint32_t>(KVD::ATTR_SHARED));
  auto refused = [&](const std::string& user, const std::string& password) {
    xferpeer::ScriptedClient c(xferpeer::ScriptedClient::Options{"Console", PeerSettings()});
    return c.Connect(management, user, password) == 0 && c.WaitState(TRANSFERLIB::AuthorizationFailed, 20s) &&
           c.State() != TRANSFERLIB::Authorized;
  };
  EXPECT_TRUE(refused("alice", "Start-Pw1"));
  EXPECT_TRUE(refused("alice", "kqzpt"));
  EXPECT_TRUE(refused("alice", ""));
  EXPECT_TRUE(refused("nobody", "Start-Pw1"));
}

TEST_F(ConfStoreTest, OptionBeatsEnvironmentBeatsDefault) {
  const int envPort = testkit::FreePort();
  const int optPort = testkit::FreePort();
  ASSERT_TRUE(store->Start({"-d", "--local_address", "127.0.0.1:" + std::to_string(optPort), "-ra",
                            "127.0.0.1:" + std::to_string(testkit::FreePort()), "-LA", "127.0.0.1:1", "-xyz"},
                           {{"KVD_LOCAL_ADDRESS", "127.0.0.1:" + std::to_string(envPort)}}));
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(optPort); }, 30s));
  EXPECT_FALSE(testkit::PortOpen(envPort));
  store->process().Stop();

  Store second(root);
  ASSERT_TRUE(second.Start({"-d", "-ra", "127.0.0.1:" + std::to_string(testkit::FreePort())},
                           {{"KVD_LOCAL_ADDRESS", "127.0.0.1:" + std::to_string(envPort)}}));
  EXPECT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(envPort); }, 30s));
  EXPECT_EQ(second.process().Stop(), 0);
}

TEST_F(ConfStoreTest, StartFailures) {
  // An empty server name: the control server cannot be made.
  ASSERT_TRUE(store->Start({"-sn", "-d", "-la", "127.0.0.1:" + std::to_string(testkit::FreePort())}));
  EXPECT_NE(store->process().Wait(30s), 0);

  // A trace database that cannot be opened: nothing else starts.
  Store blocked(root, "Blocked");
  ASSERT_EQ(mkdir((blocked.dir() + "/kvdtracedb").c_str(), 0755), 0);
  const int port = testkit::FreePort();
  ASSERT_TRUE(blocked.Start({"-d", "-la", "127.0.0.1:" + std::to_string(port)}));
  EXPECT_NE(blocked.process().Wait(30s), 0);
  EXPECT_FALSE(testkit::PortOpen(port));
}

// The store's folder full (a small tmpfs filled to its last byte): the writes it answered 0
// meanwhile are kept and written once there is room again, so a restart after a clean stop
// finds each of them; a stop while there is still no room says how many it could not write.
TEST_F(ConfStoreTest, AFullFolderLosesNoWriteItAnswered) {
  const std::string small = root / "small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string filler = small + "/filler";
  auto fill = [&] {
    std::ofstream out(filler, std::ios::binary);
    const std::string piece(4096, 'f');
    while (out.write(piece.data(), static_cast<std::streamsize>(piece.size()))) out.flush();
  };
  auto full = std::make_unique<Store>(root, "small");
  ASSERT_TRUE(full->StartOnTestPorts({{"KVD_TIMER_TICK_MS", "50"}})) << full->Output();
  {
    auto app = Join("Filler", *full);
    ASSERT_EQ(app->Set("/keep/a", 1), 0);
    std::this_thread::sleep_for(1500ms);  // written
    fill();
    ASSERT_EQ(app->Set("/keep/made", 42), 0);
    ASSERT_EQ(app->Set("/keep/a", 2), 0);
    EXPECT_TRUE(testkit::WaitFor(
        [&] { return full->Output().find("changes are kept and written once the file has room") != std::string::npos; },
        30s))
        << full->Output();
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(testkit::WaitFor(
        [&] { return full->Output().find("kept for want of room are written") != std::string::npos; }, 30s));
    EXPECT_EQ(full->process().Stop(), 0);
  }
  ASSERT_TRUE(full->StartOnTestPorts({{"KVD_TIMER_TICK_MS", "50"}})) << full->Output();
  {
    auto app = Join("Filler", *full);
    KVD::GetValueResponsePacket r;
    ASSERT_EQ(app->Get("/keep/made", &r), 0);
    EXPECT_EQ(r.GetInt32(), 42);
    ASSERT_EQ(app->Get("/keep/a", &r), 0);
    EXPECT_EQ(r.GetInt32(), 2);
    // no room at the stop: it says what it could not write
    fill();
    ASSERT_EQ(app->Set("/keep/late", 5), 0);
    full->process().Stop(30s);
    EXPECT_NE(full->Output().find("changes of the settings could not be written to"), std::string::npos)
        << full->Output();
  }
  ::unlink(filler.c_str());
}

TEST_F(ConfStoreTest, StopEndsSessionsNormallyAndKeepsTheTree) {
  ASSERT_TRUE(store->StartOnTestPorts());
  {
    auto app = Join("Keeper");
    ASSERT_EQ(app->Set("/keep/x", 41), 0);
    EXPECT_EQ(store->process().Stop(), 0);
    const std::string out = store->process().Output();
    EXPECT_NE(out.find("Instance \"Keeper_1.0\": shutdown."), std::string::npos) << out;
  }
  ASSERT_TRUE(store->StartOnTestPorts());
  auto app = Join("Keeper");
  KVD::GetValueResponsePacket r;
  ASSERT_EQ(app->Get("/keep/x", &r), 0);
  EXPECT_EQ(r.GetInt32(), 41);
  bool crash = true;
  EXPECT_EQ(app->GetBool("/Keeper_1.0/Application Status/Crash", &crash), 0);
  EXPECT_FALSE(crash);
}

}  // namespace
