// The run command (scripts/run.sh) on this build's distribution: it installs it into an
// empty root through the installer, brings up every service through svcmanager, a killed one
// (a COM server, the web console, spamd) comes back, its readiness check leaves nothing in the
// quarantine or the statistics, and Ctrl-C leaves nothing running, even with callers that keep starting the COM
// servers while it stops.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "ssm_system.h"
#include "store_fixture.h"
#include "testkit/fixed_ports.h"
#include "win/runtime_root.h"

using namespace ssmtest;
using namespace std::chrono_literals;

namespace {

using testkit::FixedPortsLock;

// Everything below the runtime root runs as root: the run command refuses, before it writes
// anything, a root folder that another account made or can write (or one below such a
// folder), and a password file there that is not root's own with mode 0600, as the probe
// planted them in a root below /tmp. A root-owned sticky folder on the way is no reason.
TEST(RunCommand, RefusesARuntimeRootAnotherAccountCouldHavePrepared) {
  int uid = -1, gid = -1;
  if (::geteuid() != 0 || !testkit::AccountIds("nobody", &uid, &gid))
    GTEST_SKIP() << "needs root and the account nobody";
  testkit::TempRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  // A distribution that is never run when the root is refused (nothing is built either).
  vxl::MakeDirs(root / "fake/bin");
  vxl::MakeDirs(root / "fake/dist");
  ASSERT_TRUE(testkit::WriteFile(root / "fake/dist/gwsetup", ""));
  for (const auto& [dir, mode] : {std::pair<std::string, mode_t>{root / "open", 0777}, {root / "sticky", 01777}}) {
    vxl::MakeDirs(dir);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  }
  enum Plant { None, NobodysFolder, NobodysPassword, WidePassword, DanglingLink };
  const struct {
    std::string run_root;
    Plant plant;
    const char* shown;  // null: not refused
  } cases[] = {
      {root / "open/run", None, "other accounts can write"},
      {root / "open", None, "other accounts can write"},
      {root / "sticky/theirs", NobodysFolder, "belongs to another account (uid "},
      {root / "sticky/a", NobodysPassword, "the password file "},
      {root / "sticky/b", WidePassword, "the password file "},
      {root / "sticky/c", DanglingLink, "the password file "},
      {root / "sticky/run", None, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_root);
    const std::string password = c.run_root + "/var/lib/Vexlor/kvd-root-password";
    if (c.plant != None) vxl::MakeDirs(c.run_root + "/var/lib/Vexlor");
    switch (c.plant) {
      case NobodysFolder: ASSERT_EQ(::chown(c.run_root.c_str(), uid, gid), 0); break;
      case NobodysPassword:
      case WidePassword:
        ASSERT_TRUE(testkit::WriteFile(password, "planted\n"));
        ASSERT_EQ(::chmod(password.c_str(), c.plant == WidePassword ? 0644 : 0600), 0);
        if (c.plant == NobodysPassword) {
          ASSERT_EQ(::chown(password.c_str(), uid, gid), 0);
        }
        break;
      case DanglingLink: ASSERT_EQ(::symlink((root / "nowhere").c_str(), password.c_str()), 0); break;
      case None: break;
    }
    testkit::Process::Options o;
    o.args = {std::string(VXL_SOURCE_DIR) + "/scripts/run.sh", c.run_root};
    o.env = {{"VXL_RUN_BIN", root / "fake/bin"}, {"VXL_ROOT", c.run_root}};
    testkit::Process run("/bin/bash", o);
    EXPECT_EQ(run.Wait(std::chrono::seconds(120)), 1) << run.Output();
    if (c.shown) {
      EXPECT_NE(run.Output().find(c.shown), std::string::npos) << run.Output();
      EXPECT_NE(run.Output().find("is refused"), std::string::npos) << run.Output();
      EXPECT_EQ(run.Output().find("runtime root:   "), std::string::npos) << run.Output();
      struct stat st {};
      EXPECT_NE(::stat((c.run_root + "/var/lib/vxlrun").c_str(), &st), 0) << "nothing is written";
    } else {
      // past the checks: the (empty) distribution fails to install
      EXPECT_EQ(run.Output().find("is refused"), std::string::npos) << run.Output();
      EXPECT_NE(run.Output().find("runtime root:   "), std::string::npos) << run.Output();
    }
    ::chown(c.run_root.c_str(), 0, 0);  // so that the root can go
  }
}

const std::u16string kConsoleService = u"Vexlor KVD Web Console";

// The processes whose program lies below the folder.
std::vector<int> ProcessesBelow(const std::string& folder) {
  std::vector<int> found;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      char exe[PATH_MAX];
      const ssize_t n = ::readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
      if (n > 0 && std::string(exe, static_cast<std::size_t>(n)).rfind(folder + "/", 0) == 0) found.push_back(pid);
    }
    ::closedir(d);
  }
  return found;
}

