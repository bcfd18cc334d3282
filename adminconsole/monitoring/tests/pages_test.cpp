// The counters and versions pages as the web console serves them: a real store seeded
// with the installation's defaults, webconsole -d with the plug-in, the pages driven
// through the protocol test client; the update task is a recorded task of the runtime root.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <climits>
#include <map>
#include <thread>
#include <atomic>
#include <cerrno>

#include "../../../components/quarantineclient/tests/engine_run.h"
#include "adminconsole/monitoring/scheduledtask.h"
#include "adminconsole/monitoring/statpaths.h"
#include "com/activation.h"
#include "quarantineclient/quarantiner.h"
#include "registry/registry.h"
#include "support/mb_connector.h"
#include "support/singleton.h"
#include "tasks/tasks.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"
#include "win/utf8.h"
#include "wttest/client.h"

using namespace std::chrono_literals;
using wttest::Client;

namespace {

const char kRootPassword[] = "pages-test-root-pw";
const char kUsers[] = "/KVD_1.0/Security/Users/";
const char kVars[] = "/VexlorScanSrv_1.0/Application Statistics/Variables/";
const char kQueueVars[] = "/VexlorRequestsQueue_1.0/Application Statistics/Variables/";
const char kVersion[] = "/VexlorScanSrv_1.0/Application Statistics/Variables/FullVersionInfo";
const char kTaskName[] = "Vexlor For Exchange Update Task";
const char16_t kRebootKey[] = u"SOFTWARE\\Vexlor\\Updater\\RebootRequired";

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {0};
  ::gethostname(name, sizeof name - 1);
  return name;
}

long IdNumber(const std::string& id) { return std::stol(id.substr(id.find_first_of("0123456789"))); }

struct PagesTest : ::testing::Test {
  static testkit::TempRoot* root;
  static testkit::Store* store;
  static testkit::Process* console;
  static std::string dir;
  static int port;

  static void SetUpTestSuite() {
    root = new testkit::TempRoot();
    ::setenv("VXL_TASKRUN", testkit::BuildFile("vxltaskrun").c_str(), 1);
    // The test reads and starts the update task itself too, as the console does: with COM.
    ASSERT_GE(CoInitialize(nullptr), 0);
    ::chmod(root->path().c_str(), 0755);
    testkit::StoreOptions so;
    so.password = kRootPassword;
    // The store's host five hours west of UTC: the pages show its wall clock.
    so.env["TZ"] = "EST5";
    store = new testkit::Store(*root, so);
    ASSERT_TRUE(store->Start()) << store->Output();
    {
      testkit::Process::Options o;
      o.args = {"-l", "xml", testkit::BuildFile("default_settings.xml")};
      o.cwd = testkit::BuildBinDir();
      o.env = {{"KVD_REMOTE_ADDRESS", store->Remote()},
               {"SETTINGSTOOL_PASSWORD", kRootPassword},
               {"SETTINGSTOOL_LOG_DIR", root->path()}};
      testkit::Process p(testkit::BuildFile("settingstool"), o);
      ASSERT_EQ(p.Wait(120s), 0);
    }
    testkit::StoreConsole rc;
    ASSERT_TRUE(rc.Connect(*store));
    for (auto [user, level] : std::vector<std::pair<std::string, std::uint32_t>>{{"one", 1}, {"two", 2}}) {
      ASSERT_EQ(rc.sync()->CreateGroup((kUsers + user + "/").c_str()), 0u);
      ASSERT_TRUE(testkit::WaitFor([&] { return rc.Value(kUsers + user + "/UserLevel") != "-"; }, 30s));
      ASSERT_EQ(rc.sync()->SetPasswordValue((kUsers + user + "/Password").c_str(), ("pw-" + user).c_str(), 0), 0u);
      ASSERT_EQ(rc.SetUInt32(kUsers + user + "/UserLevel", level), 0u);
    }
    ASSERT_EQ(rc.SetString(kVersion, "Build: 6.0.2.4;"), 0u);
    // Below the floor of 100 rows a read shows.
    ASSERT_EQ(rc.SetUInt32("/AdminWebConsole_1.0/Application Localization/RowMaxNumber", 50), 0u);

    dir = root->path() + "/WebConsole";
    ASSERT_TRUE(testkit::InstallPrograms(dir, {"webconsole"}));
    for (const char* f : {"localizedtext.xml", "localizedtext_ru.xml", "localizedtext_fr.xml"})
      ASSERT_TRUE(testkit::CopyFile(testkit::BuildFile(f), dir + "/" + f));
    ASSERT_EQ(system(("cp -r '" + std::string(VXL_WC_SOURCE_DIR) + "/root' '" + dir + "/root'").c_str()), 0);
    testkit::WriteFile(dir + "/wt_config.xml",
                       "<wt-config><threads>4</threads><disconnect-timeout>5</disconnect-timeout></wt-config>");
    wttest::makeCertificate(dir);
    wttest::makeDhParams(dir, 512, "dh512.pem");
    port = testkit::FreePort();
    console = new testkit::Process();
    testkit::Process::Options o;
    o.args = {"-d", "-a", "127.0.0.1", "-p", std::to_string(port)};
    o.cwd = dir;
    o.env = {{"KVD_LOCAL_ADDRESS", store->Address()},
             {"KVD_REMOTE_ADDRESS", store->Remote()},
             {"KVD_WC_CONNECT_PAUSE_MS", "50"},
             {"VXL_TASKRUN", testkit::BuildFile("vxltaskrun")},
             // The console's host twenty hours east of UTC: its date is always another day
             // than the store host's, whose clock the pages' windows follow.
             {"TZ", "ZZZ-20"}};
    ASSERT_TRUE(console->Start(dir + "/webconsole", o));
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port) || !console->Running(); }, 30s));
    ASSERT_TRUE(testkit::PortOpen(port)) << console->Output();
  }
  static void TearDownTestSuite() {
    // A sanitizer's report of the web console (its threads: sessions, the queue, the store
    // client's notifications) fails the suite.
    if (console) {
      console->Stop();
      EXPECT_EQ(console->Output().find("Sanitizer"), std::string::npos) << console->Output();
    }
    delete console;
    delete store;
    delete root;
    CoUninitialize();
  }

  static std::string Dump(Client& c) {
    std::string out;
    for (auto& n : c.all())
      if (c.visible(n.id) && n.kind != "container") out += n.kind + ":" + n.id + ":" + c.textOf(n.id) + "\n";
    return out;
  }
  static std::string Shown(Client& c, const std::string& kind, const std::string& text) {
    for (auto& n : c.all(kind))
      if (c.textOf(n.id) == text && c.visible(n.id)) return n.id;
    return "";
  }
  static void Login(Client& c, const std::string& user) {
    std::string err;
    ASSERT_TRUE(c.open(port, "/admin", &err)) << err;
    std::string d;
    std::vector<std::string> edits;
    ASSERT_TRUE(c.waitFor([&] {
      d = c.find("dialog", "Login");
      edits.clear();
      if (d.empty() || !c.visible(d)) return false;
      for (auto& n : c.all("lineedit"))
        if (c.visible(n.id))
          for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
            if (p == d) edits.push_back(n.id);
      return edits.size() == 2;
    }, 15s)) << Dump(c);
    std::sort(edits.begin(), edits.end(), [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); });
    c.type(edits[0], user);
    c.type(edits[1], "pw-" + user);
    c.event(d, "enter");
  }
  // Logs in and opens a tree entry of the first host.
  static void OpenPage(Client& c, const std::string& user, const std::string& entry, const std::string& marker) {
    Login(c, user);
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 15s)) << Dump(c);
    std::string item;
    for (auto& n : c.all("text"))
      if (c.textOf(n.id) == entry && c.visible(n.id) && n.props.value("cls", "").empty()) item = n.id;
    ASSERT_FALSE(item.empty()) << Dump(c);
    c.click(item);
    ASSERT_TRUE(c.waitFor([&] { return c.path() == "/" + HostName() + "/" + entry && !Shown(c, "text", marker).empty(); }, 15s))
        << Dump(c) << console->Output();
    // A window page reads its window once it is first shown ("Running" until that read ends).
    ASSERT_TRUE(c.waitFor([&] { return Shown(c, "button", "Running").empty(); }, 60s)) << Dump(c);
  }
  // The texts of the widgets with a style class, in the order they were made.
  static std::vector<std::string> TextsOf(Client& c, const std::string& cls) {
    std::vector<std::pair<long, std::string>> found;
    for (auto& n : c.all("text"))
      if (n.props.value("cls", "") == cls) found.emplace_back(IdNumber(n.id), c.textOf(n.id));
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }
  static std::vector<std::string> Combos(Client& c) {
    std::vector<std::string> out;
    for (auto& n : c.all("combobox")) out.push_back(n.id);
    std::sort(out.begin(), out.end(), [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); });
    return out;  // type, period, then the three aggregate selectors
  }
};

testkit::TempRoot* PagesTest::root = nullptr;
testkit::Store* PagesTest::store = nullptr;
testkit::Process* PagesTest::console = nullptr;
std::string PagesTest::dir;
int PagesTest::port = 0;

