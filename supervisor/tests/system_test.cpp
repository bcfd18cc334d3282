// The start/stop manager in the running system: the store as the service
// "Vexlor KVD", svcmanager, the requests queue and the components host as
// services, and a small bus program for the program and script start types.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "ssm_system.h"

using namespace ssmtest;
using namespace std::chrono_literals;

namespace {

const std::string kDebugLevel = "<vxl:vxl_app_settings kvd_name=\"Vexlor SSM_1.0\"><vxl:kvd_group kvd_name=\"Settings\">" +
                                XmlVariable("LogLevel", "uint32", "3") + "</vxl:kvd_group></vxl:vxl_app_settings>\n";

std::string SSMPath(const std::string& app) { return "\"/" + app + "/SSM/\""; }

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sys_.Install());
    ASSERT_TRUE(sys_.StartStore());
    ASSERT_TRUE(sys_.ImportDefaults());
  }
  // Writes the groups over the defaults (the components host and the scanning service
  // left alone unless named, and the manager's debug level), then starts svcmanager.
  void StartWith(std::vector<SSMGroup> groups) {
    for (const std::string& app : {kHostApp, kScanApp}) {
      bool named = false;
      for (auto& g : groups) named |= g.app == app;
      if (named) continue;
      SSMGroup off;
      off.app = app;
      off.enabled = false;
      off.run = false;
      groups.push_back(off);
    }
    ASSERT_TRUE(sys_.Import(SettingsXml(groups, kDebugLevel)));
    ASSERT_TRUE(sys_.StartManager());
  }
  SSMGroup Queue(int keep_alive = 1) {
    SSMGroup g;
    g.app = kQueueApp;
    g.keep_alive = keep_alive;
    g.service_name = "Vexlor for QRS Requests Queue";
    return g;
  }
  bool Active(const std::string& app) { return sys_.Status(app, "Active") == "true"; }
  bool WaitActive(const std::string& app, bool active = true, std::chrono::milliseconds limit = 60s) {
    return testkit::WaitFor([&] { return Active(app) == active; }, limit, 100ms);
  }

  System sys_;
};