// The processes whose parent is pid, and a process's real uid (-1 when it is gone).
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> found;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const int p = std::atoi(e->d_name);
      if (p <= 0) continue;
      const std::string stat = testkit::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
      const auto close = stat.rfind(')');
      int state_parent = 0;
      char state = 0;
      if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &state_parent) == 2 &&
          state_parent == pid)
        found.push_back(p);
    }
    ::closedir(d);
  }
  return found;
}
int UidOf(int pid) {
  const std::string status = testkit::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nUid:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 5);
}

// The run command on its own root below the test's, with free ports of its own and this
// build's programs; the firewall stand-in gets no rules (the installer keeps the file), so that
// no fixed port is taken.
testkit::Process::Options RunCommandOptions(const testkit::TempRoot& root, const std::string& run_root) {
  vxl::MakeDirs(run_root + "/opt/fwhost");
  testkit::WriteFile(run_root + "/opt/fwhost/fwhost.conf", "# no rules in this test\n");
  testkit::Process::Options o;
  o.args = {std::string(VXL_SOURCE_DIR) + "/scripts/run.sh", run_root};
  o.env = {{"VXL_RUN_BIN", testkit::BuildBinDir()},
           {"KVD_LOCAL_ADDRESS", "127.0.0.1:" + std::to_string(testkit::FreePort())},
           {"KVD_REMOTE_ADDRESS", "127.0.0.1:" + std::to_string(testkit::FreePort())},
           {"VXL_SPAMD_ADDRESS", "127.0.0.1:" + std::to_string(testkit::FreePort())},
           {"VXL_SETUP_TIME_SCALE", "0.05"},
           {"XDG_DESKTOP_DIR", root / "Desktop"},
           {"VXL_ROOT", run_root}};
  return o;
}

// Waits until the run command says it runs, or has ended (false after ten minutes).
bool Running(testkit::Process& run) {
  return testkit::WaitFor([&] { return run.Output().find("running; Ctrl-C") != std::string::npos || !run.Running(); },
                          600s, 200ms);
}

// The pid of the service of the run command's root (VXL_ROOT) while its status says it runs, 0
// otherwise.
int RunningPid(const std::u16string& name) {
  QVN::CServiceManager scm(1);
  SERVICE_STATUS st{};
  if (!scm.OpenManager() || !scm.OpenService(name) || !QueryServiceStatus(scm.service(), &st) ||
      st.dwCurrentState != SERVICE_RUNNING)
    return 0;
  return std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(name)).c_str());
}

int FilesIn(const std::string& folder) {
  int n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The values of the scanning service's counters in the store, one for each rule of their
// rules set (what the Statistics page shows for each period and type: "_Count", "_SumForMin",
// "_AvgPerMinForHour", ...), each "NAME=VALUE" of those whose rule `rule` takes and that do not
// read 0; "store" and the result when a list cannot be read.
std::vector<std::string> CountedSomething(testkit::StoreConsole& console,
                                          const std::function<bool(const std::string& rule)>& taken) {
  const std::string app = "/VexlorScanSrv_1.0/Application Statistics/";
  const std::string vars = app + "Variables/";
  QVN::MS::StringList* list = nullptr;
  std::uint32_t r = console.sync()->GetGroupsList((app + "Rules/CountRulesSet/").c_str(), &list);
  if (r != 0 || !list) return {"store " + std::to_string(r)};
  std::vector<std::string> rules;
  for (std::uint32_t i = 0; i < list->GetCount(); ++i)
    if (list->GetItem(i) && taken(list->GetItem(i))) rules.push_back(std::string("_") + list->GetItem(i));
  list->Release();
  r = console.sync()->GetVariablesList(vars.c_str(), &list);
  if (r != 0 || !list) return {"store " + std::to_string(r)};
  std::vector<std::string> found;
  for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
    const std::string name = list->GetItem(i) ? list->GetItem(i) : "";
    for (const std::string& rule : rules)
      if (name.size() > rule.size() && name.compare(name.size() - rule.size(), rule.size(), rule) == 0) {
        const std::string value = console.Value(vars + name);
        if (value != "0") found.push_back(name + "=" + value);
      }
  }
  list->Release();
  if (rules.empty()) found.push_back("no rules");
  return found;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + " ";
  return out;
}

