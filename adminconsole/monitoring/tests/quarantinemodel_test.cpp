// The quarantine model in one process with the layer's server, the engine stand-in and the
// real quarantine client: reads run on a console session's queue thread and their done
// signal reaches the session. A read of 1,050 objects stops at the row limit (the console's
// built-in "RowMaxNumber", 1000); a cancel between batches publishes the rows read so far; a
// shutdown in the middle of a read publishes nothing and signals nothing. The rows show the
// newest object first.
#include <Wt/WServer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../components/quarantineclient/tests/engine_run.h"
#include "adminconsole/console.h"
#include "adminconsole/monitoring/quarantinemodel.h"
#include "quarantineclient/quarantiner.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;

namespace {

constexpr int kObjects = 1050;

// A console session without a store that still runs its queue thread, as a connected
// console does: the models' reads run there.
class QueueConsole : public ADMIN_WC::ISAConsole {
 public:
  explicit QueueConsole(const Wt::WEnvironment& env) : ISAConsole(env, false) { Start(); }
  ~QueueConsole() override { Stop(); }
};

// A model whose read a test can hold before the batch that starts at a given row count.
class GatedModel : public ADMIN_WC::QuarantineWidgetModel {
 public:
  using QuarantineWidgetModel::QuarantineWidgetModel;

  void HoldAt(std::uint32_t rows) {
    std::lock_guard<std::mutex> l(m_);
    armed_ = true;
    at_ = rows;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, 120s, [&] { return held_; });
  }
  void Let() {
    std::lock_guard<std::mutex> l(m_);
    let_ = true;
    cv_.notify_all();
  }
  std::vector<std::uint32_t> Batches() {
    std::lock_guard<std::mutex> l(m_);
    return batches_;
  }