TEST_F(Supervision, RunStartsTheServiceAndEnabledTakesAndReleasesControl) {
  StartWith({Queue()});
  ASSERT_TRUE(WaitActive(kQueueApp)) << sys_.AllTraces();
  // The instance that joined the store is the service layer's process.
  const pid_t pid = sys_.Pid(kQueueService);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(sys_.Status(kQueueApp, "PID"), std::to_string(pid));
  EXPECT_TRUE(sys_.WaitTrace("Application::OnActivateApplication(): " + SSMPath(kQueueApp) +
                             " TRUE == Active variable; Remove WaitForStartEvent."));

  // Released: it keeps running, and a kill is no longer answered.
  ASSERT_EQ(sys_.Set("bool", "/" + kQueueApp + "/SSM/Enabled", "false"), 0);
  EXPECT_TRUE(sys_.WaitTrace("StartStopManager::OnRemoveApplicationMessage(): Application \"" + kQueueApp +
                             "\" successfully removed from SSM control."));
  EXPECT_EQ(sys_.Pid(kQueueService), pid);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(WaitActive(kQueueApp, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(40 * kTickMs));
  EXPECT_FALSE(sys_.Running(kQueueService));

  // Taken back: Run true and Active false start it.
  ASSERT_EQ(sys_.Set("bool", "/" + kQueueApp + "/SSM/Enabled", "true"), 0);
  ASSERT_TRUE(WaitActive(kQueueApp)) << sys_.AllTraces();
  EXPECT_NE(sys_.Pid(kQueueService), pid);
}

// The installation's defaults alone: the manager starts the scanning service with the
// components host and the requests queue, and starts it again when it is killed.
TEST_F(Supervision, DefaultSettingsStartAndRestartTheScanningService) {
  EXPECT_EQ(sys_.Get("/" + kScanApp + "/SSM/Run"), "true");
  EXPECT_EQ(sys_.Get("/" + kScanApp + "/SSM/Enabled"), "true");
  EXPECT_EQ(sys_.Get("/" + kScanApp + "/SSM/ServiceName"), "Vexlor for QRS Scanning Service");
  ASSERT_TRUE(sys_.Import(SettingsXml({}, kDebugLevel)));
  ASSERT_TRUE(sys_.StartManager());
  for (const std::string& app : {kHostApp, kQueueApp, kScanApp}) EXPECT_TRUE(WaitActive(app)) << app << sys_.AllTraces();
  const pid_t pid = sys_.Pid(kScanService);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(sys_.Status(kScanApp, "PID"), std::to_string(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(sys_.WaitTrace("Application::OnDeactivateApplication(): " + SSMPath(kScanApp) +
                             " has finished unexpetedly!"));
  EXPECT_TRUE(testkit::WaitFor([&] { return Active(kScanApp) && sys_.Pid(kScanService) > 0 &&
                                            sys_.Pid(kScanService) != pid; }, 60s, 100ms))
      << sys_.AllTraces();
}

TEST_F(Supervision, AGroupThatCannotBeReadDoesNotEndTheDiscovery) {
  // The first application in install order has an "SSM" group without "Enabled".
  const std::string broken = "AdminWebConsole_1.0";
  ASSERT_TRUE(sys_.Import(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<vxl:vxl_settings_root xmlns:vxl=\"urn:vxl\">\n"
      "<vxl:vxl_app_settings kvd_name=\"" + broken + "\"><vxl:kvd_group kvd_name=\"SSM\">\n" +
      XmlVariable("Run", "boolean", "false") + "</vxl:kvd_group></vxl:vxl_app_settings>\n</vxl:vxl_settings_root>\n"));
  {
    testkit::StoreConsole console;
    ASSERT_TRUE(console.Connect(sys_.store()));
    console.RemoveVariable("/" + broken + "/SSM/Enabled");  // should the defaults have one
    ASSERT_EQ(console.Value("/" + broken + "/SSM/Enabled"), "-");
  }
  // The requests queue comes later in install order: it is still taken under control.
  StartWith({Queue()});
  EXPECT_TRUE(WaitActive(kQueueApp)) << sys_.AllTraces();
  EXPECT_TRUE(sys_.WaitTrace("Application::OnActivateApplication(): " + SSMPath(kQueueApp) +
                             " TRUE == Active variable; Remove WaitForStartEvent."))
      << sys_.AllTraces();
}

TEST_F(Supervision, ApplicationRegisteredLaterComesUnderControl) {
  StartWith({});
  ASSERT_TRUE(WaitActive(kQueueApp));
  // Its settings come after the manager's start, then it registers with the store.
  SSMGroup app;
  app.app = kTestApp;
  app.service_name = "SSM Test App";
  app.run = false;
  ASSERT_TRUE(sys_.Import(SettingsXml({app})));
  ASSERT_TRUE(sys_.StartService(kTestService));
  ASSERT_TRUE(WaitActive(kTestApp));
  EXPECT_TRUE(sys_.WaitTrace("Application::OnActivateApplication(): " + SSMPath(kTestApp) + " is proceeding.."))
      << sys_.AllTraces();
  // Under control: its Run settings are followed. (Depending on whether its
  // settings or its registration reached the manager first, it may already have
  // been stopped for its Run false; Run true then starts it again.)
  ASSERT_EQ(sys_.Set("bool", "/" + kTestApp + "/SSM/Run", "true"), 0);
  EXPECT_TRUE(sys_.WaitTrace("Application::OnRunApplication(): " + SSMPath(kTestApp) + " is proceeding.."))
      << sys_.AllTraces();
  EXPECT_TRUE(WaitActive(kTestApp)) << sys_.AllTraces();
  ASSERT_EQ(sys_.Set("bool", "/" + kTestApp + "/SSM/Run", "false"), 0);
  EXPECT_TRUE(sys_.WaitTrace("Application::OnStopApplication(): " + SSMPath(kTestApp) + " is proceeding.."))
      << sys_.AllTraces();
  EXPECT_TRUE(testkit::WaitFor([&] { return !sys_.Running(kTestService) && !Active(kTestApp); }, 60s, 100ms))
      << sys_.AllTraces();
}

TEST_F(Supervision, KilledQueueIsRestartedByItsKeepAlive) {
  StartWith({Queue(1)});
  ASSERT_TRUE(WaitActive(kQueueApp));
  const pid_t pid = sys_.Pid(kQueueService);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(sys_.WaitTrace("Application::OnDeactivateApplication(): " + SSMPath(kQueueApp) +
                             " has finished unexpetedly!"));
  EXPECT_TRUE(sys_.WaitTrace("Application::CheckKeepAlive(): KeepAlive in action."));
  EXPECT_TRUE(testkit::WaitFor([&] { return Active(kQueueApp) && sys_.Pid(kQueueService) != pid &&
                                            sys_.Pid(kQueueService) > 0; }, 60s, 100ms))
      << sys_.AllTraces();
  EXPECT_EQ(sys_.Status(kQueueApp, "PID"), std::to_string(sys_.Pid(kQueueService)));
  // A crash after the restart is handled like the first one.
  const pid_t second = sys_.Pid(kQueueService);
  ::kill(second, SIGKILL);
  EXPECT_TRUE(sys_.WaitTrace("Application::CheckKeepAlive(): KeepAlive in action.", 2));
  EXPECT_TRUE(testkit::WaitFor([&] { return Active(kQueueApp) && sys_.Pid(kQueueService) != second &&
                                            sys_.Pid(kQueueService) > 0; }, 60s, 100ms))
      << sys_.AllTraces();

  // KeepAlive 0: it stays down.
  ASSERT_EQ(sys_.Set("int", "/" + kQueueApp + "/SSM/KeepAlive", "0"), 0);
  ::kill(sys_.Pid(kQueueService), SIGKILL);
  EXPECT_TRUE(sys_.WaitTrace("Application::CheckKeepAlive(): KeepAlive disabled. Skipped."));
  std::this_thread::sleep_for(std::chrono::milliseconds(40 * kTickMs));
  EXPECT_FALSE(sys_.Running(kQueueService));
  EXPECT_FALSE(Active(kQueueApp));
}

// A queue that stops answering: the store marks it "LogicCrash" once the answer to its
// keep-alive check is late, and the hung process is killed at once (it would serve no stop
// request) and started again.
TEST_F(Supervision, HungQueueIsKilledAndStartedAgain) {
  StartWith({Queue(1)});
  ASSERT_TRUE(WaitActive(kQueueApp));
  const pid_t pid = sys_.Pid(kQueueService);
  ::kill(pid, SIGSTOP);
  EXPECT_TRUE(sys_.WaitTrace("Application::OnLogicalCrash(): Logical crash detected.", 1, 60s)) << sys_.AllTraces();
  EXPECT_TRUE(sys_.WaitTrace("Application::ForceKill(): Aplication \"/" + kQueueApp + "/SSM/ process was terminated!",
                             1, 60s))
      << sys_.AllTraces();
  EXPECT_EQ(sys_.AllTraces().find("couldn't stop and not responding!"), std::string::npos)
      << "no stop is waited for first";
  EXPECT_TRUE(testkit::WaitFor([&] { return ::kill(pid, 0) != 0; }, 30s));
  EXPECT_TRUE(testkit::WaitFor([&] { return Active(kQueueApp) && sys_.Pid(kQueueService) > 0 &&
                                            sys_.Pid(kQueueService) != pid; }, 60s, 100ms))
      << sys_.AllTraces();
  EXPECT_TRUE(sys_.WaitTrace("Application::OnActivateApplication(): " + SSMPath(kQueueApp) +
                             " is restarted successfully."));
}

TEST_F(Supervision, BadKeepAliveIsRefusedInsideSSMOnly) {
  StartWith({Queue(1)});
  ASSERT_TRUE(WaitActive(kQueueApp));
  EXPECT_EQ(sys_.Set("int", "/" + kQueueApp + "/SSM/KeepAlive", "3"), 2);
  EXPECT_EQ(sys_.Get("/" + kQueueApp + "/SSM/KeepAlive"), "1");
  EXPECT_EQ(sys_.Set("int", "/" + kQueueApp + "/SSM/StartType", "-1"), 2);
  EXPECT_EQ(sys_.Set("str", "/" + kQueueApp + "/SSM/Run", "yes"), 2);
  EXPECT_EQ(sys_.Get("/" + kQueueApp + "/SSM/Run"), "true");
  EXPECT_EQ(sys_.Set("int", "/" + kQueueApp + "/Settings/KeepAlive", "3"), 0);
  EXPECT_EQ(sys_.Set("int", "/" + kQueueApp + "/SSM/KeepAlive", "2"), 0);
  // The queue kept its settings: a kill is answered by a restart.
  const pid_t pid = sys_.Pid(kQueueService);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testkit::WaitFor([&] { return Active(kQueueApp) && sys_.Pid(kQueueService) != pid &&
                                            sys_.Pid(kQueueService) > 0; }, 60s, 100ms));
}

TEST_F(Supervision, StoppedManagerDoesNotHoldUpTheStore) {
  StartWith({Queue(1)});
  ASSERT_TRUE(WaitActive(kQueueApp));
  const pid_t manager = sys_.Pid(kManagerService);
  ASSERT_GT(manager, 0);
  ::kill(manager, SIGSTOP);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = sys_.Set("uint", "/" + kQueueApp + "/Settings/Probe", "1");
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(manager, SIGCONT);
  EXPECT_EQ(rc, 0);
  // Within the store's veto bound (3 s here) and the tool's own start.
  EXPECT_LT(took, 20s);
  // Answering again: the veto works.
  EXPECT_TRUE(testkit::WaitFor([&] { return sys_.Set("int", "/" + kQueueApp + "/SSM/KeepAlive", "3") == 2; }, 30s,
                               500ms));
  EXPECT_EQ(sys_.Pid(kManagerService), manager);
}

TEST_F(Supervision, LostStoreIsStartedAgain) {
  StartWith({Queue(1)});
  ASSERT_TRUE(WaitActive(kQueueApp));
  const pid_t store = sys_.Pid(kStoreService);
  ::kill(store, SIGKILL);
  pid_t again = 0;
  ASSERT_TRUE(testkit::WaitFor([&] { return (again = sys_.Pid(kStoreService)) > 0 && again != store; }, 60s, 10ms));
  // Ended again at once, before the manager's bus reached it: started again all the same,
  // and so is one that the service layer stops the moment it is back.
  ::kill(again, SIGKILL);
  pid_t third = 0;
  ASSERT_TRUE(testkit::WaitFor([&] { return (third = sys_.Pid(kStoreService)) > 0 && third != again; }, 60s, 10ms));
  ASSERT_TRUE(sys_.StopService(kStoreService));
  ASSERT_TRUE(testkit::WaitFor([&] { const pid_t p = sys_.Pid(kStoreService); return p > 0 && p != third; }, 60s,
                               100ms));
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(sys_.store().port()); }, 30s));
  EXPECT_TRUE(sys_.WaitTrace("StartStopManager::OnKVDAliveMessage(): Warning! KVD was restarted!", 1, 60s));
  // Still supervised afterwards.
  ASSERT_TRUE(WaitActive(kQueueApp));
  const pid_t queue = sys_.Pid(kQueueService);
  ::kill(queue, SIGKILL);
  EXPECT_TRUE(testkit::WaitFor([&] { return Active(kQueueApp) && sys_.Pid(kQueueService) != queue &&
                                            sys_.Pid(kQueueService) > 0; }, 60s, 100ms))
      << sys_.AllTraces();
}

