// The incidents model on a real store, in one process with the layer's server: the test
// client's console session gives the model its application and its queue thread, incidents
// are level -2 records of the registrator's code written through a bus connection of their
// own, and a read is held between two batches to ask for another read, cancel it or shut
// the model down there.
#include <Wt/WServer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "adminconsole/console.h"
#include "adminconsole/monitoring/incidentsmodel.h"
#include "support/mb_connector.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;

namespace {

const char kRootPassword[] = "incidents-model-root-pw";
const char kIncidents[] = "VexlorIncidentsRegistrator_1.0";
const char kConsoleApp[] = "AdminWebConsole_1.0";
constexpr int kRecords = 60;

std::mutex g_lock;
std::vector<ADMIN_WC::ISAConsole*> g_consoles;

std::string IncidentText(const std::string& name) {
  return "<app>Mail</app><prf>Default</prf><nm>" + name + "</nm><sc>a@example.org</sc><ds>b@example.org</ds>"
         "<prt>SMTP</prt><thr>T</thr><act>2</act><dt>now</dt>";
}

// Holds the reading thread where it passes until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool reached = false, open = false;
  void Pass() {
    std::unique_lock<std::mutex> l(m);
    reached = true;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 60s, [this] { return reached; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};

// The model with a test's hook between batches and a look at the stored window.
class Model : public ADMIN_WC::IncidentsWidgetModel {
 public:
  using IncidentsWidgetModel::IncidentsWidgetModel;
  std::function<void(std::uint32_t)> onBatch;  // set before the read is queued
  std::pair<std::int64_t, std::int64_t> Window() const {
    std::shared_lock<std::shared_mutex> r(stateLock_);
    return {begin_, end_};
  }

 protected:
  void OnBatchRead(std::uint32_t read) override {
    if (onBatch) onBatch(read);
  }
};

// Runs on the console's queue thread after whatever was queued before it.
struct Marker : ADMIN_WC::ISAConsole::ConsoleTask {
  std::shared_ptr<std::promise<void>> ran = std::make_shared<std::promise<void>>();
  void Run() override { ran->set_value(); }
};

struct IncidentsModelTest : ::testing::Test {
  static testkit::TempRoot* root;
  static testkit::Store* store;
  static Wt::WServer* server;
  static wttest::Client* session;
  static ADMIN_WC::ISAConsole* console;
  static ADMIN_WC::MSSettingsClient* client;
  static CMBConnectorImpl* writer;
  static std::pair<std::int64_t, std::int64_t> written;  // UTC seconds around the records' writes

  static void SetUpTestSuite() {
    root = new testkit::TempRoot();
    testkit::StoreOptions so;
    so.password = kRootPassword;
    so.env["TZ"] = "EST5";  // the store host's clock is five hours behind UTC
    store = new testkit::Store(*root, so);
    ASSERT_TRUE(store->Start()) << store->Output();
    {
      testkit::Process::Options o;
      o.args = {"-l", "xml", testkit::BuildFile("default_settings.xml")};
      o.cwd = testkit::BuildBinDir();
      o.env = {{"KVD_REMOTE_ADDRESS", store->Remote()}, {"SETTINGSTOOL_PASSWORD", kRootPassword},
               {"SETTINGSTOOL_LOG_DIR", root->path()}};
      testkit::Process p(testkit::BuildFile("settingstool"), o);
      ASSERT_EQ(p.Wait(120s), 0);
    }
    testkit::StoreConsole rc;
    ASSERT_TRUE(rc.Connect(*store));
    // The console's debug traces (the read's progress) reach the store.
    ASSERT_EQ(rc.SetUInt32(std::string("/") + kConsoleApp + "/Settings/LogLevel", 3), 0u);
    store->Join();
    ASSERT_EQ(::chdir(testkit::BuildBinDir().c_str()), 0);
    ::setenv("KVD_REMOTE_ADDRESS", store->Remote().c_str(), 1);

    // The registrator's records, oldest first: inc-000 to inc-059.
    writer = new CMBConnectorImpl();
    ASSERT_TRUE(writer->Connect(kIncidents, nullptr, u""));
    char name[32];
    written.first = std::time(nullptr);
    for (int i = 0; i < kRecords; ++i) {
      std::snprintf(name, sizeof name, "inc-%03d", i);
      const std::string t = IncidentText(name);
      ASSERT_EQ(writer->WriteIncident(std::u16string(t.begin(), t.end())), 0u);
    }
    ASSERT_TRUE(store->WaitTrace(kIncidents, "inc-059"));
    written.second = std::time(nullptr);

    server = new Wt::WServer();
    wttest::configureHttpsServer(*server, root->path() + "/web");
    server->addEntryPoint(Wt::Application, [](const Wt::WEnvironment& env) {
      Wt::WApplication* app = ADMIN_WC::CreateConsole(env);
      std::lock_guard<std::mutex> g(g_lock);
      g_consoles.push_back(dynamic_cast<ADMIN_WC::ISAConsole*>(app));
      return app;
    }, "/admin");
    ASSERT_TRUE(server->start());
    session = new wttest::Client();
    std::string err;
    ASSERT_TRUE(session->open(server->httpPort(), "/admin", &err)) << err;
    ASSERT_TRUE(session->waitFor([] { return !session->find("dialog", "Login").empty(); }, 15s));
    {
      std::lock_guard<std::mutex> g(g_lock);
      ASSERT_EQ(g_consoles.size(), 1u);
      console = g_consoles[0];
    }
    ASSERT_NE(console, nullptr);
    client = new ADMIN_WC::MSSettingsClient();
    ASSERT_EQ(client->Initialize(store->Remote(), "root", kRootPassword), 0u);
    client->SetUserLevel(0);
  }

  static void TearDownTestSuite() {
    if (session) session->close();
    if (server) server->stop();
    ADMIN_WC::CMBSettingsClient::Instance().Close();
    delete session;
    delete server;
    if (client) client->Disconnect();
    delete client;
    if (writer) writer->Disconnect();
    delete writer;
    delete store;
    delete root;
  }

  // Runs f as an event of the console's session; false when it did not run.
  static bool InSession(const std::function<void()>& f) {
    auto ran = std::make_shared<std::promise<bool>>();
    std::future<bool> result = ran->get_future();
    server->post(console->sessionId(), [f, ran] { f(); ran->set_value(true); }, [ran] { ran->set_value(false); });
    return result.wait_for(60s) == std::future_status::ready && result.get();
  }
  // Waits until the queue thread and then the session have handled what was posted so far.
  static bool Settled() {
    auto* marker = new Marker();
    std::future<void> ran = marker->ran->get_future();
    if (console->PostTask(marker) != 0) {
      marker->Release();
      return false;
    }
    return ran.wait_for(60s) == std::future_status::ready && InSession([] {});
  }

  void SetUp() override {
    ASSERT_TRUE(InSession([this] {
      model = new Model(*client);
      model->GetDoneSignal().connect([this] { ++done; });
    }));
  }
  void TearDown() override {
    gate.Open();
    if (!model) return;
    EXPECT_TRUE(Settled());
    Model* m = model;
    EXPECT_TRUE(InSession([m] {
      m->Shutdown();
      m->Release();
    }));
  }

  // Queues a read of the window from the session, as the page does.
  void StartRead(std::int64_t begin, std::int64_t end) {
    ASSERT_TRUE(InSession([&] { model->StartRead(begin, end); }));
  }
  // The rows the filter view shows once it shows the newest table: names, or times.
  std::vector<std::string> Shown(int column = ADMIN_WC::IncidentsWidgetModel::kName) {
    std::vector<std::string> out;
    EXPECT_TRUE(InSession([&] {
      model->UpdateProxySource();
      for (int r = 0; r < model->GetRowCount(); ++r) out.push_back(model->GetData(r, column));
    }));
    return out;
  }
  static std::vector<std::string> Names(int from, int to) {
    std::vector<std::string> out;
    char name[32];
    for (int i = from; i < to; ++i) {
      std::snprintf(name, sizeof name, "inc-%03d", i);
      out.push_back(name);
    }
    return out;
  }
  // The same names the newest first, as the table shows them.
  static std::vector<std::string> Newest(int from, int to) {
    std::vector<std::string> out = Names(from, to);
    std::reverse(out.begin(), out.end());
    return out;
  }
  static std::int64_t Tomorrow() { return static_cast<std::int64_t>(std::time(nullptr)) + 86400; }

  Model* model = nullptr;
  std::atomic<int> done{0};
  Gate gate;
};

testkit::TempRoot* IncidentsModelTest::root = nullptr;
testkit::Store* IncidentsModelTest::store = nullptr;
Wt::WServer* IncidentsModelTest::server = nullptr;
wttest::Client* IncidentsModelTest::session = nullptr;
ADMIN_WC::ISAConsole* IncidentsModelTest::console = nullptr;
ADMIN_WC::MSSettingsClient* IncidentsModelTest::client = nullptr;
CMBConnectorImpl* IncidentsModelTest::writer = nullptr;
std::pair<std::int64_t, std::int64_t> IncidentsModelTest::written;
constexpr std::int64_t kStoreOffset = -5 * 3600;

}  // namespace

// A whole read: every record of the window, the newest first, and one done signal.
TEST_F(IncidentsModelTest, AReadShowsTheWindowNewestFirst) {
  StartRead(0, Tomorrow());
  ASSERT_TRUE(testkit::WaitFor([&] { return done == 1; }, 60s));
  EXPECT_EQ(model->GetState(), ADMIN_WC::BackgroundTableModel::kIdle);
  EXPECT_EQ(Shown(), Newest(0, kRecords));
}

// The window is the store host's wall clock: the query asks for it shifted by the host's
// offset, so the records' UTC seconds less five hours find them and the UTC seconds do not.
TEST_F(IncidentsModelTest, TheWindowIsTheStoreHostsLocalTime) {
  StartRead(written.first + kStoreOffset, written.second + kStoreOffset);
  ASSERT_TRUE(testkit::WaitFor([&] { return done == 1; }, 60s));
  EXPECT_EQ(Shown(), Newest(0, kRecords));
  StartRead(written.first, written.second);
  ASSERT_TRUE(testkit::WaitFor([&] { return done == 2; }, 60s));
  EXPECT_TRUE(Shown().empty());
}

// While a read is running or cancelling, StartRead changes nothing, not even the stored
// window, and queues no second read.
TEST_F(IncidentsModelTest, StartReadOnlyWhenIdle) {
  model->onBatch = [this](std::uint32_t read) {
    if (read == 10) gate.Pass();
  };
  const std::int64_t end = Tomorrow();
  StartRead(0, end);
  ASSERT_TRUE(gate.WaitReached());
  const std::pair<std::int64_t, std::int64_t> window{0, end};
  for (std::int32_t state : {ADMIN_WC::BackgroundTableModel::kReading, ADMIN_WC::BackgroundTableModel::kCancelling}) {
    SCOPED_TRACE(state);
    if (state == ADMIN_WC::BackgroundTableModel::kCancelling) { ASSERT_TRUE(InSession([&] { model->CancelTask(); })); }
    ASSERT_EQ(model->GetState(), state);
    StartRead(100, 200);
    EXPECT_EQ(model->GetState(), state);
    EXPECT_EQ(model->Window(), window);
  }
  gate.Open();
  ASSERT_TRUE(testkit::WaitFor([&] { return done == 1; }, 60s));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(model->GetState(), ADMIN_WC::BackgroundTableModel::kIdle);
  EXPECT_EQ(Shown(), Newest(kRecords - 10, kRecords));
  // Idle again: the next StartRead is taken.
  model->onBatch = nullptr;
  StartRead(0, end);
  ASSERT_TRUE(testkit::WaitFor([&] { return done == 2; }, 60s));
  EXPECT_EQ(Shown().size(), static_cast<std::size_t>(kRecords));
}

// A cancel that comes while the third batch is read takes effect at the batch's end: the
// read publishes the 30 newest records (it reads from the newest on) and traces that it
// stopped after 30.
TEST_F(IncidentsModelTest, ACancelInTheThirdBatchShowsThirty) {
  model->onBatch = [this](std::uint32_t read) {
    if (read != 30) return;
    // From another thread, as the page's Cancel comes.
    std::thread cancel([this] { model->CancelTask(); });
    cancel.join();
  };
  StartRead(0, Tomorrow());
  ASSERT_TRUE(testkit::WaitFor([&] { return done == 1; }, 60s));
  EXPECT_EQ(model->GetState(), ADMIN_WC::BackgroundTableModel::kIdle);
  EXPECT_EQ(Shown(), Newest(kRecords - 30, kRecords));
  EXPECT_TRUE(store->WaitTrace(kConsoleApp, "Incidents model reinit is interrupted: read 30", 1, 60s));
}

// Shutdown in the middle of a read: the read stops at its next batch, nothing is published
// and no done signal reaches the session; a later StartRead queues nothing.
TEST_F(IncidentsModelTest, AShutdownDuringAReadEndsItWithoutDone) {
  model->onBatch = [this](std::uint32_t read) {
    if (read == 20) gate.Pass();
  };
  StartRead(0, Tomorrow());
  ASSERT_TRUE(gate.WaitReached());
  ASSERT_TRUE(InSession([&] { model->Shutdown(); }));
  EXPECT_EQ(model->GetState(), ADMIN_WC::BackgroundTableModel::kShutDown);
  gate.Open();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(done.load(), 0);
  EXPECT_TRUE(Shown().empty());
  StartRead(0, Tomorrow());
  EXPECT_EQ(model->GetState(), ADMIN_WC::BackgroundTableModel::kShutDown);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(done.load(), 0);
}

// Pushed incidents join the table only when their time on the store host's clock lies in
// the window of the last read (both ends included); before any read every one joins.
TEST_F(IncidentsModelTest, PushesOutsideTheWindowAreSkipped) {
  auto push = [&](const std::vector<std::pair<std::uint64_t, std::string>>& records) {
    std::vector<ADMIN_WC::PushedTrace> traces;
    for (auto& r : records) {
      ADMIN_WC::PushedTrace t;
      t.time = r.first - kStoreOffset;  // the record's UTC seconds for the given local ones
      t.level = -2;
      t.instance = kIncidents;
      t.text = IncidentText(r.second);
      traces.push_back(t);
    }
    ASSERT_TRUE(InSession([&] { model->OnPushedTraces(traces, true); }));
  };
  push({{1, "first-second"}, {4102444800u, "year-2100"}});
  EXPECT_EQ(Shown(), (std::vector<std::string>{"year-2100", "first-second"}));

  // A window that holds none of the stored records: an empty table, then the pushes.
  // (Reads of earlier tests in this process left such records too: only this read's count.)
  const char kStarted[] = "Incidents model reinit is started: total 0";
  const char kCompleted[] = "An incidents list reinit is completed.";
  const std::size_t startedBefore = store->CountTraces(kConsoleApp, kStarted);
  const std::size_t completedBefore = store->CountTraces(kConsoleApp, kCompleted);
  StartRead(1000, 2000);
  ASSERT_TRUE(testkit::WaitFor([&] { return done == 1; }, 60s));
  EXPECT_TRUE(Shown().empty());
  // The store's "nothing matched" is an empty list, not a failed query: the read starts
  // with a total of 0 and completes.
  ASSERT_TRUE(store->WaitTrace(kConsoleApp, kStarted, startedBefore + 1, 60s));
  ASSERT_TRUE(store->WaitTrace(kConsoleApp, kCompleted, completedBefore + 1, 60s));
  const std::vector<std::string> traces = store->Traces(kConsoleApp);
  std::size_t seen = 0;
  const auto started = std::find_if(traces.begin(), traces.end(), [&](const std::string& t) {
    return t.find(kStarted) != std::string::npos && ++seen == startedBefore + 1;
  });
  EXPECT_NE(started, traces.end());
  EXPECT_TRUE(std::any_of(started, traces.end(), [](const std::string& t) {
    return t.find("An incidents list reinit is completed.") != std::string::npos;
  }));
  push({{999, "before"}, {1000, "begin"}, {1500, "inside"}, {2000, "end"}, {2001, "after"},
        {static_cast<std::uint64_t>(std::time(nullptr)), "now"}});
  EXPECT_EQ(Shown(), (std::vector<std::string>{"end", "inside", "begin"}));
  // The time column shows the local seconds as text.
  EXPECT_EQ(Shown(ADMIN_WC::IncidentsWidgetModel::kTime),
            (std::vector<std::string>{"01.01.1970 00:33:20", "01.01.1970 00:25:00", "01.01.1970 00:16:40"}));
}

// Incidents pushed while another page is shown are not added then, but the next read adds
// those of its window that the store does not list yet (it lists a record some seconds
// after it pushed it).
TEST_F(IncidentsModelTest, AReadAddsPushedIncidentsTheStoreDoesNotListYet) {
  std::vector<ADMIN_WC::PushedTrace> traces;
  for (const auto& [local, name] : std::vector<std::pair<std::int64_t, std::string>>{{1500, "late"}, {5000, "outside"}}) {
    ADMIN_WC::PushedTrace t;
    t.time = static_cast<std::uint64_t>(local - kStoreOffset);
    t.level = -2;
    t.instance = kIncidents;
    t.text = IncidentText(name);
    traces.push_back(t);
  }
  ASSERT_TRUE(InSession([&] { model->OnPushedTraces(traces, false); }));
  EXPECT_TRUE(Shown().empty());
  StartRead(1000, 2000);
  ASSERT_TRUE(testkit::WaitFor([&] { return done == 1; }, 60s));
  EXPECT_EQ(Shown(), (std::vector<std::string>{"late"}));
}