TEST(RunCommand, BringsUpTheServicesRestartsAKilledOneAndStopsEverything) {
  FixedPortsLock ports;
  testkit::TempRoot root;
  const std::string run_root = root / "run";
  const testkit::Process::Options o = RunCommandOptions(root, run_root);
  testkit::Process run("/bin/bash", o);
  ASSERT_TRUE(Running(run)) << run.Output();
  ASSERT_TRUE(run.Running()) << run.Output();
  // The services run in the run command's root.
  ::setenv("VXL_ROOT", run_root.c_str(), 1);
  const auto pid = RunningPid;
  for (const auto& s : {kStoreService, kManagerService, kQueueService, kHostService, kScanService})
    EXPECT_TRUE(testkit::WaitFor([&] { return pid(s) > 0; }, 60s, 200ms)) << vxl::reg::ToUtf8(s) << run.Output();
  // the readiness check sent nothing infected: the quarantine is empty
  EXPECT_EQ(FilesIn(run_root + "/var/lib/vexlor-engine/quarantine"), 0);
  // The check's page was scanned and counted (its road scans), and the run command put those
  // counters back through the store: every counter reads zero for the total, the hour and the
  // day once the resets are done, and stays so (the service reports its totals every second,
  // and an unreported count it kept would come back with the next report).
  EXPECT_NE(run.Output().find("every road scans: "), std::string::npos) << run.Output();
  std::string password = testkit::ReadFile(run_root + "/var/lib/Vexlor/kvd-root-password");
  password = password.substr(0, password.find_first_of("\r\n"));
  testkit::StoreConsole console;
  ASSERT_EQ(console.Connect(o.env.at("KVD_REMOTE_ADDRESS"), "root", password), 0u);
  const std::string vars = "/VexlorScanSrv_1.0/Application Statistics/Variables/";
  for (const char* c : {"ScannedObjects", "ClearObjects", "SkippedObjects"})
    for (const char* period : {"_Count", "_SumForHour", "_SumForDay"})
      EXPECT_FALSE(
          console.WaitTraces("KVD_1.0", "has reset statistics for \"" + vars + c + period + "\"", 1, 60s).empty())
          << c << period << "\n" << testkit::ReadFile(run_root + "/var/log/run.log");
  // every value but the per-minute ones ("...ForMin"), which come later
  auto longer = [](const std::string& rule) { return rule.find("ForMin") == std::string::npos; };
  std::vector<std::string> counted;
  EXPECT_TRUE(testkit::WaitFor([&] { return (counted = CountedSomething(console, longer)).empty(); }, 30s))
      << Joined(counted);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (counted.empty() && std::chrono::steady_clock::now() < until) {
    counted = CountedSomething(console, longer);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(counted.empty()) << "counted again after the reset: " << Joined(counted);
  // every service it runs comes back after a kill -9: a COM server, the web console, spamd
  for (const auto& s : {kQueueService, kConsoleService}) {
    const int before = pid(s);
    ASSERT_GT(before, 0) << vxl::reg::ToUtf8(s);
    ::kill(before, SIGKILL);
    EXPECT_TRUE(testkit::WaitFor([&] { return pid(s) > 0 && pid(s) != before; }, 90s, 200ms)) << vxl::reg::ToUtf8(s);
  }
  const std::string spamd_pid = run_root + "/var/run/spamd.pid";
  auto spamd = [&] {
    const int p = std::atoi(testkit::ReadFile(spamd_pid).c_str());
    return p > 0 && ::kill(p, 0) == 0 ? p : 0;
  };
  if (testkit::WaitFor([&] { return spamd() > 0; }, 30s, 200ms)) {
    // spamd's children run as its own account, which nobody (the account of every probe)
    // cannot signal, with its bayes files in that account's folder
    int account = -1, group = -1, nobody = -1, nogroup = -1;
    ASSERT_TRUE(testkit::AccountIds("vexlor-spamd", &account, &group)) << run.Output();
    std::vector<int> children;
    EXPECT_TRUE(testkit::WaitFor([&] { return !(children = ChildrenOf(spamd())).empty(); }, 30s, 200ms));
    for (int child : children) {
      EXPECT_EQ(UidOf(child), account) << child;
      if (testkit::AccountIds("nobody", &nobody, &nogroup)) {
        EXPECT_NE(std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups kill -TERM " +
                               std::to_string(child) + " 2>/dev/null")
                                  .c_str()),
                  0)
            << child;
      }
    }
    struct stat home {};
    ASSERT_EQ(::stat((run_root + "/var/lib/spamd").c_str(), &home), 0);
    EXPECT_EQ(static_cast<int>(home.st_uid), account);
    EXPECT_EQ(home.st_mode & 07777, 0700u);
    const int before = spamd();
    ::kill(before, SIGKILL);
    EXPECT_TRUE(testkit::WaitFor([&] { return spamd() > 0 && spamd() != before; }, 60s, 200ms)) << "spamd";
  }

  // The per-minute values are put back as soon as they come: then every period of every
  // counter reads zero.
  EXPECT_FALSE(console.WaitTraces("KVD_1.0", "has reset statistics for \"" + vars + "SkippedObjects_SumForMin\"", 1,
                                  150s)
                   .empty())
      << testkit::ReadFile(run_root + "/var/log/run.log");
  auto all = [](const std::string&) { return true; };
  EXPECT_TRUE(testkit::WaitFor([&] { return (counted = CountedSomething(console, all)).empty(); }, 30s))
      << Joined(counted);
  console.Disconnect();

  // Callers that keep starting the COM servers while the system stops, as a firewall host's
  // calls would activate them: every start after the stop began is refused, and nothing of the
  // system is left once it printed "stopped".
  // They call until the store, which stops last, is gone.
  std::atomic<bool> calling{true};
  std::atomic<int> refused{0};
  std::thread caller([&] {
    while (calling && pid(kStoreService) > 0) {
      for (const auto& s : {kHostService, kScanService, kQueueService}) {
        QVN::CServiceManager scm(1);
        if (scm.OpenManager() && scm.OpenService(s) && !StartServiceW(scm.service(), 0, nullptr) &&
            GetLastError() == ERROR_SERVICE_DISABLED)
          ++refused;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(180s), 0) << run.Output();
  calling = false;
  caller.join();
  EXPECT_GT(refused.load(), 0) << "starts are refused while the system stops";
  const std::vector<int> left = ProcessesBelow(run_root);
  EXPECT_NE(run.Output().find("stopped"), std::string::npos) << run.Output();
  EXPECT_TRUE(left.empty()) << "processes of the system after \"stopped\": " << left.size() << "\n" << run.Output();
  // a while later nothing has been started again either
  std::this_thread::sleep_for(3s);
  for (int p : ProcessesBelow(run_root)) {
    ADD_FAILURE() << "started after the stop: " << testkit::ReadFile("/proc/" + std::to_string(p) + "/cmdline");
    ::kill(p, SIGKILL);
  }
  for (const auto& s : {kStoreService, kManagerService, kQueueService, kHostService, kScanService, kConsoleService})
    EXPECT_EQ(pid(s), 0);
  // the services' start types are back: a start works again
  {
    QVN::CServiceManager scm(1);
    ASSERT_TRUE(scm.OpenManager() && scm.OpenService(kQueueService));
    EXPECT_TRUE(StartServiceW(scm.service(), 0, nullptr)) << GetLastError();
  }
  vxl::svc::StopService(kQueueService, 30000);
  ::setenv("VXL_ROOT", root.path().c_str(), 1);
}

// The console's answer to an HTTPS request on its port, its certificate checked against
// the one the run command made ("" when none came).
std::string ConsoleAnswer(const std::string& certificate) {
  testkit::Process::Options o;
  o.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "--cacert", certificate,
            "https://127.0.0.1:2080/admin"};
  testkit::Process curl("/usr/bin/curl", o);
  curl.Wait(30s);
  return curl.Output();
}

// A hung scanning service (SIGSTOP, never continued) is noticed by the store's keep-alive
// check within its period (the setting "KeepAliveTimeout", here its least, a minute, on a
// store that ticks four times a second: 15 s; the answer limit half of it) and restarted by
// the start/stop manager, and a web client that asked meanwhile gets its answer then (the
// page, or the "could not check" page), not only when the service would go on.
TEST(RunCommand, HungScanningServiceIsRestartedWithinItsKeepAlivePeriod) {
  FixedPortsLock ports;
  testkit::TempRoot root;
  const std::string run_root = root / "run";
  const int proxy = testkit::FreePort();
  constexpr int kTickMs = 250;
  testkit::Process::Options o = RunCommandOptions(root, run_root);
  const std::string remote = o.env["KVD_REMOTE_ADDRESS"];
  o.env["VXL_WEB_PROXY"] = "127.0.0.1:" + std::to_string(proxy);
  o.env["KVD_TIMER_TICK_MS"] = std::to_string(kTickMs);
  testkit::Process run("/bin/bash", o);
  ASSERT_TRUE(Running(run)) << run.Output();
  ASSERT_TRUE(run.Running()) << run.Output();
  ::setenv("VXL_ROOT", run_root.c_str(), 1);
  const auto pid = RunningPid;
  // A web server for the client.
  const std::string www = root / "www";
  vxl::MakeDirs(www);
  testkit::WriteFile(www + "/clean.txt", "a clean page\n");
  testkit::WriteFile(www + "/eicar.txt", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n");
  const int origin = testkit::FreePort();
  testkit::Process server("/usr/bin/python3", {{"-m", "http.server", "--bind", "127.0.0.1", std::to_string(origin),
                                                "--directory", www},
                                               {},
                                               "",
                                               root / "http.log"});
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(origin); }, 30s));
  int requests = 0;
  auto get = [&](int maxSeconds, const std::string& file = "clean.txt") {
    testkit::Process curl("/usr/bin/curl", {{"-s", "--max-time", std::to_string(maxSeconds), "-x",
                                             "http://127.0.0.1:" + std::to_string(proxy),
                                             "http://127.0.0.1:" + std::to_string(origin) + "/" + file + "?" +
                                                 std::to_string(++requests)},
                                            {},
                                            "",
                                            ""});
    curl.Wait(std::chrono::seconds(maxSeconds + 30));
    return curl.Output();
  };
  // The shortest period through the setting; the service takes it when it post-initializes
  // (its first scan, once it has the engine's version information; until then it keeps the
  // first period, WaitSETimeout x NumberOfSEProbes), so a new one is started (a kill -9: the
  // manager starts it again) and waited for until it scans: the EICAR file is blocked.
  const std::string inst = run_root + "/opt/fwhost/Vexlor KVD for QRS";
  std::string password = testkit::ReadFile(run_root + "/var/lib/Vexlor/kvd-root-password");
  password = password.substr(0, password.find_first_of("\r\n"));
  testkit::Process set(inst + "/settingstool",
                       {{"-s", "kvd", "uint", "default", "/VexlorScanSrv_1.0/Application Settings/KeepAliveTimeout", "1"},
                        {{"SETTINGSTOOL_PASSWORD", password}, {"KVD_REMOTE_ADDRESS", remote}},
                        inst,
                        ""});
  ASSERT_EQ(set.Wait(60s), 0) << testkit::ReadFile(inst + "/vxl_settings_install.log");
  const int first = pid(kScanService);
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(testkit::WaitFor([&] { return pid(kScanService) > 0 && pid(kScanService) != first; }, 90s, 200ms));
  ASSERT_TRUE(testkit::WaitFor([&] { return get(20, "eicar.txt").find("Vexlor detected a threat") != std::string::npos; },
                               180s, 1s));
  // The service answers its checks for a while (the period is set); then it hangs.
  const int hung = pid(kScanService);
  ASSERT_GT(hung, 0);
  const std::chrono::milliseconds period(60 * kTickMs);
  std::this_thread::sleep_for(period);
  ASSERT_EQ(pid(kScanService), hung) << "restarted while it answered";
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  std::string answer;
  std::chrono::steady_clock::duration answered{};
  std::thread client([&] {
    answer = get(170);
    answered = std::chrono::steady_clock::now() - stopped;
  });
  // Noticed within the period and its answer limit (half of it); a few seconds for the
  // manager's kill and start.
  const auto bound = period + period / 2 + 20s;
  const bool restarted =
      testkit::WaitFor([&] { return ::kill(hung, 0) != 0 && pid(kScanService) > 0 && pid(kScanService) != hung; },
                       bound + 60s, 200ms);
  const auto took = std::chrono::steady_clock::now() - stopped;
  client.join();
  if (::kill(hung, 0) == 0) ::kill(hung, SIGKILL);
  ::testing::Test::RecordProperty("restarted_after_ms",
                                  static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ::testing::Test::RecordProperty("answered_after_ms",
                                  static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()));
  EXPECT_TRUE(restarted);
  EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_LT(answered, bound) << std::chrono::duration_cast<std::chrono::seconds>(answered).count() << " s";
  EXPECT_TRUE(answer == "a clean page\n" || answer.find("Vexlor could not check") != std::string::npos) << answer;
  server.Stop(5s);
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(180s), 0) << run.Output();
  EXPECT_TRUE(ProcessesBelow(run_root).empty());
  ::setenv("VXL_ROOT", root.path().c_str(), 1);
}