// The store's service removed: svcmanager tries again every pause, without spinning.
TEST_F(Supervision, MissingStoreServiceIsRetriedEveryPause) {
  StartWith({});
  ASSERT_TRUE(testkit::WaitFor([&] { return sys_.Running(kManagerService); }, 30s));
  ASSERT_TRUE(sys_.WaitTrace("StartStopManager::OnInit", 0));
  const pid_t manager = sys_.Pid(kManagerService);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(sys_.Run("confstore", {"-u"}), 0);
  sys_.Kill(kStoreService);
  auto cpu = [&] {
    std::istringstream in(testkit::ReadFile("/proc/" + std::to_string(manager) + "/stat"));
    std::string f;
    long ticks = 0;
    for (int i = 1; i <= 15 && in >> f; ++i)
      if (i == 14 || i == 15) ticks += std::atol(f.c_str());
    return ticks;
  };
  std::this_thread::sleep_for(1s);
  const long before = cpu();
  std::this_thread::sleep_for(3s);
  // Sixty pauses of 5 ticks would be a busy loop; less than a tenth of the time on the CPU.
  EXPECT_LT(cpu() - before, 30);
  // The service back: the next try starts it.
  ASSERT_EQ(sys_.Run("confstore", {"-i"}), 0);
  EXPECT_TRUE(testkit::WaitFor([&] { return sys_.Running(kStoreService); }, 30s));
  EXPECT_TRUE(sys_.WaitTrace("StartStopManager::OnKVDAliveMessage(): Warning! KVD was restarted!", 1, 60s));
}