// Statistics variables as the statistics manager publishes them (so that they can be reset).
void SetStat(testkit::StoreConsole& rc, const std::string& path, std::uint64_t v, bool wide = false) {
  rc.CreateGroups(path.substr(0, path.rfind('/') + 1));
  const std::uint32_t r = wide ? rc.sync()->SetUInt64Value(path.c_str(), v, 2)
                               : rc.sync()->SetUInt32Value(path.c_str(), static_cast<std::uint32_t>(v), 2);
  ASSERT_EQ(r, 0u) << path;
}

// Every Count variable of the three panels a refresh under Total reads, 100 + its place.
std::vector<std::string> SeedCounts(testkit::StoreConsole& rc, std::uint64_t base) {
  std::vector<std::string> paths;
  ADMIN_WC::StatSelection s;
  for (const auto& v : ADMIN_WC::StatVariablesFor(s)) {
    SetStat(rc, v.path, base + paths.size());
    paths.push_back(v.path);
  }
  return paths;
}

}  // namespace

TEST_F(PagesTest, StatisticsShowsRefreshesAndGoesOnPastAMissingCounter) {
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  const auto paths = SeedCounts(rc, 100);
  ASSERT_EQ(paths.size(), 26u);
  Client c;
  OpenPage(c, "two", "Statistics", "Infected objects");
  ASSERT_TRUE(c.waitFor([&] { auto v = TextsOf(c, "stat-value"); return v.size() == 30 && v[4] == "100"; })) << Dump(c);
  auto values = TextsOf(c, "stat-value");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(values[i], "0") << i;  // the load rows are not read under Total
  for (int i = 0; i < 26; ++i) EXPECT_EQ(values[4 + i], std::to_string(100 + i)) << i;
  // No URL-category panel without the edition key.
  EXPECT_TRUE(Shown(c, "text", "Known infection sources").empty());
  auto combos = Combos(c);
  ASSERT_EQ(combos.size(), 5u);
  EXPECT_EQ(c.node(combos[0])->props["items"], wttest::Json::array({"Count"}));
  EXPECT_TRUE(c.node(combos[2])->props.value("dis", false) || !c.visible(combos[2]));  // load panel disabled

  // The fifth counter is not made (yet): it says so; the sixth is of another type and cannot
  // be read: unavailable; every other row shows its new value.
  for (std::size_t i = 0; i < paths.size(); ++i) SetStat(rc, paths[i], 500 + i);
  ASSERT_EQ(rc.RemoveVariable(paths[4]), 0u);
  ASSERT_EQ(rc.RemoveVariable(paths[5]), 0u);
  ASSERT_EQ(rc.SetString(paths[5], "five hundred"), 0u);
  c.click(Shown(c, "button", "Refresh"));
  ASSERT_TRUE(c.waitFor([&] { return TextsOf(c, "stat-value")[29] == "525"; })) << Dump(c);
  values = TextsOf(c, "stat-value");
  for (int i = 0; i < 26; ++i)
    EXPECT_EQ(values[4 + i], i == 4 ? "no value yet" : i == 5 ? "unavailable" : std::to_string(500 + i)) << i;
  EXPECT_TRUE(c.all("messagebox").empty() || !c.visible(c.all("messagebox")[0].id));
  SetStat(rc, paths[4], 504);
  ASSERT_EQ(rc.RemoveVariable(paths[5]), 0u);
  SetStat(rc, paths[5], 505);

  // Day with "SumFor" as the statistics rules publish it: the load panel's sum has no
  // counter (no value yet), its aggregates and every period counter come, the wide one past
  // 2^32 in full, and none of them is the Total counter.
  ADMIN_WC::StatSelection day;
  day.period = ADMIN_WC::StatPeriod::Day;
  for (const auto& v : ADMIN_WC::StatVariablesFor(day))
    if (v.panel != ADMIN_WC::StatPanel::Load) SetStat(rc, v.path, 7);
  c.select(combos[1], 1);
  c.event(combos[1], "change");
  ASSERT_TRUE(c.waitFor([&] { return TextsOf(c, "stat-value")[4] == "7"; })) << Dump(c);
  values = TextsOf(c, "stat-value");
  EXPECT_EQ(values[0], "no value yet");
  for (int i = 4; i < 30; ++i) EXPECT_EQ(values[i], "7") << i;
  c.select(combos[1], 0);
  c.event(combos[1], "change");
  ASSERT_TRUE(c.waitFor([&] { return TextsOf(c, "stat-value")[4] == "500"; })) << Dump(c);

  SetStat(rc, std::string(kVars) + "ExecutionLoading_SumForDay", 5000000000ull, true);
  SetStat(rc, std::string(kVars) + "ExecutionLoading_AvgForLastDay", 4294967296ull + 7, true);
  SetStat(rc, std::string(kQueueVars) + "QueueSize_AvgForLastDay", 4294967295u);
  SetStat(rc, std::string(kQueueVars) + "BusyThreads_AvgForLastDay", 3);
  c.select(combos[1], 1);
  c.event(combos[1], "change");
  ASSERT_TRUE(c.waitFor([&] { return TextsOf(c, "stat-value")[0] == "5000000000"; })) << Dump(c);
  values = TextsOf(c, "stat-value");
  EXPECT_EQ(values[1], "4294967303");
  EXPECT_EQ(values[2], "4294967295");
  EXPECT_EQ(values[3], "3");
  EXPECT_EQ(values[29], "7");
  EXPECT_EQ(c.node(combos[0])->props["items"],
            wttest::Json::array({"Sum", "Average per hour", "Minimum per hour", "Maximum per hour"}));
  EXPECT_FALSE(c.node(combos[2])->props.value("dis", false));

  // Back to Total: the load rows keep their last values.
  c.select(combos[1], 0);
  c.event(combos[1], "change");
  ASSERT_TRUE(c.waitFor([&] { return TextsOf(c, "stat-value")[4] == "500"; })) << Dump(c);
  EXPECT_EQ(TextsOf(c, "stat-value")[0], "5000000000");

  // Another language: other captions, the same variables.
  c.click(Shown(c, "text", "fr"));
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Objets infectés").empty(); })) << Dump(c);
  c.click(Shown(c, "button", "Actualiser"));
  SetStat(rc, paths[0], 42);
  c.click(Shown(c, "button", "Actualiser"));
  EXPECT_TRUE(c.waitFor([&] { return TextsOf(c, "stat-value")[4] == "42"; })) << Dump(c);
}

TEST_F(PagesTest, StatisticsClearResetsWhatTheStoreResets) {
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  const auto paths = SeedCounts(rc, 300);
  // One counter that is no published statistic: the store refuses its reset.
  ASSERT_EQ(rc.RemoveVariable(paths[2]), 0u);
  ASSERT_EQ(rc.SetUInt32(paths[2], 302), 0u);
  SetStat(rc, std::string(kVars) + "ScannedObjects_SumForDay", 11);
  Client c;
  OpenPage(c, "two", "Statistics", "Infected objects");
  ASSERT_TRUE(c.waitFor([&] { return TextsOf(c, "stat-value").size() == 30 && TextsOf(c, "stat-value")[29] == "325"; }))
      << Dump(c);
  // Clear asks first, naming the period, the type and how many counters go; Cancel keeps them.
  for (const char* answer : {"Cancel", "Ok"}) {
    c.click(Shown(c, "button", "Clear"));
    std::string box;
    ASSERT_TRUE(c.waitFor([&] {
      for (auto& n : c.all("messagebox"))
        if (c.visible(n.id)) box = n.id;
      return !box.empty();
    })) << Dump(c);
    EXPECT_EQ(c.node(box)->props.value("text", ""),
              "Clear the 26 counters of Total, Count? They are set to 0 in the store and their counts are lost.");
    std::string b;
    for (auto& n : c.all("button"))
      if (c.textOf(n.id) == answer && c.visible(n.id))
        for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
          if (p == box) b = n.id;
    ASSERT_FALSE(b.empty()) << Dump(c);
    c.click(b);
    ASSERT_TRUE(c.waitFor([&] { return !c.visible(box); })) << Dump(c);
    if (std::string(answer) == "Cancel") {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(rc.Value(paths[0]), "300");
    }
  }
  ASSERT_TRUE(c.waitFor([&] { return TextsOf(c, "stat-value")[29] == "0"; })) << Dump(c);
  auto values = TextsOf(c, "stat-value");
  for (int i = 0; i < 26; ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(values[4 + i], i == 2 ? "302" : "0");
    EXPECT_EQ(rc.Value(paths[i]), i == 2 ? "302" : "0");
  }
  // Only the current selection's aggregate is touched.
  EXPECT_EQ(rc.Value(std::string(kVars) + "ScannedObjects_SumForDay"), "11");
}