// The pid of the service's process while it runs, else 0 (by its pid file and status).
int ServicePid(const std::u16string& name) { return RunningPid(name); }

// The run command stands for the host's service control, one at a time on a root. Two
// started at once: one runs, the other refuses at once and changes nothing. With web clients
// fetching a clean and an infected file all the while, the firewall host and the start/stop
// manager killed (-9) are started again by the run command, which says when each is down and
// back; with the manager back the store and the console come back after their own kills. No
// infected byte reaches a client and a clean file is whole or not there at all. A stop cut
// short (kill -9 of the run command) leaves the start types for the next run, which starts.
TEST(RunCommand, OneRunCommandARootBringsBackTheFirewallHostAndTheManager) {
  FixedPortsLock ports;
  testkit::TempRoot root;
  const std::string run_root = root / "run";
  const int proxy = testkit::FreePort();
  testkit::Process::Options o = RunCommandOptions(root, run_root);
  o.env["VXL_WEB_PROXY"] = "127.0.0.1:" + std::to_string(proxy);
  testkit::Process::Options o2 = o;
  o2.output = root / "second.out";
  testkit::Process first("/bin/bash", o);
  testkit::Process second("/bin/bash", o2);
  const char kRefused[] = "another run command runs on the runtime root";
  // the one that lost the lock ends at once, saying why
  ASSERT_TRUE(testkit::WaitFor([&] { return !first.Running() || !second.Running(); }, 120s, 100ms))
      << first.Output() << second.Output();
  testkit::Process& run = first.Running() ? first : second;
  testkit::Process& refused = first.Running() ? second : first;
  EXPECT_EQ(refused.Wait(5s), 1) << refused.Output();
  EXPECT_NE(refused.Output().find(kRefused), std::string::npos) << refused.Output();
  ASSERT_TRUE(Running(run)) << run.Output();
  ASSERT_TRUE(run.Running()) << run.Output();
  EXPECT_EQ(run.Output().find(kRefused), std::string::npos);
  ::setenv("VXL_ROOT", run_root.c_str(), 1);
  const auto pid = ServicePid;

  const std::string www = root / "www";
  vxl::MakeDirs(www);
  const std::string clean = "a clean page of the load\n";
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n";
  testkit::WriteFile(www + "/clean.txt", clean);
  testkit::WriteFile(www + "/eicar.txt", eicar);
  const int origin = testkit::FreePort();
  testkit::Process server("/usr/bin/python3", {{"-m", "http.server", "--bind", "127.0.0.1", std::to_string(origin),
                                                "--directory", www},
                                               {},
                                               "",
                                               root / "http.log"});
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(origin); }, 30s));
  std::atomic<int> requests{0};
  // what the client kept, and curl's exit code (0: the whole answer came)
  auto fetch = [&](const std::string& file, int* rc) {
    testkit::Process curl("/usr/bin/curl", {{"-s", "--max-time", "30", "-x", "http://127.0.0.1:" + std::to_string(proxy),
                                             "http://127.0.0.1:" + std::to_string(origin) + "/" + file + "?" +
                                                 std::to_string(++requests)},
                                            {},
                                            "",
                                            ""});
    *rc = curl.Wait(60s);
    return curl.Output();
  };
  auto get = [&](const std::string& file) {
    int rc = 0;
    return fetch(file, &rc);
  };
  // Four clients a file, all the while: each answer's fate.
  std::atomic<bool> loading{true};
  std::atomic<int> whole{0}, blocked{0}, refusedOrUnchecked{0}, wrong{0};
  std::mutex wrongLock;
  std::string firstWrong;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      const bool infected = i % 4 == 0;
      while (loading) {
        int rc = 0;
        const std::string got = fetch(infected ? "eicar.txt" : "clean.txt", &rc);
        if (!infected && got == clean && rc == 0) ++whole;
        else if (infected && got.find("Vexlor detected a threat") != std::string::npos) ++blocked;
        else if (got.empty() || got.find("Vexlor could not check") != std::string::npos) ++refusedOrUnchecked;
        // a transfer the firewall host's end cut: the client knows, and kept no byte of another file
        else if (!infected && rc != 0 && clean.compare(0, got.size(), got) == 0) ++refusedOrUnchecked;
        else {
          ++wrong;
          std::lock_guard<std::mutex> g(wrongLock);
          if (firstWrong.empty()) firstWrong = got.substr(0, 300);
        }
        if (got.find("EICAR-STANDARD") != std::string::npos) ++wrong;
      }
    });
  auto said = [&](const std::string& text, std::size_t from) {
    return testkit::WaitFor([&] { return run.Output().find(text, from) != std::string::npos; }, 120s, 200ms);
  };
  for (const std::u16string& part : {std::u16string(u"fwsrv"), kManagerService}) {
    const std::string name = vxl::reg::ToUtf8(part);
    SCOPED_TRACE(name);
    const int before = pid(part);
    ASSERT_GT(before, 0);
    const std::size_t mark = run.Output().size();
    ASSERT_EQ(::kill(before, SIGKILL), 0);
    EXPECT_TRUE(said("\"" + name + "\" is down", mark)) << run.Output().substr(mark);
    EXPECT_TRUE(said("\"" + name + "\" is back", mark)) << run.Output().substr(mark);
    EXPECT_TRUE(testkit::WaitFor([&] { return pid(part) > 0 && pid(part) != before; }, 60s, 200ms));
    EXPECT_TRUE(said("every part is back: running", mark)) << run.Output().substr(mark);
  }
  // the clean file comes through the restarted firewall host again
  const int wholeBefore = whole;
  EXPECT_TRUE(testkit::WaitFor([&] { return whole > wholeBefore; }, 90s, 200ms));
  // with the manager back, the store and the console come back after their kill
  for (const std::u16string& part : {kStoreService, kConsoleService}) {
    SCOPED_TRACE(vxl::reg::ToUtf8(part));
    const int before = pid(part);
    ASSERT_GT(before, 0);
    ASSERT_EQ(::kill(before, SIGKILL), 0);
    EXPECT_TRUE(testkit::WaitFor([&] { return pid(part) > 0 && pid(part) != before; }, 90s, 200ms));
  }
  const int wholeNow = whole;
  EXPECT_TRUE(testkit::WaitFor([&] { return whole > wholeNow; }, 90s, 200ms));
  loading = false;
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0) << firstWrong;
  EXPECT_GT(blocked.load(), 0);
  ::testing::Test::RecordProperty("whole", whole.load());
  ::testing::Test::RecordProperty("refused_or_unchecked", refusedOrUnchecked.load());

  // A stop cut short once the start types are set aside: the next run puts them back and runs.
  const std::string start_types = run_root + "/var/lib/vxlrun/start-types";
  run.Signal(SIGINT);
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::ReadFile(start_types).find("fwsrv") != std::string::npos; }, 60s,
                               50ms));
  run.Signal(SIGKILL);
  run.Wait(10s);
  // the lock goes with the run command and the program it was running then
  const std::string lock = run_root + "/var/lib/vxlrun/run.lock";
  auto lockFree = [&] {
    return testkit::WaitFor(
        [&] {
          const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
          const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
          if (fd >= 0) ::close(fd);
          return free;
        },
        60s, 200ms);
  };
  EXPECT_TRUE(lockFree());
  testkit::Process::Options o3 = o;
  o3.output = root / "third.out";
  testkit::Process third("/bin/bash", o3);
  ASSERT_TRUE(Running(third)) << third.Output();
  EXPECT_TRUE(third.Running()) << third.Output();
  EXPECT_TRUE(testkit::WaitFor([&] { return get("clean.txt") == clean; }, 60s, 500ms));
  // A running one killed outright leaves what it ran itself (spamd's keeper, the task timer):
  // the next run command ends them, and runs with its own alone.
  const std::vector<int> orphans = ChildrenOf(third.pid());
  EXPECT_GE(orphans.size(), 2u);
  third.Signal(SIGKILL);
  third.Wait(10s);
  EXPECT_TRUE(lockFree());
  testkit::Process::Options o4 = o;
  o4.output = root / "fourth.out";
  testkit::Process fourth("/bin/bash", o4);
  ASSERT_TRUE(Running(fourth)) << fourth.Output();
  EXPECT_TRUE(fourth.Running()) << fourth.Output();
  for (const int p : orphans) EXPECT_NE(::kill(p, 0), 0) << "left running: " << p;
  EXPECT_TRUE(testkit::WaitFor([&] { return get("clean.txt") == clean; }, 60s, 500ms));
  server.Stop(5s);
  fourth.Signal(SIGINT);
  EXPECT_EQ(fourth.Wait(180s), 0) << fourth.Output();
  EXPECT_TRUE(ProcessesBelow(run_root).empty());
  // the start types are the services' own again: a start works
  {
    QVN::CServiceManager scm(1);
    ASSERT_TRUE(scm.OpenManager() && scm.OpenService(kQueueService));
    EXPECT_TRUE(StartServiceW(scm.service(), 0, nullptr)) << GetLastError();
  }
  vxl::svc::StopService(kQueueService, 30000);
  ::setenv("VXL_ROOT", root.path().c_str(), 1);
}