TEST_F(Supervision, StoppingTheManagerLeavesItsServicesRunning) {
  StartWith({Queue(1)});
  ASSERT_TRUE(WaitActive(kQueueApp));
  const pid_t queue = sys_.Pid(kQueueService);
  ASSERT_TRUE(sys_.StopService(kManagerService));
  EXPECT_FALSE(sys_.Running(kManagerService));
  EXPECT_EQ(sys_.Pid(kQueueService), queue);
  EXPECT_TRUE(Active(kQueueApp));
}

// The program's own service options (start type 1) and scripts (start type 2).
TEST_F(Supervision, ProgramAndScriptStartTypesStartAndStop) {
  // Start type 1 needs the program's path from its first registration.
  ASSERT_TRUE(sys_.StartService(kTestService));
  ASSERT_TRUE(WaitActive(kTestApp));
  ASSERT_TRUE(sys_.StopService(kTestService));
  ASSERT_TRUE(WaitActive(kTestApp, false));
  SSMGroup app;
  app.app = kTestApp;
  app.start_type = 1;
  StartWith({app});
  ASSERT_TRUE(WaitActive(kTestApp)) << sys_.AllTraces();
  EXPECT_GT(sys_.Pid(kTestService), 0);
  ASSERT_EQ(sys_.Set("bool", "/" + kTestApp + "/SSM/Run", "false"), 0);
  EXPECT_TRUE(WaitActive(kTestApp, false)) << sys_.AllTraces();
  EXPECT_TRUE(testkit::WaitFor([&] { return !sys_.Running(kTestService); }, 30s));
  // The child's output went to its log.
  EXPECT_NE(testkit::ReadFile(sys_.root() / "var/log/services/ssm_testapp.log").find("Service successfully"),
            std::string::npos);

  const std::string program = sys_.inst() + "/ssm_testapp";
  ASSERT_EQ(sys_.Set("str", "/" + kTestApp + "/SSM/StartScript", program + " -s"), 0);
  ASSERT_EQ(sys_.Set("str", "/" + kTestApp + "/SSM/StopScript", "\"" + program + "\" -b"), 0);
  ASSERT_EQ(sys_.Set("int", "/" + kTestApp + "/SSM/StartType", "2"), 0);
  ASSERT_EQ(sys_.Set("bool", "/" + kTestApp + "/SSM/Run", "true"), 0);
  EXPECT_TRUE(WaitActive(kTestApp)) << sys_.AllTraces();
  ASSERT_EQ(sys_.Set("bool", "/" + kTestApp + "/SSM/Run", "false"), 0);
  EXPECT_TRUE(WaitActive(kTestApp, false)) << sys_.AllTraces();
  EXPECT_TRUE(testkit::WaitFor([&] { return !sys_.Running(kTestService); }, 30s));
}