TEST_F(PagesTest, StatisticsReadOnlyRefreshesButClearsNothing) {
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  const auto paths = SeedCounts(rc, 700);
  Client c;
  OpenPage(c, "one", "Statistics", "Infected objects");
  ASSERT_TRUE(c.waitFor([&] { return TextsOf(c, "stat-value").size() == 30 && TextsOf(c, "stat-value")[4] == "700"; }))
      << Dump(c);
  const std::string clear = Shown(c, "button", "Clear");
  ASSERT_FALSE(clear.empty());
  EXPECT_TRUE(c.node(clear)->props.value("dis", false));
  SetStat(rc, paths[0], 9);
  const int refused = c.refused();
  c.click(clear);  // forged: the button is disabled
  ASSERT_TRUE(c.waitFor([&] { return c.refused() > refused; }));
  EXPECT_EQ(rc.Value(paths[1]), "701");
  // Selectors and Refresh stay usable.
  c.click(Shown(c, "button", "Refresh"));
  EXPECT_TRUE(c.waitFor([&] { return TextsOf(c, "stat-value")[4] == "9"; })) << Dump(c);
  auto combos = Combos(c);
  c.select(combos[1], 3);
  c.event(combos[1], "change");
  EXPECT_TRUE(c.waitFor([&] { return c.node(combos[0])->props["items"].size() == 4; })) << Dump(c);
}

namespace {

// The update task: waits while the gate file exists, then ends with the code in the code file.
void WriteUpdateTask(const testkit::TempRoot& root) {
  vxl::MakeDirs(root / "opt");
  ::chmod((root / "opt").c_str(), 0755);
  const std::string prog = root / "opt/updsvc.sh";
  ASSERT_TRUE(testkit::WriteFile(prog, "#!/bin/sh\nwhile [ -e '" + (root / "opt/gate") + "' ]; do sleep 0.05; done\n"
                                           "exit $(cat '" + (root / "opt/code") + "')\n"));
  ::chmod(prog.c_str(), 0755);
  std::string error;
  ASSERT_TRUE(vxl::tasks::WriteHourlyTask(kTaskName, 0, {prog}, &error)) << error;
}

std::string StatusOf(Client& c) {
  auto v = PagesTest::TextsOf(c, "task-status");
  return v.empty() ? "" : v[0];
}

}  // namespace

TEST_F(PagesTest, VersionsShowTheReportAndTheUpdateTask) {
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  ASSERT_EQ(rc.SetString(kVersion,
                         "Build: 6.0.2.4;\n[Quarantine]\n 1.2 \n[Updater]\n3.4\nScanClient: 5.6; ScanEngine: 7.8; "
                         "Anti-Spam: 9.0;\nRecords:   123 ;\nLastUpdate: 2011-05-31; \nbase-a.avc\n\nbase-b.avc\n"),
            0u);
  // No task yet (whatever a test before left): the scheduler's failure values.
  vxl::tasks::DeleteTask(kTaskName);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRebootKey);
  {
    Client c;
    OpenPage(c, "two", "Version", "Product build");
    ASSERT_TRUE(c.waitFor([&] { return !TextsOf(c, "version-value").empty() && TextsOf(c, "version-value")[0] == "6.0.2.4"; }))
        << Dump(c);
    EXPECT_EQ(TextsOf(c, "version-value"),
              (std::vector<std::string>{"6.0.2.4", "1.2", "3.4", "5.6", "7.8", "9.0", "123", "2011-05-31;"}));
    std::string list;
    for (auto& n : c.all("selectionbox")) list = n.id;
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(c.node(list)->props["items"], wttest::Json::array({" ", "base-a.avc", "base-b.avc", ""}));
    // A task it cannot read is not one that failed.
    EXPECT_EQ(StatusOf(c), "The task could not be read (code 80070002)");
    const std::string start = Shown(c, "text", "Start");
    ASSERT_FALSE(start.empty()) << Dump(c);
    c.click(start);
    EXPECT_TRUE(c.waitFor([&] { return StatusOf(c) == "Failed Start Schedule Task Error: 80070002 "; })) << StatusOf(c);
    EXPECT_FALSE(Shown(c, "text", "Start").empty());
  }

  WriteUpdateTask(*root);
  testkit::WriteFile(*root / "opt/gate", "");
  testkit::WriteFile(*root / "opt/code", "0");
  {
    Client c;
    OpenPage(c, "two", "Version", "Product build");
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Start").empty(); })) << Dump(c);
    // A task that has not run says so, with no failure and no log to look at.
    EXPECT_EQ(StatusOf(c), "The update task has not run yet");
    c.click(Shown(c, "text", "Start"));
    ASSERT_TRUE(c.waitFor([&] { return StatusOf(c) == "Running" && !Shown(c, "text", "Check").empty(); })) << Dump(c) << console->Output();
    c.click(Shown(c, "text", "Check"));  // still running
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(StatusOf(c), "Running");
    ::unlink((*root / "opt/gate").c_str());
    ASSERT_TRUE(testkit::WaitFor([&] { return !tvk::singleton<ADMIN_WC::CScheduledTask>::instance().GetStatus(u"Vexlor For Exchange Update Task"); }, 60s));
    c.click(Shown(c, "text", "Check"));
    ASSERT_TRUE(c.waitFor([&] { return StatusOf(c).rfind("Success ", 0) == 0; })) << Dump(c);
    // The run's time in the form the Incidents show: "dd.mm.yyyy hh:mm:ss".
    const std::string when = StatusOf(c).substr(8);
    EXPECT_EQ(when.size(), 19u) << StatusOf(c);
    EXPECT_TRUE(when.size() == 19 && when[2] == '.' && when[5] == '.' && when[10] == ' ' && when[13] == ':' &&
                when[16] == ':') << StatusOf(c);
    EXPECT_TRUE(Shown(c, "text", "Reboot requires for component updating").empty());
  }

  // Exit 9 with a reboot pending: the link is disabled, the notice shown.
  testkit::WriteFile(*root / "opt/code", "9");
  ADMIN_WC::CScheduledTask& task = tvk::singleton<ADMIN_WC::CScheduledTask>::instance();
  task.Start(u"Vexlor For Exchange Update Task");
  // The exit code is recorded just before the runner lets the task go: both, or the page
  // opened next may still find it running.
  ASSERT_TRUE(testkit::WaitFor([&] {
    return !task.GetStatus(u"Vexlor For Exchange Update Task") && task.GetExitCode(u"Vexlor For Exchange Update Task") == 9;
  }, 60s));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRebootKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  RegCloseKey(key);
  {
    Client c;
    OpenPage(c, "two", "Version", "Product build");
    ASSERT_TRUE(c.waitFor([&] { return StatusOf(c).find("Connection Error!") != std::string::npos; })) << Dump(c);
    EXPECT_FALSE(Shown(c, "text", "Reboot requires for component updating").empty());
    const std::string link = Shown(c, "text", "Start");
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(c.node(link)->props.value("cls", ""), "link-disabled");
    EXPECT_TRUE(c.node(link)->props.value("dis", false));
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRebootKey);

  // Read-only: the report shows, the update task is hidden and a forged start runs nothing.
  {
    Client c;
    OpenPage(c, "one", "Version", "Product build");
    ASSERT_TRUE(c.waitFor([&] { return !TextsOf(c, "version-value").empty() && TextsOf(c, "version-value")[0] == "6.0.2.4"; }));
    EXPECT_TRUE(Shown(c, "text", "Start").empty());
    std::string link;
    for (auto& n : c.all("text"))
      if (n.props.value("cls", "") == "link-enabled" || n.props.value("cls", "") == "link-disabled") link = n.id;
    ASSERT_FALSE(link.empty());
    const int refused = c.refused();
    c.click(link);
    EXPECT_TRUE(c.waitFor([&] { return c.refused() > refused; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(task.GetStatus(u"Vexlor For Exchange Update Task"));
  }
}

// The update task as installed: the store folder's updsvc.sh runs the updater's post-update,
// which brings the signature bases of a mirror folder into the engine's folder; the engine
// stand-in compiles the changed folder again. A mirror that is gone is a connection error;
// the updater's failures on request show as failed runs, and its reboot request as the notice.
TEST_F(PagesTest, VersionsUpdateTaskRunsTheUpdater) {
  const std::string updater = *root / "usr/lib/Vexlor/Updater";
  ASSERT_TRUE(testkit::InstallPrograms(updater, {"updsvc"}));
  for (const std::string& d : {*root / "usr", *root / "usr/lib", *root / "usr/lib/Vexlor", updater})
    ::chmod(d.c_str(), 0755);
  const std::string kvd = *root / "opt/kvd", script = kvd + "/updsvc.sh";
  ASSERT_TRUE(vxl::MakeDirs(kvd));
  ::chmod((*root / "opt").c_str(), 0755);
  ::chmod(kvd.c_str(), 0755);
  ASSERT_TRUE(testkit::CopyFile(std::string(VXL_MONITORING_SOURCE_DIR) + "/../../installer/resources/updsvc.sh", script));
  std::string error;
  ASSERT_TRUE(vxl::tasks::WriteHourlyTask(kTaskName, 40, {script}, &error)) << error;

  const std::string mirror = *root / "mirror", bases = *root / "engine-bases";
  ASSERT_TRUE(vxl::MakeDirs(mirror));
  ASSERT_TRUE(vxl::MakeDirs(bases));
  ASSERT_TRUE(testkit::CopyFile(testkit::BuildFile("signatures/vexlor.ndb"), bases + "/vexlor.ndb", 0644));
  // a hash signature the mirror adds (EICAR's MD5 and size)
  ASSERT_TRUE(testkit::WriteFile(mirror + "/mirror.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Vexlor.Test.Mirror\n"));
  const char16_t kUpdaterKey[] = u"SOFTWARE\\Vexlor\\Settings\\Updater";
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kUpdaterKey, u"BasesMirror", vxl::FromUtf8(mirror)), 0);
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kUpdaterKey, u"BasesFolder", vxl::FromUtf8(bases)), 0);

  qrtest::EngineRun engine(*root);
  ASSERT_TRUE(engine.Start({"--signatures", bases, "--check-bases", "1"})) << engine.Output();
  ASSERT_TRUE(testkit::WaitFor([&] { return engine.Output().find("signatures compiled") != std::string::npos; }, 60s))
      << engine.Output();

  ADMIN_WC::CScheduledTask& task = tvk::singleton<ADMIN_WC::CScheduledTask>::instance();
  auto finished = [&] { return !task.GetStatus(u"Vexlor For Exchange Update Task"); };
  {
    Client c;
    OpenPage(c, "two", "Version", "Product build");
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Start").empty(); })) << Dump(c);
    c.click(Shown(c, "text", "Start"));
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Check").empty(); })) << Dump(c);
    ASSERT_TRUE(testkit::WaitFor(finished, 60s));
    c.click(Shown(c, "text", "Check"));
    ASSERT_TRUE(c.waitFor([&] { return StatusOf(c).rfind("Success ", 0) == 0; }))
        << StatusOf(c) << testkit::ReadFile(vxl::tasks::TaskLogPath(kTaskName));
  }
  EXPECT_EQ(testkit::ReadFile(bases + "/mirror.hdb"), testkit::ReadFile(mirror + "/mirror.hdb"));
  const std::string log = testkit::ReadFile(*root / "var/log/vxupdater.log");
  EXPECT_NE(log.find("added mirror.hdb"), std::string::npos) << log;
  EXPECT_TRUE(testkit::WaitFor([&] { return engine.Output().find("signatures compiled again") != std::string::npos; }, 60s))
      << engine.Output();

  // The next run finds nothing newer; the mirror gone is exit 9.
  ASSERT_EQ(system(("rm -rf '" + mirror + "'").c_str()), 0);
  task.Start(u"Vexlor For Exchange Update Task");
  ASSERT_TRUE(testkit::WaitFor([&] { return finished() && task.GetExitCode(u"Vexlor For Exchange Update Task") == 9; }, 60s))
      << task.GetExitCode(u"Vexlor For Exchange Update Task");
  {
    Client c;
    OpenPage(c, "two", "Version", "Product build");
    ASSERT_TRUE(c.waitFor([&] { return StatusOf(c).find("Connection Error!") != std::string::npos; })) << StatusOf(c);
  }
  EXPECT_NE(testkit::ReadFile(*root / "var/log/vxupdater.log").find("is unreachable"), std::string::npos);

  // The updater's failures on request: the runs start from this process, with its environment.
  ASSERT_TRUE(vxl::MakeDirs(mirror));
  struct Case { const char* fail; std::uint32_t code; const char* status; bool reboot; } cases[] = {
      {"postupdate:7", 7, "Look at vxupdater.log on Exit code = 7", false},
      {"postupdate:reboot", 0, "Success", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fail);
    ::setenv("UPDSVC_FAIL", k.fail, 1);
    task.Start(u"Vexlor For Exchange Update Task");
    ::unsetenv("UPDSVC_FAIL");
    ASSERT_TRUE(testkit::WaitFor([&] { return finished(); }, 60s));
    EXPECT_EQ(task.GetExitCode(u"Vexlor For Exchange Update Task"), k.code);
    Client c;
    OpenPage(c, "two", "Version", "Product build");
    ASSERT_TRUE(c.waitFor([&] { return StatusOf(c).find(k.status) != std::string::npos; })) << StatusOf(c);
    EXPECT_EQ(Shown(c, "text", "Reboot requires for component updating").empty(), !k.reboot);
    if (k.reboot) {
      EXPECT_EQ(c.node(Shown(c, "text", "Start"))->props.value("cls", ""), "link-disabled");
    }
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRebootKey);
  vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, kUpdaterKey);
  vxl::tasks::DeleteTask(kTaskName);
  EXPECT_EQ(engine.Stop(), 0);
}

