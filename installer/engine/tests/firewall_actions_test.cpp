// The firewall actions on the service layer's services in a temporary root: the tool's
// command lines, the stop and start of the firewall service, a host without one, and a
// cancel while the service refuses to stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "doubles.h"
#include "instengine/factory.h"
#include "instengine/firewall_actions.h"
#include "instutils/paths.h"
#include "instutils/settings.h"
#include "instutils/system.h"
#include "service/service.h"
#include "testkit/testkit.h"
#include "testkit/alone.h"
#include "win/runtime_root.h"

using namespace setup;

namespace {

class FirewallActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VXL_SETUP_TIME_SCALE", "0.01", 1);
    settings_.Set(u"installdir", Utf8ToWide(root / "opt/fwhost/Vexlor"));
    vxl::MakeDirs(root / "opt/fwhost/Vexlor");
  }
  void TearDown() override { vxl::svc::StopService(u"fwsrv", 200); }
  void InstallService(const std::string& program) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    std::u16string cmd = vxl::FromUtf8("\"" + testkit::BuildFile(program) + "\"");
    SC_HANDLE s = CreateServiceW(scm, u"fwsrv", u"Firewall", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
  }
  ActionResult Run(const wstr& cls, bool install) {
    auto a = ClassFactory::Instance().MakeAction(cls, &data_);
    EXPECT_TRUE(a);
    return a ? (install ? a->Install() : a->Uninstall()) : ActionResult{Failed, 0, wstr()};
  }

  testkit::TempRoot root;
  InstallSettings settings_;
  PluginData data_{&settings_};
};

TEST_F(FirewallActions, ToolCommandLines) {
  std::string tool = root / "opt/fwhost/Vexlor/fwtool";
  ASSERT_TRUE(testkit::WriteFile(tool, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"$0.args\"\nexit $(cat \"$0.code\")\n"));
  ::chmod(tool.c_str(), 0755);
  struct Case {
    bool install;
    const char* code;
    int status;
    std::string args;
  } cases[] = {
      {true, "0", Completed, "[-i]\n[" + WideToUtf8(GetCommonAppDataDir()) + "/Vexlor/Updater/etc]\n"},
      {true, "3", FailedNotCritical, ""},
      {false, "0", Completed, "[-u]\n"},
      {false, "1", FailedNotCritical, "[-u]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install);
    testkit::WriteFile(tool + ".code", c.code);
    EXPECT_EQ(Run(u"fwtoolAction", c.install).status, c.status);
    if (!c.args.empty()) { EXPECT_EQ(testkit::ReadFile(tool + ".args"), c.args); }
  }
  ::unlink(tool.c_str());
  EXPECT_EQ(Run(u"fwtoolAction", true).status, FailedNotCritical);
}

// In a process of its own: the firewall service's name, once found, is kept for the process.
TEST_F(FirewallActions, StopAndStartAroundTheChange) {
  if (!testkit::RunsAlone()) return;
  // no firewall service on the host: nothing to do, and no failure
  testdouble::LogReader log;
  for (const wstr cls : {u"StopISAFirewallAction", u"StartISAFirewallAction"})
    for (bool install : {true, false}) EXPECT_EQ(Run(cls, install).status, Completed);
  auto texts = log.Texts("INSTALL_ACTION");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "No firewall service on this host: nothing to start or stop."),
            texts.end());

  InstallService("vxlsvc_fixture");
  EXPECT_EQ(Run(u"StopISAFirewallAction", false).status, Completed);  // a removal ends with the start
  EXPECT_TRUE(testkit::WaitFor([] { return !IsServiceStopped(u"fwsrv"); }));
  EXPECT_EQ(Run(u"StartISAFirewallAction", false).status, Completed);  // and begins with the stop
  EXPECT_TRUE(IsServiceStopped(u"fwsrv"));
  EXPECT_EQ(Run(u"StartISAFirewallAction", true).status, Completed);
  EXPECT_TRUE(testkit::WaitFor([] { return !IsServiceStopped(u"fwsrv"); }));
  EXPECT_EQ(Run(u"StopISAFirewallAction", true).status, Completed);
  EXPECT_TRUE(IsServiceStopped(u"fwsrv"));
}

TEST_F(FirewallActions, CancelWhileTheServiceRefusesToStop) {
  InstallService("instutils_pending_service");
  ASSERT_TRUE(StartService(u"fwsrv"));
  ASSERT_TRUE(testkit::WaitFor([] { return !IsServiceStopped(u"fwsrv"); }));
  testdouble::RecordingGUI gui;
  gui.cancelAt = 2;
  ActionResult r = Run(u"StopISAFirewallAction", true);
  EXPECT_EQ(r.status, CanceledByUser);
  EXPECT_NE(r.errorCode, 220);
}

}  // namespace
