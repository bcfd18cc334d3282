// The console's bus settings client in one process with the layer's server and a real
// store: settings read once, two sessions at once, Close shutting the consoles down
// (queued tasks are not run), sessions after Close.
#include <Wt/WServer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "adminconsole/console.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;

namespace {

const char kRootPassword[] = "admin-bus-root-pw";
const char kLocalization[] = "/AdminWebConsole_1.0/Application Localization/";

std::mutex g_lock;
std::vector<ADMIN_WC::ISAConsole*> g_consoles;

struct Blocker : ADMIN_WC::ISAConsole::ConsoleTask {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, released = false;
  void Run() override {
    std::unique_lock<std::mutex> l(m);
    started = true;
    cv.notify_all();
    cv.wait(l, [this] { return released; });
  }
};

struct Counter : ADMIN_WC::ISAConsole::ConsoleTask {
  std::atomic<int>* runs;
  explicit Counter(std::atomic<int>* r) : runs(r) {}
  void Run() override { ++*runs; }
};

}  // namespace

TEST(AdminBus, SettingsSessionsAndClose) {
  testkit::TempRoot root;
  testkit::StoreOptions so;
  so.password = kRootPassword;
  testkit::Store store(root, so);
  ASSERT_TRUE(store.Start()) << store.Output();
  {
    testkit::Process::Options o;
    o.args = {"-l", "xml", testkit::BuildFile("default_settings.xml")};
    o.cwd = testkit::BuildBinDir();
    o.env = {{"KVD_REMOTE_ADDRESS", store.Remote()}, {"SETTINGSTOOL_PASSWORD", kRootPassword},
             {"SETTINGSTOOL_LOG_DIR", root.path()}};
    testkit::Process p(testkit::BuildFile("settingstool"), o);
    ASSERT_EQ(p.Wait(120s), 0);
  }
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(store));
  // "RowMaxNumber" of the wrong type: the reading stops there.
  ASSERT_EQ(rc.SetString(std::string(kLocalization) + "CurrentLocale", "fr"), 0u);
  ASSERT_EQ(rc.RemoveVariable(std::string(kLocalization) + "RowMaxNumber"), 0u);
  ASSERT_EQ(rc.SetString(std::string(kLocalization) + "RowMaxNumber", "many"), 0u);
  ASSERT_EQ(rc.SetString(std::string(kLocalization) + "UpdateTaskName", "Other task"), 0u);
  store.Join();
  // The console's texts lie beside the programs, as in the web console's folder.
  ASSERT_EQ(::chdir(testkit::BuildBinDir().c_str()), 0);
  ::setenv("KVD_REMOTE_ADDRESS", store.Remote().c_str(), 1);

  Wt::WServer server;
  wttest::configureHttpsServer(server, root.path() + "/web");
  server.addEntryPoint(Wt::Application, [](const Wt::WEnvironment& env) {
    Wt::WApplication* app = ADMIN_WC::CreateConsole(env);
    std::lock_guard<std::mutex> g(g_lock);
    g_consoles.push_back(dynamic_cast<ADMIN_WC::ISAConsole*>(app));
    return app;
  }, "/admin");
  ASSERT_TRUE(server.start());

  auto& bus = ADMIN_WC::CMBSettingsClient::Instance();
  EXPECT_EQ(bus.GetState(), 0);
  // Two sessions at once on a fresh process: the bus is joined once, both registered.
  wttest::Client a, b;
  std::string ea, eb;
  std::thread ta([&] { a.open(server.httpPort(), "/admin", &ea); });
  std::thread tb([&] { b.open(server.httpPort(), "/admin", &eb); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ea.empty() && eb.empty()) << ea << eb;
  for (wttest::Client* c : {&a, &b})
    EXPECT_TRUE(c->waitFor([&] { return !c->find("dialog", "Connexion").empty(); }, 15s));
  EXPECT_EQ(bus.GetState(), 1);
  EXPECT_EQ(bus.ConsoleCount(), 2u);
  EXPECT_EQ(bus.GetCurrentLocale(), "fr");
  EXPECT_EQ(bus.GetRowMaxNumber(), 1000);
  EXPECT_EQ(bus.GetUpdateTaskName(), u"Vexlor For Exchange Update Task");
  EXPECT_EQ(bus.GetStoreAddress(), store.Remote());

  // A console busy with one task and three more queued: Close ends its queue thread
  // without running the queued ones.
  ADMIN_WC::ISAConsole* console = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_EQ(g_consoles.size(), 2u);
    console = g_consoles[0];
  }
  auto* blocker = new Blocker();
  blocker->AddRef();
  std::atomic<int> runs{0};
  ASSERT_EQ(console->PostTask(blocker), 0u);
  {
    std::unique_lock<std::mutex> l(blocker->m);
    ASSERT_TRUE(blocker->cv.wait_for(l, 10s, [&] { return blocker->started; }));
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(console->PostTask(new Counter(&runs)), 0u);
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> l(blocker->m);
    blocker->released = true;
    blocker->cv.notify_all();
  });
  bus.Close();
  release.join();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(bus.GetState(), 2);
  blocker->Release();
  // After Close: posts are refused, Close again does nothing, Open answers false.
  auto* late = new Counter(&runs);
  EXPECT_NE(console->PostTask(late), 0u);
  late->Release();
  bus.Close();
  EXPECT_FALSE(bus.Open());

  // A session opened now gets only the error box with the store's address.
  wttest::Client c;
  std::string err;
  ASSERT_TRUE(c.open(server.httpPort(), "/admin", &err)) << err;
  EXPECT_TRUE(c.waitFor([&] {
    for (auto& n : c.all("messagebox"))
      if (n.props.value("text", "") == "Unable connect host " + store.Remote()) return true;
    return false;
  }, 10s));
  EXPECT_TRUE(c.find("dialog", "Login").empty());
  server.stop();
  EXPECT_EQ(bus.ConsoleCount(), 0u);
}