TEST_F(PagesTest, VersionsOfAWaitingReport) {
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  ASSERT_EQ(rc.SetString(kVersion, "Waiting!"), 0u);
  Client c;
  OpenPage(c, "two", "Version", "Product build");
  ASSERT_TRUE(c.waitFor([&] { return !TextsOf(c, "version-value").empty() && TextsOf(c, "version-value")[0] == "Waiting!"; }))
      << Dump(c);
  EXPECT_EQ(TextsOf(c, "version-value"), std::vector<std::string>(8, "Waiting!"));
  std::string list;
  for (auto& n : c.all("selectionbox")) list = n.id;
  EXPECT_EQ(c.node(list)->props["items"], wttest::Json::array({""}));
}

// ------------------------------------------------------------------ incidents

namespace {

// An incident as the registrator writes it ("<" and "&" of the values escaped).
std::u16string IncidentText(const std::string& name, const std::string& threat, int action) {
  auto esc = [](const std::string& v) {
    std::string o;
    for (char ch : v) o += ch == '<' ? std::string("&lt;") : ch == '&' ? std::string("&amp;") : std::string(1, ch);
    return o;
  };
  const std::string t = "<app>Mail</app><prf>Default</prf><nm>" + esc(name) + "</nm><sc>a@example.org</sc><ds>b@example.org</ds>"
                        "<prt>SMTP</prt><thr>" + esc(threat) + "</thr><act>" + std::to_string(action) + "</act><dt>now</dt>";
  return std::u16string(t.begin(), t.end());
}

std::string CellText(Client& c, const std::string& w) {
  auto n = c.node(w);
  if (!n) return "";
  if (n->kind == "text") return c.textOf(w);
  for (auto& k : n->kids) {
    std::string t = CellText(c, k);
    if (!t.empty()) return t;
  }
  return "";
}

// The table's shown rows, each cell's text (hidden columns give "").
std::vector<std::vector<std::string>> Rows(Client& c) {
  std::vector<std::vector<std::string>> out;
  for (auto& n : c.all("itemview")) {
    if (!c.visible(n.id) || n.props.value("cls", "").find("treeview") != std::string::npos) continue;
    for (auto& row : n.props["rows"]) {
      std::vector<std::string> cells;
      for (auto& id : row["c"]) cells.push_back(id.is_string() ? CellText(c, id.get<std::string>()) : "");
      out.push_back(cells);
    }
  }
  return out;
}

// The window's begin a few days back (the store's wall clock lies hours behind UTC).
void WidenWindow(Client& c) {
  std::vector<std::string> edits;
  for (auto& n : c.all("lineedit"))
    if (c.visible(n.id) && n.props.value("v", "").size() == 10) edits.push_back(n.id);  // dd.MM.yyyy
  std::sort(edits.begin(), edits.end(), [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); });
  ASSERT_EQ(edits.size(), 2u);
  const std::time_t t = std::time(nullptr) - 3 * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%d.%m.%Y", &tm);
  c.type(edits[0], day);
}

// A UTC second later than every record written so far in this process (a record's second
// may be its time rounded up): a window from it holds only what the caller writes from now
// on, whatever ran before.
std::int64_t FreshSecond() {
  const std::int64_t now = std::time(nullptr);
  while (std::time(nullptr) < now + 2) std::this_thread::sleep_for(20ms);
  return now + 2;
}

// A UTC second as the store host's wall clock (five hours behind UTC) writes it, in the
// page's date and time formats.
std::pair<std::string, std::string> StoreWallClock(std::int64_t utc) {
  const std::time_t local = static_cast<std::time_t>(utc - 5 * 3600);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char day[16], time[16];
  std::strftime(day, sizeof day, "%d.%m.%Y", &tm);
  std::strftime(time, sizeof time, "%H:%M:%S", &tm);
  return {day, time};
}

// The window's begin at a UTC second: the begin date and the begin time edit.
void WindowFrom(Client& c, std::int64_t utc) {
  std::vector<std::string> dates, times;
  for (auto& n : c.all("lineedit")) {
    if (!c.visible(n.id)) continue;
    const std::string v = n.props.value("v", "");
    if (v.size() == 10 && v[2] == '.' && v[5] == '.') dates.push_back(n.id);  // dd.MM.yyyy
    if (v.size() == 8 && v[2] == ':' && v[5] == ':') times.push_back(n.id);   // hh:mm:ss
  }
  auto byId = [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); };
  std::sort(dates.begin(), dates.end(), byId);
  std::sort(times.begin(), times.end(), byId);
  ASSERT_EQ(dates.size(), 2u);
  ASSERT_EQ(times.size(), 2u);
  const auto [day, time] = StoreWallClock(utc);
  c.type(dates[0], day);
  c.type(times[0], time);
}