// A script that never joins the store is started again every Timeout; bad
// scripts and missing programs are refused, and nothing runs.
TEST_F(Supervision, ScriptThatNeverTurnsActiveIsRestartedEveryTimeout) {
  SSMGroup app;
  app.app = kTestApp;
  app.start_type = 2;
  app.start_script = "sleep 600";
  app.stop_script = "true";
  StartWith({app});
  // The instance group has no "Application Status": it comes under control when discovered.
  const std::string not_active =
      "Application::OnTimeout(): " + SSMPath(kTestApp) + " has WaitForStartEvent, but it's still not active!";
  EXPECT_TRUE(sys_.WaitTrace(not_active, 2, 60s)) << sys_.AllTraces();
  EXPECT_TRUE(sys_.WaitTrace("Application::OnTimeout(): " + SSMPath(kTestApp) +
                             " restart failed! Repeat restart again."))
      << sys_.AllTraces();

  ASSERT_EQ(sys_.Set("str", "/" + kTestApp + "/SSM/StartScript", " sleep 600"), 0);
  EXPECT_TRUE(sys_.WaitTrace("Application::ParseCommandLine(): Application::ParseCommandLine(): Invalid command "
                             "line format.",
                             1, 60s));
  EXPECT_TRUE(sys_.WaitTrace("Application::RunAsScript(): Can't run " + SSMPath(kTestApp) + " application by script."));
  ASSERT_EQ(sys_.Set("str", "/" + kTestApp + "/SSM/StartScript", "no-such-program-of-ours --x"), 0);
  ASSERT_EQ(sys_.Set("bool", "/" + kTestApp + "/SSM/Restart", "true"), 0);
  EXPECT_TRUE(sys_.WaitTrace("is not started: \"no-such-program-of-ours\" is not found.", 1, 60s))
      << sys_.AllTraces();
  EXPECT_TRUE(sys_.WaitTrace("Application::SpawnParsedCommand(): Can't spawn parsed command."));
  // The manager goes on.
  EXPECT_TRUE(sys_.Running(kManagerService));
}