 protected:
  void BeforeBatch(std::uint32_t rowsRead) override {
    std::unique_lock<std::mutex> l(m_);
    batches_.push_back(rowsRead);
    if (!armed_ || rowsRead != at_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(l, 120s, [&] { return let_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false, let_ = false;
  std::uint32_t at_ = 0;
  std::vector<std::uint32_t> batches_;
};

// "dd.mm.yyyy hh:mm:ss" as "yyyymmdd hh:mm:ss", which sorts as the times do.
std::string TimeKey(const std::string& shown) {
  return shown.size() == 19 ? shown.substr(6, 4) + shown.substr(3, 2) + shown.substr(0, 2) + shown.substr(10) : "";
}

// What the session saw of a model's done signal: how often, and the ids and times the view
// then showed, in its order.
struct Seen {
  std::mutex m;
  int dones = 0;
  std::vector<std::string> ids;
  std::vector<std::string> times;
  int Dones() {
    std::lock_guard<std::mutex> l(m);
    return dones;
  }
  std::vector<std::string> Ids() {
    std::lock_guard<std::mutex> l(m);
    return ids;
  }
  // The shown ids in id order.
  std::vector<std::string> SortedIds() {
    std::vector<std::string> v = Ids();
    std::sort(v.begin(), v.end());
    return v;
  }
  // Every shown time is a whole date and time with its seconds, the newest first.
  bool NewestFirst() {
    std::lock_guard<std::mutex> l(m);
    for (const std::string& t : times)
      if (t.empty()) return false;
    return std::is_sorted(times.rbegin(), times.rend());
  }
  // The first shown row is newer than the last.
  bool SpansTimes() {
    std::lock_guard<std::mutex> l(m);
    return !times.empty() && times.front() > times.back();
  }
};

// Runs on the console's queue thread after what was queued before it.
struct Marker : ADMIN_WC::ISAConsole::ConsoleTask {
  std::promise<void> ran;
  void Run() override { ran.set_value(); }
};

class QuarantineModelTest : public ::testing::Test {
 protected:
  static testkit::TempRoot* root;
  static qrtest::EngineRun* engine;
  static Wt::WServer* server;
  static std::vector<std::string> ids;  // the engine's objects in id order
  static std::string firstName;         // the name of the first
  static std::mutex sessionLock;
  static ADMIN_WC::ISAConsole* console;
  static std::string sessionId;
  static wttest::Client* client;

  static void SetUpTestSuite() {
    root = new testkit::TempRoot();
    engine = new qrtest::EngineRun(*root);
    ASSERT_TRUE(engine->Start()) << engine->Output();
    QVN::CQuarantiner q;
    q.SetApplication(VexlorScan_app_console);
    char name[32];
    for (int i = 0; i < kObjects; ++i) {
      std::snprintf(name, sizeof name, "q-%04d.bin", i);
      // The client puts the stored name and the threat before source, destination, protocol.
      std::string details;
      QVN::CQuarantiner::PrepareAdditionalData(details, std::list<std::string>{"src", "dst", "SMTP"});
      q.QuarantineBuffer(std::string(name), "abc", 3, std::string("T"), details);
      if (i == kObjects / 2) {  // the second half a second later: the rows' order shows
        const std::time_t now = std::time(nullptr);
        while (std::time(nullptr) == now) std::this_thread::sleep_for(20ms);
      }
    }
    QVN::QuarantinedList list;
    q.GetQuarantinedList(list);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kObjects));
    for (auto& entry : list) ids.push_back(entry.first);
    firstName = list.begin()->second.Parts.front();

    server = new Wt::WServer();
    wttest::configureHttpsServer(*server, root->path() + "/web");
    server->addEntryPoint(Wt::Application, [](const Wt::WEnvironment& env) {
      auto* app = new QueueConsole(env);
      std::lock_guard<std::mutex> g(sessionLock);
      console = app;
      return static_cast<Wt::WApplication*>(app);
    }, "/model");
    ASSERT_TRUE(server->start());
    client = new wttest::Client();
    std::string err;
    ASSERT_TRUE(client->open(server->httpPort(), "/model", &err)) << err;
    std::lock_guard<std::mutex> g(sessionLock);
    ASSERT_NE(console, nullptr);
    sessionId = console->sessionId();  // the session takes its application once made
    ASSERT_FALSE(sessionId.empty());
  }
  static void TearDownTestSuite() {
    delete client;
    if (server) server->stop();
    delete server;
    delete engine;
    delete root;
  }

  // Runs f as an event of the session and waits for it.
  static bool InSession(const std::function<void()>& f) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    std::string id;
    {
      std::lock_guard<std::mutex> g(sessionLock);
      id = sessionId;
    }
    server->post(id, [f, done] { f(); done->set_value(true); }, [done] { done->set_value(false); });
    return result.wait_for(60s) == std::future_status::ready && result.get();
  }

  // Waits until what the queue thread took before now has run (a read included).
  static bool QueueDrained() {
    auto* marker = new Marker();
    marker->AddRef();  // ours; the queue takes the first
    auto ran = marker->ran.get_future();
    bool ok = console->PostTask(marker) == 0 && ran.wait_for(120s) == std::future_status::ready;
    marker->Release();
    return ok;
  }

  // A model made in the session, its done signal handled as the page does: the view
  // switches to the new table, then the shown ids are taken.
  GatedModel* MakeModel(Seen* seen) {
    GatedModel* model = nullptr;
    EXPECT_TRUE(InSession([&] {
      model = new GatedModel(ADMIN_WC::MSSettingsClient());
      model->GetDoneSignal().connect([model, seen] {
        model->UpdateProxySource();
        std::lock_guard<std::mutex> l(seen->m);
        ++seen->dones;
        seen->ids.clear();
        seen->times.clear();
        for (int r = 0; r < model->GetRowCount(); ++r) {
          seen->ids.push_back(model->GetItemId(r));
          seen->times.push_back(TimeKey(model->GetData(r, ADMIN_WC::QuarantineWidgetModel::kTime)));
        }
      });
    }));
    return model;
  }
  static bool StartRead(GatedModel* model) {
    return InSession([model] { model->StartRead(0, INT64_MAX); });
  }
  static void Release(GatedModel* model) {
    EXPECT_TRUE(InSession([model] { model->Release(); }));
  }
  static std::vector<std::string> FirstIds(std::size_t n) { return {ids.begin(), ids.begin() + n}; }
};

testkit::TempRoot* QuarantineModelTest::root = nullptr;
qrtest::EngineRun* QuarantineModelTest::engine = nullptr;
Wt::WServer* QuarantineModelTest::server = nullptr;
std::vector<std::string> QuarantineModelTest::ids;
std::string QuarantineModelTest::firstName;
std::mutex QuarantineModelTest::sessionLock;
ADMIN_WC::ISAConsole* QuarantineModelTest::console = nullptr;
std::string QuarantineModelTest::sessionId;
wttest::Client* QuarantineModelTest::client = nullptr;

}  // namespace