std::string ResourceUrl(Client& c) {
  const std::vector<std::string> scripts = c.scripts();
  for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
    const std::size_t p = it->find("/_wt/res/");
    if (p != std::string::npos) return it->substr(p, it->find('\'', p) - p);
  }
  return "";
}

}  // namespace

// A window field that names no day or no time of day is marked, Refresh reads nothing
// and the page says which text it refused; a good text clears the mark and reads.
TEST_F(PagesTest, WindowFieldsRefuseWhatIsNoDateOrTime) {
  Client c;
  OpenPage(c, "one", "Incidents", "Begin date:");
  std::vector<std::string> dates, times;
  for (auto& n : c.all("lineedit")) {
    if (!c.visible(n.id)) continue;
    const std::string v = n.props.value("v", "");
    if (v.size() == 10 && v[2] == '.' && v[5] == '.') dates.push_back(n.id);
    if (v.size() == 8 && v[2] == ':' && v[5] == ':') times.push_back(n.id);
  }
  auto byId = [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); };
  std::sort(dates.begin(), dates.end(), byId);
  std::sort(times.begin(), times.end(), byId);
  ASSERT_EQ(dates.size(), 2u) << Dump(c);
  ASSERT_EQ(times.size(), 2u) << Dump(c);
  const std::string goodDay = c.node(dates[0])->props.value("v", "");
  auto note = [&](const std::string& part) {
    for (auto& n : c.all("text"))
      if (c.visible(n.id) && c.textOf(n.id).find(part) != std::string::npos) return true;
    return false;
  };
  struct Case {
    const char* what;
    bool date;  // the begin date field, else the begin time field
    const char* text;
    const char* said;  // null: accepted
  } cases[] = {
      {"no such day", true, "32.13.2026", "32.13.2026 is no date"},
      {"a word", true, "yesterday", "yesterday is no date"},
      {"29 February of no leap year", true, "29.02.2027", "29.02.2027 is no date"},
      {"a time past the day", false, "24:00:00", "24:00:00 is no time of day"},
      {"a good day again", true, nullptr, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string field = k.date ? dates[0] : times[0];
    c.type(field, k.text ? k.text : goodDay);
    c.event(field, "change");
    if (!k.date) c.type(dates[0], goodDay);
    if (k.date) c.type(times[0], "23:59:59");
    c.click(Shown(c, "button", "Refresh"));
    if (k.said) {
      ASSERT_TRUE(c.waitFor([&] { return note(k.said); })) << Dump(c);
      EXPECT_TRUE(c.node(field)->props.value("inv", false)) << c.node(field)->props.dump();
      EXPECT_FALSE(Shown(c, "button", "Refresh").empty()) << "a read started";
    } else {
      ASSERT_TRUE(c.waitFor([&] { return !note("is no date") && !note("is no time"); })) << Dump(c);
      EXPECT_FALSE(c.node(field)->props.value("inv", false));
    }
  }
}

// The service's own words of an incident show in the session's language, and a URL
// category as the Office control page names it; other threats as written.
TEST_F(PagesTest, IncidentWordsFollowTheLanguage) {
  store->Join();
  auto& connector = tvk::singleton<CMBConnectorImpl>::instance();
  ASSERT_TRUE(connector.Connect("VexlorIncidentsRegistrator_1.0", nullptr, u""));
  const std::int64_t from = FreshSecond();
  ASSERT_EQ(connector.WriteIncident(IncidentText("a.example/x", "URL filtered : Malware", 5)), 0u);
  ASSERT_EQ(connector.WriteIncident(IncidentText("b.doc", "Filtered Object", 1)), 0u);
  ASSERT_EQ(connector.WriteIncident(IncidentText("c.exe", "EICAR-Test-File", 0)), 0u);
  ASSERT_EQ(connector.WriteIncident(IncidentText("d.example/y", "URL filtered : Something new", 2)), 0u);
  ASSERT_EQ(connector.WriteIncident(IncidentText("e.exe", "Filtered Object : No executables", 1)), 0u);
  ASSERT_TRUE(store->WaitTrace("VexlorIncidentsRegistrator_1.0", "e.exe"));
  connector.Disconnect();
  struct Case {
    const char* language;  // the header's link, "" for the session's first
    std::vector<std::pair<std::string, std::string>> threatAndAction;
  } cases[] = {
      {"", {{"URL filtered : Known infection sources", "Blocked"}, {"Filtered Object", "Deleted"},
            {"EICAR-Test-File", "Moved to quarantine"}, {"URL filtered : Something new", "Skipped"},
            {"Filtered Object : No executables", "Deleted"}}},
      {"fr", {{"URL filtrée : Sources d'infection connues", "Bloqué"}, {"Objet filtré", "Supprimé"},
              {"EICAR-Test-File", "Déplacé en quarantaine"}, {"URL filtered : Something new", "Ignoré"},
              {"Objet filtré : No executables", "Supprimé"}}},
  };
  Client c;
  OpenPage(c, "one", "Incidents", "Begin date:");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.language);
    if (*k.language) {
      c.click(Shown(c, "text", k.language));
      ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 5 && Rows(c)[2][5] == k.threatAndAction[2].second; }, 15s))
          << Dump(c);
    } else {
      WindowFrom(c, from);
      c.click(Shown(c, "button", "Refresh"));
      ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 5; }, 15s)) << Dump(c);
    }
    // The newest first: the table lists them the other way round.
    const auto rows = Rows(c);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(rows[4 - i][4], k.threatAndAction[i].first) << i;
      EXPECT_EQ(rows[4 - i][5], k.threatAndAction[i].second) << i;
    }
  }
}