// The manager runs scripts and programs with its own rights (root): another
// account's script, program or a file it hands to an interpreter, or one in a
// folder another account can write, is never started, and the refusal is
// logged as an error. Root's own script given to an interpreter runs.
TEST_F(Supervision, ScriptsOtherAccountsCouldHaveWrittenAreNotStarted) {
  int uid = -1, gid = -1;
  if (::geteuid() != 0 || !testkit::AccountIds("nobody", &uid, &gid))
    GTEST_SKIP() << "needs root and the account nobody";
  ASSERT_EQ(::chmod(sys_.root().path().c_str(), 0755), 0);  // nobody reaches the folder below
  const std::string open = sys_.root() / "open";  // writable by every account, as the attacker needs
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string ran = sys_.root() / "ran-as-the-manager";
  const std::string body = "#!/bin/sh\ntouch " + ran + "\n";
  // nobody writes its own files, as the probe did.
  auto nobodys = [&](const std::string& name) {
    const std::string file = open + "/" + name;
    EXPECT_EQ(std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c \"printf '" + body +
                           "' > " + file + " && chmod 755 " + file + "\"")
                              .c_str()),
              0);
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid));
    return file;
  };
  const std::string own = nobodys("own.sh"), handed = nobodys("handed.sh"), option = nobodys("option.sh"),
                    program = nobodys("program");
  // root's own script, but in the open folder, where nobody could replace it.
  const std::string placed = open + "/placed.sh";
  {
    std::ofstream(placed) << body;
  }
  ASSERT_EQ(::chmod(placed.c_str(), 0755), 0);
  // A folder of root's with the sticky bit, as the system's temporary folder: nobody may
  // make its own folder there (or rename one into place) after the check.
  const std::string sticky = sys_.root() / "sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  auto belongs = [&](const std::string& file) {
    return "\"" + file + "\" belongs to another account (uid " + std::to_string(uid) + ").";
  };

  const struct {
    int start_type;
    std::string script;  // StartScript, or ModulePath for start type 1
    std::string why;
  } cases[] = {
      {2, own, belongs(own)},
      {2, placed, "other accounts can write \"" + open + "\"."},
      // A trusted interpreter told to run another account's file.
      {2, "/bin/sh " + handed, belongs(handed)},
      {2, "/bin/sh --rcfile=" + option + " -c true", belongs(option)},
      {2, "/bin/sh " + open + "/later.sh", "other accounts can write \"" + open + "\"."},
      // Files and folders not made yet in the sticky folder.
      {2, "/usr/bin/python3 " + sticky + "/staged/run.py",
       "\"" + sticky + "/staged/run.py\" does not exist, nor does every folder on its way."},
      {2, "/usr/bin/python3 " + sticky + "/run.py",
       "\"" + sticky + "/run.py\" does not exist, and other accounts can add to \"" + sticky + "\"."},
      // The program of start type 1 (its path is set by whoever writes the status).
      {1, program, belongs(program)},
  };
  SSMGroup app;
  app.app = kTestApp;
  app.start_type = 2;
  app.start_script = cases[0].script;
  app.stop_script = "true";
  StartWith({app});
  testkit::StoreConsole console;
  ASSERT_TRUE(console.Connect(sys_.store()));
  for (const auto& c : cases) {
    if (c.start_type == 1) {
      ASSERT_EQ(sys_.Set("str", "/" + kTestApp + "/Application Status/ModuleName", "program"), 0);
      ASSERT_EQ(sys_.Set("str", "/" + kTestApp + "/Application Status/ModulePath", c.script), 0);
    } else {
      ASSERT_EQ(sys_.Set("str", "/" + kTestApp + "/SSM/StartScript", c.script), 0);
    }
    ASSERT_EQ(sys_.Set("int", "/" + kTestApp + "/SSM/StartType", std::to_string(c.start_type)), 0);
    ASSERT_EQ(sys_.Set("bool", "/" + kTestApp + "/SSM/Restart", "true"), 0);
    const auto refused = console.WaitTraces(kManagerApp, "is not started: " + c.why, 1, 60s);
    ASSERT_GE(refused.size(), 1u) << c.script << "\n" << sys_.AllTraces();
    for (const auto& r : refused) EXPECT_EQ(r.level, 0) << r.text;
  }
  EXPECT_NE(::access(ran.c_str(), F_OK), 0);
  EXPECT_TRUE(sys_.Running(kManagerService));

  // root's script in root's folder, handed to the same interpreter, runs.
  const std::string safe = sys_.root() / "safe.sh";
  {
    std::ofstream(safe) << body;
  }
  ASSERT_EQ(::chmod(safe.c_str(), 0644), 0);
  ASSERT_EQ(sys_.Set("str", "/" + kTestApp + "/SSM/StartScript", "/bin/sh " + safe), 0);
  ASSERT_EQ(sys_.Set("int", "/" + kTestApp + "/SSM/StartType", "2"), 0);
  ASSERT_EQ(sys_.Set("bool", "/" + kTestApp + "/SSM/Restart", "true"), 0);
  EXPECT_TRUE(testkit::WaitFor([&] { return ::access(ran.c_str(), F_OK) == 0; }, 60s)) << sys_.AllTraces();
}

