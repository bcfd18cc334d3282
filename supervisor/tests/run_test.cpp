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