TEST_F(PagesTest, IncidentsReadFilterExportAndPushes) {
  store->Join();
  auto& connector = tvk::singleton<CMBConnectorImpl>::instance();
  ASSERT_TRUE(connector.Connect("VexlorIncidentsRegistrator_1.0", nullptr, u""));
  // The window from a second of its own: the incidents of tests that ran before lie outside.
  const std::int64_t from = FreshSecond();
  const std::int64_t before = std::time(nullptr);
  ASSERT_EQ(connector.WriteIncident(IncidentText("<b>&x.com", "EICAR-Test-File", 0)), 0u);
  ASSERT_EQ(connector.WriteIncident(IncidentText("report.doc", "Trojan.Generic", 1)), 0u);
  ASSERT_TRUE(store->WaitTrace("VexlorIncidentsRegistrator_1.0", "report.doc"));
  const std::int64_t after = std::time(nullptr);

  Client c;
  OpenPage(c, "one", "Incidents", "Begin date:");
  {
    // The page read its window when it opened: from the end of yesterday to the end of
    // today by the store host's clock (its date, not the console's), the newest first up to
    // the row limit, whatever other tests wrote before. The incidents just written are there
    // without a Refresh, at the top.
    std::vector<std::pair<long, std::string>> dates;
    for (auto& n : c.all("lineedit")) {
      const std::string v = n.props.value("v", "");
      if (c.visible(n.id) && v.size() == 10 && v[2] == '.' && v[5] == '.') dates.emplace_back(IdNumber(n.id), v);
    }
    std::sort(dates.begin(), dates.end());
    ASSERT_EQ(dates.size(), 2u) << Dump(c);
    EXPECT_EQ(dates[1].second, StoreWallClock(after).first) << Dump(c);
    EXPECT_EQ(dates[0].second, StoreWallClock(after - 86400).first) << Dump(c);
    auto top = [&] {
      const auto rows = Rows(c);
      return rows.size() >= 2 && rows[0][1] == "report.doc" && rows[1][1] == "<b>&x.com";
    };
    EXPECT_TRUE(c.waitFor(top, 15s)) << Dump(c);
  }
  const std::string refresh = Shown(c, "button", "Refresh");
  ASSERT_FALSE(refresh.empty()) << Dump(c);
  WindowFrom(c, from);
  c.click(refresh);
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 2 && !Shown(c, "button", "Refresh").empty(); }, 15s)) << Dump(c);
  auto rows = Rows(c);
  EXPECT_EQ(rows[1][1], "<b>&x.com");
  EXPECT_EQ(rows[1][4], "EICAR-Test-File");
  EXPECT_EQ(rows[1][5], "Moved to quarantine");
  EXPECT_EQ(rows[1][6], "SMTP");
  EXPECT_EQ(rows[1][7], "Default");
  EXPECT_EQ(rows[0][1], "report.doc");
  EXPECT_EQ(rows[0][5], "Deleted");
  // The record's UTC time less the store host's five hours.
  std::set<std::string> shifted;
  for (std::int64_t t = before; t <= after; ++t) {
    const std::time_t local = static_cast<std::time_t>(t - 18000);
    std::tm tm{};
    gmtime_r(&local, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &tm);
    shifted.insert(text);
  }
  EXPECT_TRUE(shifted.count(rows[1][0])) << rows[1][0] << " not in " << *shifted.begin();

  // A pushed incident joins the open page, at the top.
  ASSERT_EQ(connector.WriteIncident(IncidentText("pushed.exe", "Worm.X", 5)), 0u);
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 3; }, 15s)) << Dump(c);
  EXPECT_EQ(Rows(c)[0][1], "pushed.exe");
  EXPECT_EQ(Rows(c)[0][5], "Blocked");

  // An incident at level -2 from another application never joins the page; the next one
  // of the registrator does.
  connector.Disconnect();
  ASSERT_TRUE(connector.Connect("VexlorScanSrv_1.0", nullptr, u""));
  ASSERT_EQ(connector.WriteIncident(IncidentText("other.exe", "Worm.Y", 0)), 0u);
  ASSERT_TRUE(store->WaitTrace("VexlorScanSrv_1.0", "other.exe"));
  connector.Disconnect();
  ASSERT_TRUE(connector.Connect("VexlorIncidentsRegistrator_1.0", nullptr, u""));
  ASSERT_EQ(connector.WriteIncident(IncidentText("after.exe", "Worm.Z", 5)), 0u);
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 4; }, 15s)) << Dump(c);
  EXPECT_EQ(Rows(c)[0][1], "after.exe");

  // The filter: a name mask, case ignored; pushes stop while it is on.
  std::string combo, mask;
  for (auto& n : c.all("combobox"))
    if (c.visible(n.id)) combo = n.id;
  for (auto& n : c.all("lineedit"))
    if (c.visible(n.id) && n.props.value("v", "").empty()) mask = n.id;
  ASSERT_FALSE(combo.empty());
  ASSERT_FALSE(mask.empty());
  c.select(combo, 1);
  c.type(mask, "*REPORT*");
  c.click(Shown(c, "button", "Apply"));
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 1 && !Shown(c, "button", "Cancel").empty(); })) << Dump(c);
  EXPECT_EQ(Rows(c)[0][1], "report.doc");
  EXPECT_TRUE(c.node(mask)->props.value("dis", false));
  // An incident the mask would pass does not join while the filter is on.
  ASSERT_EQ(connector.WriteIncident(IncidentText("report-pushed.doc", "Worm.F", 5)), 0u);
  ASSERT_TRUE(store->WaitTrace("VexlorIncidentsRegistrator_1.0", "report-pushed.doc"));
  EXPECT_FALSE(c.waitFor([&] { return Rows(c).size() != 1; }, 3s)) << Dump(c);

  // The export of the shown rows, as TSV.
  c.click(Shown(c, "button", "Export"));
  std::string dialog;
  ASSERT_TRUE(c.waitFor([&] { dialog = Shown(c, "dialog", "Export"); return !dialog.empty(); })) << Dump(c);
  std::string kind;
  for (auto& n : c.all("combobox"))
    if (c.visible(n.id) && n.id != combo) kind = n.id;
  ASSERT_FALSE(kind.empty());
  c.select(kind, 1);
  const std::size_t scripts = c.scripts().size();
  c.click(Shown(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return c.scripts().size() > scripts && !ResourceUrl(c).empty(); })) << Dump(c);
  auto got = wttest::httpsGet(port, ResourceUrl(c), c.cookie());
  EXPECT_EQ(got.status, 200) << got.error;
  EXPECT_EQ(got.headers["content-type"].rfind("text/plain", 0), 0u) << got.headers["content-type"];
  EXPECT_NE(got.headers["content-disposition"].find("export.tsv"), std::string::npos);
  EXPECT_EQ(got.body.rfind("#\tDate and time\tName\t", 0), 0u) << got.body;
  EXPECT_NE(got.body.find("\r\n1\t"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("\treport.doc\t"), std::string::npos) << got.body;
  EXPECT_EQ(got.body.find("pushed.exe"), std::string::npos) << got.body;

  // Another page and back: the host's model keeps the filter and the window chosen, and the
  // page reads that window again, with what came meanwhile (the incident written while the
  // filter was on, and one written while another page was shown).
  auto treeItem = [&](const std::string& text) {
    for (auto& n : c.all("text"))
      if (c.textOf(n.id) == text && c.visible(n.id) && n.props.value("cls", "").empty()) return n.id;
    return std::string();
  };
  c.click(treeItem("Statistics"));
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Infected objects").empty(); })) << Dump(c);
  ASSERT_EQ(connector.WriteIncident(IncidentText("report-away.doc", "Worm.A", 5)), 0u);
  ASSERT_TRUE(store->WaitTrace("VexlorIncidentsRegistrator_1.0", "report-away.doc"));
  c.click(treeItem("Incidents"));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& r : Rows(c)) out.push_back(r[1]);
    return out;
  };
  const std::vector<std::string> filtered = {"report-away.doc", "report-pushed.doc", "report.doc"};
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Cancel").empty() && !Shown(c, "button", "Refresh").empty() &&
                                     names() == filtered; })) << Dump(c);
  mask.clear();
  for (auto& n : c.all("lineedit"))
    if (c.visible(n.id) && n.props.value("v", "") == "*REPORT*") mask = n.id;
  ASSERT_FALSE(mask.empty()) << Dump(c);
  EXPECT_TRUE(c.node(mask)->props.value("dis", false));
  {
    const auto [day, time] = StoreWallClock(from);
    std::set<std::string> fields;
    for (auto& n : c.all("lineedit"))
      if (c.visible(n.id)) fields.insert(n.props.value("v", ""));
    EXPECT_TRUE(fields.count(day) && fields.count(time)) << Dump(c);
  }

  // Cancel: every row of the window again, the newest first, the mask kept.
  c.click(Shown(c, "button", "Cancel"));
  const std::vector<std::string> all = {"report-away.doc", "report-pushed.doc", "after.exe", "pushed.exe", "report.doc",
                                        "<b>&x.com"};
  ASSERT_TRUE(c.waitFor([&] { return names() == all; })) << Dump(c);
  EXPECT_EQ(c.node(mask)->props.value("v", ""), "*REPORT*");
  connector.Disconnect();
}

// ------------------------------------------------------------------ quarantine