// 1,050 objects at the built-in limit of 1000 rows: the first 1000 by id, read in batches
// of ten, shown newest first.
TEST_F(QuarantineModelTest, ReadKeepsTheFirstIdsUpToTheRowLimit) {
  ASSERT_EQ(ADMIN_WC::CMBSettingsClient::Instance().GetRowMaxNumber(), 1000);
  Seen seen;
  GatedModel* model = MakeModel(&seen);
  ASSERT_NE(model, nullptr);
  ASSERT_TRUE(StartRead(model));
  ASSERT_TRUE(testkit::WaitFor([&] { return seen.Dones() == 1; }, 120s));
  EXPECT_EQ(seen.SortedIds(), FirstIds(1000));
  EXPECT_TRUE(seen.NewestFirst());
  EXPECT_TRUE(seen.SpansTimes());
  EXPECT_EQ(model->GetState(), ADMIN_WC::BackgroundTableModel::kIdle);
  const auto batches = model->Batches();
  ASSERT_EQ(batches.size(), 100u);
  for (std::size_t b = 0; b < batches.size(); ++b) EXPECT_EQ(batches[b], 10 * b);
  // The first object's row, wherever its time puts it.
  const std::vector<std::string> shown = seen.Ids();
  const int first = static_cast<int>(std::find(shown.begin(), shown.end(), ids.front()) - shown.begin());
  std::string cells;
  EXPECT_TRUE(InSession([&] {
    for (int c : {1, 2, 3, 4, 5, 6}) cells += model->GetData(first, c) + "|";
  }));
  EXPECT_EQ(cells, firstName + "|src|dst|T|3|SMTP|");
  Release(model);
}

// A cancel while the read waits before its fourth batch: the three batches read so far are
// published, the state is idle again and the done signal comes once. A start while the
// read is cancelling changes nothing; the next start reads the whole limit again.
TEST_F(QuarantineModelTest, CancelMidReadPublishesTheRowsReadSoFar) {
  Seen seen;
  GatedModel* model = MakeModel(&seen);
  ASSERT_NE(model, nullptr);
  model->HoldAt(30);
  ASSERT_TRUE(StartRead(model));
  ASSERT_TRUE(model->WaitHeld());
  ASSERT_TRUE(InSession([model] { model->CancelTask(); }));
  EXPECT_TRUE(model->IsCancelling());
  ASSERT_TRUE(StartRead(model));
  EXPECT_EQ(model->GetState(), ADMIN_WC::BackgroundTableModel::kCancelling);
  model->Let();
  ASSERT_TRUE(testkit::WaitFor([&] { return seen.Dones() == 1; }, 120s));
  EXPECT_EQ(seen.SortedIds(), FirstIds(30));
  EXPECT_TRUE(seen.NewestFirst());
  EXPECT_EQ(model->GetState(), ADMIN_WC::BackgroundTableModel::kIdle);
  ASSERT_TRUE(QueueDrained());
  ASSERT_TRUE(InSession([] {}));
  EXPECT_EQ(seen.Dones(), 1);

  ASSERT_TRUE(StartRead(model));
  ASSERT_TRUE(testkit::WaitFor([&] { return seen.Dones() == 2; }, 120s));
  EXPECT_EQ(seen.SortedIds(), FirstIds(1000));
  Release(model);
}

// A shutdown while the read waits before its fourth batch: the read ends, nothing is
// published and no done signal reaches the session; the state stays shut down and a later
// start reads nothing.
TEST_F(QuarantineModelTest, ShutdownMidReadPublishesAndSignalsNothing) {
  Seen seen;
  GatedModel* model = MakeModel(&seen);
  ASSERT_NE(model, nullptr);
  model->HoldAt(30);
  ASSERT_TRUE(StartRead(model));
  ASSERT_TRUE(model->WaitHeld());
  ASSERT_TRUE(InSession([model] { model->Shutdown(); }));
  model->Let();
  // The read has returned once the queue ran what came after it; a done it had posted
  // would reach the session before this event.
  ASSERT_TRUE(QueueDrained());
  ASSERT_TRUE(InSession([] {}));
  EXPECT_EQ(seen.Dones(), 0);
  EXPECT_EQ(model->Batches(), (std::vector<std::uint32_t>{0, 10, 20, 30}));
  EXPECT_EQ(model->GetState(), ADMIN_WC::BackgroundTableModel::kShutDown);
  int rows = -1;
  ASSERT_TRUE(InSession([&] {
    model->UpdateProxySource();
    rows = model->GetRowCount();
  }));
  EXPECT_EQ(rows, 0);

  ASSERT_TRUE(StartRead(model));
  EXPECT_EQ(model->GetState(), ADMIN_WC::BackgroundTableModel::kShutDown);
  ASSERT_TRUE(QueueDrained());
  ASSERT_TRUE(InSession([] {}));
  EXPECT_EQ(seen.Dones(), 0);
  EXPECT_EQ(model->Batches().size(), 4u);
  Release(model);
}