TEST_F(Supervision, FailingServiceStartGetsOneSecondChance) {
  SSMGroup app;
  app.app = kTestApp;
  app.service_name = "No Such Service";
  StartWith({app});
  const std::string chance = "Application::RunAsService(): No Such Service SERVICE_START_ERROR; the second chance after 41 sec.";
  EXPECT_TRUE(sys_.WaitTrace(chance, 1, 30s)) << sys_.AllTraces();
  // After 41 ticks the restart tries once more, without a second chance of its own.
  EXPECT_TRUE(sys_.WaitTrace("Application::Restart(): " + SSMPath(kTestApp) + " restarting in action.", 1, 60s))
      << sys_.AllTraces();
  EXPECT_TRUE(sys_.WaitTrace("Application::RunAsService(): Can't run " + SSMPath(kTestApp) +
                                 " application by Service Manager.",
                             2, 60s));
  std::this_thread::sleep_for(std::chrono::milliseconds(60 * kTickMs));
  EXPECT_EQ(sys_.Count(chance), 1u);
}

// A keep-alive period the bus does not take is logged and 60 used: the manager runs.
TEST_F(Supervision, KeepAlivePeriodOutOfRangeIsLoggedAndTheDefaultUsed) {
  ASSERT_EQ(sys_.Set("uint", "/" + kManagerApp + "/Settings/KeepAlivePeriod", "10"), 0);
  StartWith({Queue(1)});
  EXPECT_TRUE(sys_.WaitTrace("Settings::GetKeepAlivePeriod(): \"/" + kManagerApp +
                             "/Settings/KeepAlivePeriod\" value 10 is not within 15-3600; 60 is used."))
      << sys_.AllTraces();
  EXPECT_TRUE(WaitActive(kQueueApp));
  EXPECT_TRUE(sys_.Running(kManagerService));
}

}  // namespace