namespace {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string ItemView(Client& c) {
  for (auto& n : c.all("itemview"))
    if (c.visible(n.id) && n.props.value("cls", "").find("treeview") == std::string::npos) return n.id;
  return "";
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

void RightClick(Client& c, int row) {
  c.event(ItemView(c), "iup", {{"r", row}, {"c", 1}, {"x", 40}, {"y", 40}, {"b", 2}, {"m", 0}});
}

}  // namespace

TEST_F(PagesTest, QuarantineListsRestoresOnceAndDeletes) {
  qrtest::EngineRun engine(*root);
  ASSERT_TRUE(engine.Start()) << engine.Output();
  QVN::CQuarantiner q;
  q.SetApplication(VexlorScan_app_console);
  // As the scanning side does: the threat as the description, then source, destination and
  // protocol; the client puts the stored name first.
  auto quarantine = [&](const std::string& name, const std::string& threat, const std::vector<std::string>& parts) {
    std::string additional;
    for (const auto& p : parts) QVN::CQuarantiner::PrepareAdditionalData(additional, p);
    q.QuarantineBuffer(name, kEicar, sizeof kEicar - 1, threat, additional);
  };
  quarantine("dir\\sub/x.com", "EICAR-Test-File", {"a@example.org", "b@example.org", "SMTP"});
  quarantine("short.txt", "Worm.X", {"c@example.org"});

  {
    // Read-only: the list, but no menu.
    Client c;
    OpenPage(c, "one", "Quarantine", "Begin date:");
    WidenWindow(c);
    c.click(Shown(c, "button", "Refresh"));
    ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 2 && !Shown(c, "button", "Refresh").empty(); }, 15s)) << Dump(c);
    RightClick(c, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(c.all("menuitem").empty() || !c.visible(c.all("menuitem")[0].id));
  }

  Client c;
  OpenPage(c, "two", "Quarantine", "Begin date:");
  WidenWindow(c);
  c.click(Shown(c, "button", "Refresh"));
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 2 && !Shown(c, "button", "Refresh").empty(); }, 15s)) << Dump(c);
  auto rows = Rows(c);
  int eicarRow = rows[0][1] == "x.com" ? 0 : 1;
  EXPECT_EQ(rows[eicarRow][4], "EICAR-Test-File");
  EXPECT_EQ(rows[eicarRow][2], "a@example.org");
  EXPECT_EQ(rows[eicarRow][6], "SMTP");
  EXPECT_EQ(rows[eicarRow][5], std::to_string(sizeof kEicar - 1));
  EXPECT_EQ(rows[1 - eicarRow][3], "Unresolved");
  EXPECT_EQ(rows[1 - eicarRow][6], "Unresolved");

  // Restore: the copy once, under the name's last part; then it is gone.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    rows = Rows(c);
    eicarRow = rows[0][1] == "x.com" ? 0 : 1;
    c.event(ItemView(c), "iclick", {{"r", eicarRow}, {"c", 1}, {"x", 1}, {"y", 1}, {"b", 0}, {"m", 0}});
    RightClick(c, eicarRow);
    std::string restore;
    ASSERT_TRUE(c.waitFor([&] { restore = Shown(c, "menuitem", "Restore"); return !restore.empty(); })) << Dump(c);
    const std::size_t scripts = c.scripts().size();
    c.event(restore, "select");
    // The question first: what Restore does, and that the object is infected.
    std::string asked;
    ASSERT_TRUE(c.waitFor([&] {
      for (auto& n : c.all("text"))
        if (c.visible(n.id) && c.textOf(n.id).rfind("Restore x.com?", 0) == 0) asked = c.textOf(n.id);
      return !asked.empty();
    })) << Dump(c);
    EXPECT_NE(asked.find("infected (EICAR-Test-File)"), std::string::npos) << asked;
    EXPECT_NE(asked.find("as the file x.com"), std::string::npos) << asked;
    if (round == 0) {
      // Cancelled: nothing is sent.
      c.click(Shown(c, "button", "Cancel"));
      ASSERT_TRUE(c.waitFor([&] { return Shown(c, "button", "Cancel").empty(); })) << Dump(c);
      EXPECT_EQ(c.scripts().size(), scripts);
      RightClick(c, eicarRow);
      ASSERT_TRUE(c.waitFor([&] { restore = Shown(c, "menuitem", "Restore"); return !restore.empty(); })) << Dump(c);
      c.event(restore, "select");
      ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Ok").empty(); })) << Dump(c);
    }
    c.click(Shown(c, "button", "Ok"));
    ASSERT_TRUE(c.waitFor([&] { return c.scripts().size() > scripts && !ResourceUrl(c).empty(); })) << Dump(c);
    const std::string url = ResourceUrl(c);
    auto got = wttest::httpsGet(port, url, c.cookie());
    EXPECT_EQ(got.status, 200) << got.error;
    EXPECT_EQ(got.body, std::string(kEicar));
    EXPECT_EQ(got.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(got.headers["x-content-type-options"], "nosniff");
    EXPECT_NE(got.headers["content-disposition"].find("attachment"), std::string::npos);
    EXPECT_NE(got.headers["content-disposition"].find("x.com"), std::string::npos) << got.headers["content-disposition"];
    EXPECT_EQ(got.headers["content-disposition"].find("dir"), std::string::npos) << got.headers["content-disposition"];
    EXPECT_EQ(wttest::httpsGet(port, url, c.cookie()).status, 404);  // sent once
    EXPECT_NE(wttest::httpsGet(port, url).status, 200);                // another browser
    EXPECT_TRUE(FilesIn(dir + "/restore").empty());
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Refresh").empty(); }, 15s));
  }

  // Two selected: only Delete; declined, then confirmed.
  c.event(ItemView(c), "iclick", {{"r", 0}, {"c", 1}, {"x", 1}, {"y", 1}, {"b", 0}, {"m", 0}});
  c.event(ItemView(c), "iclick", {{"r", 1}, {"c", 1}, {"x", 1}, {"y", 1}, {"b", 0}, {"m", 2}});
  for (bool confirm : {false, true}) {
    RightClick(c, 1);
    std::string del;
    ASSERT_TRUE(c.waitFor([&] { del = Shown(c, "menuitem", "Delete"); return !del.empty(); })) << Dump(c);
    EXPECT_TRUE(Shown(c, "menuitem", "Restore").empty());
    c.event(del, "select");
    // The question names both objects.
    ASSERT_TRUE(c.waitFor([&] {
      for (auto& n : c.all("text"))
        if (c.visible(n.id) && c.textOf(n.id).rfind("Delete 2 object(s) from the quarantine for good: ", 0) == 0)
          return c.textOf(n.id).find("x.com") != std::string::npos &&
                 c.textOf(n.id).find("short.txt") != std::string::npos;
      return false;
    })) << Dump(c);
    std::string answer;
    ASSERT_TRUE(c.waitFor([&] { answer = Shown(c, "button", confirm ? "Ok" : "Cancel"); return !answer.empty(); })) << Dump(c);
    c.click(answer);
    if (!confirm) {
      std::this_thread::sleep_for(500ms);
      QVN::QuarantinedList list;
      q.GetQuarantinedList(list);
      EXPECT_EQ(list.size(), 2u);
    }
  }
  ASSERT_TRUE(testkit::WaitFor([&] {
    QVN::QuarantinedList list;
    q.GetQuarantinedList(list);
    return list.empty();
  }, 15s));
  // The wait looks at each message: the table may be empty already.
  EXPECT_TRUE(Rows(c).empty() || c.waitFor([&] { return Rows(c).empty(); }, 15s)) << Dump(c);
}

// "RowMaxNumber" 50 lets the floor of 100 through: the 100 newest of 150 incidents, the
// newest first (in a window of the test's own, so that incidents of tests that ran before
// do not count); one pushed at the limit takes the place of the oldest.
TEST_F(PagesTest, IncidentsReadShowsTheNewestUpToTheRowLimit) {
  store->Join();
  auto& connector = tvk::singleton<CMBConnectorImpl>::instance();
  ASSERT_TRUE(connector.Connect("VexlorIncidentsRegistrator_1.0", nullptr, u""));
  const std::int64_t from = FreshSecond();
  char name[32];
  for (int i = 0; i < 150; ++i) {
    std::snprintf(name, sizeof name, "inc-%03d", i);
    ASSERT_EQ(connector.WriteIncident(IncidentText(name, "T", 2)), 0u);
  }
  ASSERT_TRUE(store->WaitTrace("VexlorIncidentsRegistrator_1.0", "inc-149"));
  Client c;
  OpenPage(c, "two", "Incidents", "Begin date:");
  WindowFrom(c, from);
  c.click(Shown(c, "button", "Refresh"));
  // The names from the newest down to the oldest one.
  auto names = [&](int newest, int oldest) {
    std::vector<std::string> out;
    for (int i = newest; i >= oldest; --i) {
      std::snprintf(name, sizeof name, "inc-%03d", i);
      out.push_back(name);
    }
    return out;
  };
  // The view shows the rows at its place (the first of them): those of the table's top.
  std::string view;
  auto shows = [&](int newest, int oldest) {
    view = ItemView(c);
    if (view.empty() || c.node(view)->props.value("rc", 0) != 100) return false;
    const auto rows = Rows(c);
    const auto want = names(newest, oldest);
    if (rows.size() < 10 || rows.size() > want.size()) return false;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i][1] != want[i]) return false;
    return true;
  };
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Refresh").empty() && shows(149, 50); }, 20s)) << Dump(c);
  ASSERT_EQ(connector.WriteIncident(IncidentText("inc-150", "T", 2)), 0u);
  ASSERT_TRUE(c.waitFor([&] { return shows(150, 51); }, 15s)) << Dump(c);
  connector.Disconnect();

  // The export holds every row: the 100 newest, in the table's order.
  c.click(Shown(c, "button", "Export"));
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "dialog", "Export").empty(); })) << Dump(c);
  std::string kind;
  for (auto& n : c.all("combobox"))
    if (c.visible(n.id) && c.node(n.id)->props["items"].size() == 2) kind = n.id;
  ASSERT_FALSE(kind.empty()) << Dump(c);
  c.select(kind, 1);
  const std::size_t scripts = c.scripts().size();
  c.click(Shown(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return c.scripts().size() > scripts && !ResourceUrl(c).empty(); })) << Dump(c);
  auto got = wttest::httpsGet(port, ResourceUrl(c), c.cookie());
  ASSERT_EQ(got.status, 200) << got.error;
  std::vector<std::string> exported;
  for (std::size_t p = got.body.find("\r\n"); p != std::string::npos && p + 2 < got.body.size(); p = got.body.find("\r\n", p + 2)) {
    const std::size_t b = got.body.find('\t', got.body.find('\t', p + 2) + 1) + 1;
    exported.push_back(got.body.substr(b, got.body.find('\t', b) - b));
  }
  EXPECT_EQ(exported, names(150, 51)) << got.body;
}