// A reinstallation over settings kept from an installation whose web console had no "SSM"
// group: the installation gives it one, a killed console comes back, the console serves the
// same certificate as before (the removal deletes the install folder's copy), and the
// firewall stand-in an earlier build left is replaced by this build's.
TEST(RunCommand, ReinstallOverKeptSettingsSupervisesTheConsole) {
  FixedPortsLock ports;
  testkit::TempRoot root;
  const std::string run_root = root / "run";
  const testkit::Process::Options o = RunCommandOptions(root, run_root);
  const auto running = Running;
  const std::string inst = run_root + "/opt/fwhost/Vexlor KVD for QRS";
  std::string certificate;
  {
    testkit::Process first("/bin/bash", o);
    ASSERT_TRUE(running(first)) << first.Output();
    certificate = testkit::ReadFile(inst + "/server.crt");
    ASSERT_NE(certificate.find("BEGIN CERTIFICATE"), std::string::npos);
    first.Signal(SIGINT);
    ASSERT_EQ(first.Wait(180s), 0) << first.Output();
  }
  // The kept settings as an earlier installation left them: no "SSM" group for the console.
  const std::string db = run_root + "/opt/fwhost/Vexlor KVD for QRS/kvddb";
  {
    kvdtest::Store kept(db);
    ASSERT_EQ(kept.Start(), 0u);
    ASSERT_EQ(kept.Remove("/Vexlor KVD Web Console_1.0/SSM/"), 0u);
    ASSERT_EQ(kept.Stop(), 0u);
  }
  // A rebuilt distribution for the run command: it removes the installed one keeping the
  // settings and installs again over them. The firewall stand-in the first installation put
  // in place is one of an earlier build (bytes after its ELF data: it still runs).
  const std::string fw = run_root + "/opt/fwhost";
  for (const char* name : {"fwhost", "libvxlcom.so"})
    ASSERT_TRUE(testkit::WriteFile(fw + "/" + name, testkit::ReadFile(fw + "/" + name) + "\nan earlier build\n"));
  testkit::WriteFile(run_root + "/var/lib/vxlrun/installed.sha256", "an earlier distribution\n");
  testkit::Process second("/bin/bash", o);
  ASSERT_TRUE(running(second)) << second.Output();
  ASSERT_TRUE(second.Running()) << second.Output();
  EXPECT_NE(second.Output().find("keeping its settings"), std::string::npos) << second.Output();
  // The stand-in is this build's, so the filters load into the COM layer they were built with.
  for (const char* name : {"fwhost", "libvxlcom.so", "libfwxadmin.so"})
    EXPECT_TRUE(testkit::ReadFile(fw + "/" + name) == testkit::ReadFile(testkit::BuildBinDir() + "/" + name)) << name;
  EXPECT_EQ(testkit::ReadFile(run_root + "/var/log/services/fwsrv.log").find("not loaded"), std::string::npos)
      << testkit::ReadFile(run_root + "/var/log/services/fwsrv.log");
  ::setenv("VXL_ROOT", run_root.c_str(), 1);
  const auto pid = RunningPid;
  EXPECT_TRUE(testkit::WaitFor([&] { return pid(kConsoleService) > 0; }, 60s, 200ms));
  // The certificate and its key are back in the new install folder, the key readable by root
  // alone, and the console answers with that certificate.
  EXPECT_EQ(testkit::ReadFile(inst + "/server.crt"), certificate);
  struct stat key {};
  ASSERT_EQ(::stat((inst + "/server.pem").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  struct stat aside {};
  EXPECT_NE(::stat((run_root + "/var/lib/vxlrun/console-certificate").c_str(), &aside), 0) << "nothing is left aside";
  EXPECT_TRUE(testkit::WaitFor([&] { return ConsoleAnswer(inst + "/server.crt") == "200"; }, 60s, 500ms))
      << ConsoleAnswer(inst + "/server.crt");
  const int before = pid(kConsoleService);
  ASSERT_GT(before, 0);
  ::kill(before, SIGKILL);
  EXPECT_TRUE(testkit::WaitFor([&] { return pid(kConsoleService) > 0 && pid(kConsoleService) != before; }, 90s, 200ms));
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait(180s), 0) << second.Output();
  EXPECT_TRUE(ProcessesBelow(run_root).empty());
  ::setenv("VXL_ROOT", root.path().c_str(), 1);
}

}  // namespace
