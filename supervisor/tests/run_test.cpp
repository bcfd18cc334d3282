// The run command (scripts/run.sh) on this build's distribution: it installs it into an
// empty root through the installer, brings up every service through svcmanager, a killed one
// comes back, and Ctrl-C leaves nothing running.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ssm_system.h"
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
        if (c.plant == NobodysPassword) ASSERT_EQ(::chown(password.c_str(), uid, gid), 0);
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

TEST(RunCommand, BringsUpTheServicesRestartsAKilledOneAndStopsEverything) {
  FixedPortsLock ports;
  testkit::TempRoot root;
  const std::string run_root = root / "run";
  // The firewall stand-in gets no rules (the installer keeps the file): no fixed ports in a test.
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
  testkit::Process run("/bin/bash", o);
  ASSERT_TRUE(testkit::WaitFor([&] { return run.Output().find("running; Ctrl-C") != std::string::npos || !run.Running(); },
                               600s, 200ms))
      << run.Output();
  ASSERT_TRUE(run.Running()) << run.Output();
  // The services run in the run command's root.
  ::setenv("VXL_ROOT", run_root.c_str(), 1);
  auto pid = [&](const std::u16string& name) {
    QVN::CServiceManager scm(1);
    SERVICE_STATUS st{};
    if (!scm.OpenManager() || !scm.OpenService(name) || !QueryServiceStatus(scm.service(), &st) ||
        st.dwCurrentState != SERVICE_RUNNING)
      return 0;
    return std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(name)).c_str());
  };
  for (const auto& s : {kStoreService, kManagerService, kQueueService, kHostService, kScanService})
    EXPECT_TRUE(testkit::WaitFor([&] { return pid(s) > 0; }, 60s, 200ms)) << vxl::reg::ToUtf8(s) << run.Output();
  const int queue = pid(kQueueService);
  ASSERT_GT(queue, 0);
  ::kill(queue, SIGKILL);
  EXPECT_TRUE(testkit::WaitFor([&] { return pid(kQueueService) > 0 && pid(kQueueService) != queue; }, 60s, 200ms));

  std::vector<int> pids;
  for (const auto& s : {kStoreService, kManagerService, kQueueService, kHostService, kScanService})
    pids.push_back(pid(s));
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(120s), 0) << run.Output();
  EXPECT_NE(run.Output().find("stopped"), std::string::npos);
  for (int p : pids)
    if (p > 0) EXPECT_TRUE(testkit::WaitFor([&] { return ::kill(p, 0) != 0; }, 10s)) << p;
  for (const auto& s : {kStoreService, kManagerService, kQueueService, kHostService, kScanService})
    EXPECT_EQ(pid(s), 0);
  ::setenv("VXL_ROOT", root.path().c_str(), 1);
}

}  // namespace