// The quarantine read keeps the first objects by id up to the row limit: the fixture's
// "RowMaxNumber" 50 lets the floor of 100 through, 100 of 150 objects; the table in time
// order, the newest first, and the oldest first after a click on the date's header.
TEST_F(PagesTest, QuarantineReadKeepsTheFirstIdsUpToTheRowLimit) {
  // The engine's folder left as the other tests expect it: empty.
  struct Emptied {
    ~Emptied() { EXPECT_EQ(system(("rm -rf '" + root->path() + "/var/lib/vexlor-engine/quarantine'").c_str()), 0); }
  } emptied;
  {
    qrtest::EngineRun engine(*root);
    ASSERT_TRUE(engine.Start()) << engine.Output();
    QVN::CQuarantiner q;
    q.SetApplication(VexlorScan_app_console);
    char name[32];
    for (int i = 0; i < 150; ++i) {
      std::snprintf(name, sizeof name, "q-%04d.bin", i);
      q.QuarantineBuffer(std::string(name), "abc", 3, std::string("T"), "");
      if (i == 74) {  // the second half a second later
        const std::time_t now = std::time(nullptr);
        while (std::time(nullptr) == now) std::this_thread::sleep_for(20ms);
      }
    }
    QVN::QuarantinedList list;
    q.GetQuarantinedList(list);
    ASSERT_EQ(list.size(), 150u);
    std::set<std::string> first;
    for (auto& [id, item] : list)
      if (first.size() < 100 && !item.Parts.empty()) first.insert(item.Parts.front());
    ASSERT_EQ(first.size(), 100u);

    Client c;
    OpenPage(c, "two", "Quarantine", "Begin date:");
    WidenWindow(c);
    c.click(Shown(c, "button", "Refresh"));
    std::string view;
    ASSERT_TRUE(c.waitFor([&] {
      view = ItemView(c);
      return !view.empty() && c.node(view)->props.value("rc", 0) == 100 && !Shown(c, "button", "Refresh").empty();
    }, 30s)) << Dump(c);
    auto timeKeys = [&] {
      std::vector<std::string> keys;
      for (auto& row : Rows(c))  // dd.mm.yyyy hh:mm:ss
        keys.push_back(row[0].size() == 19 ? row[0].substr(6, 4) + row[0].substr(3, 2) + row[0].substr(0, 2) + row[0].substr(11) : "");
      return keys;
    };
    // The page shows the newest object first, each time with its seconds.
    {
      auto keys = timeKeys();
      EXPECT_TRUE(!keys.empty() && keys.front() > keys.back() && std::is_sorted(keys.rbegin(), keys.rend()) &&
                  std::find(keys.begin(), keys.end(), std::string()) == keys.end())
          << Dump(c);
    }
    // The date column's header sorts by the stored time, oldest first.
    c.event(view, "hclick", {{"c", 0}, {"b", 0}});
    ASSERT_TRUE(c.waitFor([&] {
      auto keys = timeKeys();
      return !keys.empty() && keys.front() < keys.back() && std::is_sorted(keys.begin(), keys.end());
    }, 15s)) << Dump(c);
    auto rows = Rows(c);
    std::set<std::string> shown;
    for (auto& row : rows) {
      shown.insert(row[1]);
      EXPECT_EQ(first.count(row[1]), 1u) << row[1] << " is not among the first 100 ids";
      EXPECT_EQ(row[2], "Unresolved");
    }
    if (rows.size() == 100) { EXPECT_EQ(shown, first); }
  }
}

// An object quarantined without a name nor details: the client's substitute name, and
// "Unresolved" in every detail cell.
TEST_F(PagesTest, QuarantineObjectWithoutDetailsShowsUnresolved) {
  struct Emptied {
    ~Emptied() { EXPECT_EQ(system(("rm -rf '" + root->path() + "/var/lib/vexlor-engine/quarantine'").c_str()), 0); }
  } emptied;
  qrtest::EngineRun engine(*root);
  ASSERT_TRUE(engine.Start()) << engine.Output();
  QVN::CQuarantiner q;
  q.SetApplication(VexlorScan_app_console);
  q.QuarantineBuffer(std::string(), "abc", 3, std::string(), "");
  QVN::QuarantinedList list;
  q.GetQuarantinedList(list);
  ASSERT_EQ(list.size(), 1u);

  Client c;
  OpenPage(c, "two", "Quarantine", "Begin date:");
  WidenWindow(c);
  c.click(Shown(c, "button", "Refresh"));
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 1 && !Shown(c, "button", "Refresh").empty(); }, 15s)) << Dump(c);
  auto row = Rows(c)[0];
  EXPECT_EQ(row[1], "No Filename");
  for (int col : {2, 3, 4, 6}) EXPECT_EQ(row[col], "Unresolved") << col;
  EXPECT_EQ(row[5], "3");
}

// With the engine down a read gives an empty table and the page stays usable: once the
// engine is up, the next Refresh lists its object.
TEST_F(PagesTest, QuarantineWithTheEngineDownReadsEmptyAndRecovers) {
  struct Emptied {
    ~Emptied() { EXPECT_EQ(system(("rm -rf '" + root->path() + "/var/lib/vexlor-engine/quarantine'").c_str()), 0); }
  } emptied;
  Client c;
  OpenPage(c, "two", "Quarantine", "Begin date:");
  WidenWindow(c);
  const std::string refresh = Shown(c, "button", "Refresh");
  ASSERT_FALSE(refresh.empty()) << Dump(c);
  c.click(refresh);
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Refresh").empty(); }, 30s)) << Dump(c);
  EXPECT_TRUE(Rows(c).empty()) << Dump(c);

  qrtest::EngineRun engine(*root);
  ASSERT_TRUE(engine.Start()) << engine.Output();
  QVN::CQuarantiner q;
  q.SetApplication(VexlorScan_app_console);
  q.QuarantineBuffer(std::string("back.bin"), "abc", 3, std::string("T"), "");
  // Refreshed until a read lists it, a click every few seconds and a wait for that read's end;
  // the engine's first answers come late on a loaded machine.
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        const std::string again = Shown(c, "button", "Refresh");
        if (!again.empty()) c.click(again);
        return c.waitFor([&] { return Rows(c).size() == 1 && !Shown(c, "button", "Refresh").empty(); }, 3s);
      },
      60s))
      << Dump(c) << console->Output();
  EXPECT_EQ(Rows(c)[0][1], "back.bin");
}

// ------------------------------------------------------------------ in chromium

// The statistics, version and incidents pages in chromium (Playwright), when node and
// chromium are on this machine: the script asks for the counters' change through a file of
// its work folder, and this test answers once the store holds the new value.
TEST_F(PagesTest, Chromium) {
  if (system("command -v node >/dev/null && (command -v chromium || command -v chromium-browser) >/dev/null") != 0)
    GTEST_SKIP() << "no node or chromium";
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  const auto paths = SeedCounts(rc, 700);
  ASSERT_EQ(rc.SetString(kVersion, "Build: 6.0.2.4;\nRecords: 12;\nbase-a.avc\n"), 0u);
  store->Join();
  auto& connector = tvk::singleton<CMBConnectorImpl>::instance();
  ASSERT_TRUE(connector.Connect("VexlorIncidentsRegistrator_1.0", nullptr, u""));
  // The script's window begins at a second of this test's own: the incidents of tests that
  // ran before (up to the page's row limit of them) lie outside it.
  const auto [beginDay, beginTime] = StoreWallClock(FreshSecond());
  ASSERT_EQ(connector.WriteIncident(IncidentText("browser-case.doc", "Trojan.Generic", 1)), 0u);
  ASSERT_TRUE(store->WaitTrace("VexlorIncidentsRegistrator_1.0", "browser-case.doc"));

  const std::string work = root->path() + "/browser";
  ASSERT_EQ(::mkdir(work.c_str(), 0755) == 0 || errno == EEXIST, true);
  // The update task the script starts: it ends once the script has seen it running.
  ::unlink((work + "/task-go").c_str());
  vxl::MakeDirs(*root / "opt");
  ::chmod((*root / "opt").c_str(), 0755);
  const std::string prog = *root / "opt/browser-task.sh";
  ASSERT_TRUE(testkit::WriteFile(prog, "#!/bin/sh\nwhile [ ! -e '" + work + "/task-go' ]; do sleep 0.05; done\nexit 0\n"));
  ::chmod(prog.c_str(), 0755);
  std::string error;
  ASSERT_TRUE(vxl::tasks::WriteHourlyTask(kTaskName, 40, {prog}, &error)) << error;
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRebootKey);
  std::atomic<bool> done{false};
  std::atomic<bool> restarted{false};
  std::string valueShown;  // the first counter as the store held it when the script was through the page
  std::thread answer([&] {
    testkit::StoreConsole w;
    if (!w.Connect(*store)) return;
    while (!done && ::access((work + "/stat-open").c_str(), F_OK) != 0) std::this_thread::sleep_for(50ms);
    if (done) return;
    SetStat(w, paths[0], 777);
    testkit::WriteFile(work + "/stat-set.tmp", "777");
    ::rename((work + "/stat-set.tmp").c_str(), (work + "/stat-set").c_str());
    // The store stops and starts again while the page is shown.
    while (!done && ::access((work + "/store-stop").c_str(), F_OK) != 0) std::this_thread::sleep_for(50ms);
    if (done) return;
    valueShown = w.Value(paths[0]);
    store->Stop();
    restarted = store->Start();
    testkit::WriteFile(work + "/store-back", "");
  });
  const std::string cmd = "node '" + std::string(VXL_MONITORING_SOURCE_DIR) + "/tests/monitoring_browser.mjs' " +
                          std::to_string(port) + " '" + dir + "/.server.pem.crt' '" + work +
                          "' two pw-two browser-case.doc " + beginDay + " " + beginTime + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  done = true;
  answer.join();
  connector.Disconnect();
  vxl::tasks::DeleteTask(kTaskName);  // the next test finds no update task, as without this one
  EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  EXPECT_EQ(valueShown, "777");
  // The store is back for the cases after this one.
  EXPECT_TRUE(restarted) << store->Output();
  std::cout << out;
}
