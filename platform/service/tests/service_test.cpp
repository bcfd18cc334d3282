/*
 * Drives the service layer from outside through the service manager calls, with the vxlsvc_fixture
 * program as the real service process. Tests in ServiceTest install that program as "Fixture Svc",
 * start and stop it, and judge the outcome by the queried status, by GetLastError and by the
 * marker files the program leaves. State changes happen in another process, so they are polled for
 * with a time limit. SplitCommandLine is tested directly, and ConsoleTest runs the same program
 * without the manager to see signals turned into console events.
 */
#include "service/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "registry/registry.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

// root_ is a member, so it is made before SetUp and removed after TearDown; the service is stopped
// while the root still exists.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, scm_);
  }
  void TearDown() override {
    // Runs after a failed assertion too, so a service left running does not outlive its test. The
    // result is ignored because some tests never install or start the service.
    vxl::svc::StopService(u"Fixture Svc", 2000);
    CloseServiceHandle(scm_);
  }
  SC_HANDLE Install(const std::string& extra = "", DWORD start = SERVICE_AUTO_START) {
    // The program path is quoted because it may hold blanks; extra follows the closing quote and
    // must bring its own leading blank, as in " --hang".
    std::u16string cmd = vxl::reg::FromUtf8("\"" + testkit::BuildFile("vxlsvc_fixture") + "\"" + extra);
    // The dependency list ends with an empty string: the literal spells the null after Dep2, and
    // its own terminator supplies the second one.
    return CreateServiceW(scm_, u"Fixture Svc", u"Fixture Svc", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, u"Dep1\0Dep2\0", nullptr, nullptr);
  }
  DWORD State(SC_HANDLE s) {
    SERVICE_STATUS st{};
    // ASSERT_TRUE cannot be used in a function that returns a value. If the query fails, the test
    // is marked failed and the zeroed state 0 matches none of the service states.
    EXPECT_TRUE(QueryServiceStatus(s, &st));
    return st.dwCurrentState;
  }
  bool WaitState(SC_HANDLE s, DWORD state) {
    // Polling sees only states that last a while; a test that waits for a passing state needs a
    // fixture option that holds it.
    return testkit::WaitFor([&] { return State(s) == state; }, 20s);
  }
  testkit::TempRoot root_;
  SC_HANDLE scm_ = nullptr;
};

TEST_F(ServiceTest, InstallKeepsConfigurationInRegistry) {
  SC_HANDLE s = Install();
  ASSERT_NE(nullptr, s);
  std::u16string key = vxl::svc::ConfigKey(u"Fixture Svc");
  DWORD v = 0;
  ASSERT_EQ(0, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"Start", &v));
  EXPECT_EQ(SERVICE_AUTO_START, v);
  ASSERT_EQ(0, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"Type", &v));
  EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, v);
  std::vector<std::u16string> deps;
  ASSERT_EQ(0, vxl::reg::GetMultiString(HKEY_LOCAL_MACHINE, key, u"DependOnService", &deps));
  // The two names come back as separate entries, without the empty string that ended the list.
  EXPECT_EQ((std::vector<std::u16string>{u"Dep1", u"Dep2"}), deps);
  char16_t text[] = u"A test service";
  SERVICE_DESCRIPTIONW d{text};
  ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d));
  std::u16string desc;
  ASSERT_EQ(0, vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Description", &desc));
  EXPECT_EQ(u"A test service", desc);
  // No status file has been written by a start yet, and EffectiveStatus reports a service without
  // a record as stopped.
  EXPECT_EQ(SERVICE_STOPPED, State(s));

  // A second install fails; open works without regard to case.
  EXPECT_EQ(nullptr, Install());
  EXPECT_EQ(ERROR_SERVICE_EXISTS, GetLastError());
  SC_HANDLE again = OpenServiceW(scm_, u"fixture svc", SERVICE_ALL_ACCESS);
  ASSERT_NE(nullptr, again);
  ASSERT_TRUE(DeleteService(again));
  // The key goes at once, although s is still open on the same service. After that s can no longer
  // delete anything, but it still has to be closed.
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key));
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(nullptr, OpenServiceW(scm_, u"Fixture Svc", SERVICE_ALL_ACCESS));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
  CloseServiceHandle(again);
  CloseServiceHandle(s);
  // A handle that has been closed is refused rather than closed twice.
  EXPECT_FALSE(CloseServiceHandle(s));
}

TEST_F(ServiceTest, BadNamesAndArgumentsAreRefused) {
  // One name for each kind of refusal in ValidServiceName: empty, quote, slash, backslash, parent
  // folder and control character.
  for (const char16_t* bad : {u"", u"a\"b", u"a/b", u"a\\b", u"..", u"x\ny"}) {
    EXPECT_EQ(nullptr, CreateServiceW(scm_, bad, bad, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    // Read before OpenServiceW runs, since that call may set an error of its own.
    EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());
    EXPECT_EQ(nullptr, OpenServiceW(scm_, bad, SERVICE_ALL_ACCESS));
  }
  // The name and program are acceptable here, so the shared process type is what gets refused.
  EXPECT_EQ(nullptr, CreateServiceW(scm_, u"x", u"x", SERVICE_ALL_ACCESS, SERVICE_WIN32_SHARE_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
  // A manager on another machine cannot be opened.
  EXPECT_EQ(nullptr, OpenSCManagerW(u"\\\\other", nullptr, SC_MANAGER_ALL_ACCESS));
  // The name, type, start value and program are valid, so the null manager handle is what the
  // error reports.
  EXPECT_EQ(nullptr, CreateServiceW(nullptr, u"x", u"x", 0, SERVICE_WIN32_OWN_PROCESS, 2, 1, u"/bin/true", nullptr,
                                    nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(ServiceTest, StartRunStopFollowsStates) {
  SC_HANDLE s = Install(" --extra");
  ASSERT_NE(nullptr, s);
  LPCWSTR args[] = {u"one", u"two"};
  ASSERT_TRUE(StartServiceW(s, 2, args));
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, GetLastError());
  // The fixture writes this file after it reports running, so it may not exist yet. The text holds
  // the StartServiceW arguments only: --extra belongs to the command line and reaches main, not
  // the service's Main.
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::ReadFile(root_ / "fixture.args") == "one;two;"; }));
  std::string pid_text = testkit::ReadFile(vxl::svc::PidFilePath(u"Fixture Svc"));
  pid_t pid = std::stoi(pid_text);
  // Signal 0 is not delivered; it only checks that the process exists.
  EXPECT_EQ(0, kill(pid, 0));

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitState(s, SERVICE_STOPPED));
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(0u, st.dwWin32ExitCode);
  EXPECT_TRUE(testkit::WaitFor([&] { return access((root_ / "fixture.finished").c_str(), F_OK) == 0; }));
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, GetLastError());
  // The service is already stopped, yet an unknown control code is reported as invalid and not as
  // "not active".
  EXPECT_FALSE(ControlService(s, 77, &st));
  EXPECT_EQ(ERROR_INVALID_SERVICE_CONTROL, GetLastError());

  // It starts again after a stop.
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitState(s, SERVICE_STOPPED));
  CloseServiceHandle(s);
}

// net, the installer's tool: a start while a stop is under way starts the service once the
// stop has ended (it is not answered "started" while the service goes).
TEST_F(ServiceTest, NetStartWaitsForAStopUnderWay) {
  // The fixture sleeps for a second after it reports stop pending, which gives the test time to
  // see that state and to call net within it.
  SC_HANDLE s = Install(" --slow-stop");
  ASSERT_NE(nullptr, s);
  auto net = [](const char* what) {
    testkit::Process::Options o;
    o.args = {what, "Fixture Svc"};
    testkit::Process p(testkit::BuildFile("net"), o);
    return p.Wait(60s);
  };
  EXPECT_EQ(0, net("start"));
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  EXPECT_EQ(0, net("start"));  // running: nothing to do
  // Kept to prove below that the later start brought up a new process and did not just find the
  // old one.
  const std::string first = testkit::ReadFile(vxl::svc::PidFilePath(u"Fixture Svc"));
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitState(s, SERVICE_STOP_PENDING));
  // Returns only after the old process has reported stopped and a new start has been accepted, so
  // the wait below covers just the way to running.
  EXPECT_EQ(0, net("start"));
  EXPECT_TRUE(WaitState(s, SERVICE_RUNNING));
  EXPECT_NE(first, testkit::ReadFile(vxl::svc::PidFilePath(u"Fixture Svc")));
  EXPECT_EQ(0, net("stop"));
  EXPECT_EQ(SERVICE_STOPPED, State(s));
  // The service is left running here on purpose of the test's end state; TearDown stops it.
  EXPECT_EQ(0, net("start"));
  EXPECT_TRUE(WaitState(s, SERVICE_RUNNING));
  CloseServiceHandle(s);
}

TEST_F(ServiceTest, NamesThatOnlyLookAlikeKeepTheirOwnFiles) {
  // Names compare without case, but "A B" and "A_B" are two services.
  EXPECT_EQ(vxl::svc::StatusFilePath(u"Fixture Svc"), vxl::svc::StatusFilePath(u"fixture svc"));
  EXPECT_NE(vxl::svc::StatusFilePath(u"Fixture Svc"), vxl::svc::StatusFilePath(u"Fixture_Svc"));
  // The percent sign is escaped as well: "a%20b" becomes a%2520b, while "a b" becomes a_b.
  EXPECT_NE(vxl::svc::PidFilePath(u"a%20b"), vxl::svc::PidFilePath(u"a b"));
  // "x/../y" becomes x%2f..%2fy and "x_.._y" becomes x%5f..%5fy; the dots stay, but no slash is
  // left around them.
  EXPECT_NE(vxl::svc::PidFilePath(u"x/../y"), vxl::svc::PidFilePath(u"x_.._y"));
  EXPECT_EQ(std::string::npos, vxl::svc::PidFilePath(u"x/../y").find("/../"));

  SC_HANDLE s = Install();
  ASSERT_NE(nullptr, s);
  std::u16string cmd = vxl::reg::FromUtf8("\"" + testkit::BuildFile("vxlsvc_fixture") + "\"");
  SC_HANDLE other = CreateServiceW(scm_, u"Fixture_Svc", u"Fixture_Svc", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
  ASSERT_NE(nullptr, other);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  // With a shared status file, the second service would show the first one's running state here.
  EXPECT_EQ(SERVICE_STOPPED, State(other));
  SERVICE_STATUS st{};
  EXPECT_FALSE(ControlService(other, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, GetLastError());
  EXPECT_EQ(SERVICE_RUNNING, State(s));
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitState(s, SERVICE_STOPPED));
  EXPECT_TRUE(DeleteService(other));
  CloseServiceHandle(other);
  CloseServiceHandle(s);
}

TEST_F(ServiceTest, KilledProcessShowsAsAbortedAndStopEscalates) {
  SC_HANDLE s = Install(" --hang");
  ASSERT_NE(nullptr, s);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  // The hanging service ignores the stop control; the layer's stop kills it.
  EXPECT_TRUE(vxl::svc::StopService(u"Fixture Svc", 300));
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(SERVICE_STOPPED, st.dwCurrentState);
  // The fixture did not report its own end; this is the code EffectiveStatus sets when the
  // recorded process is gone.
  EXPECT_EQ(ERROR_PROCESS_ABORTED, st.dwWin32ExitCode);
  CloseServiceHandle(s);
}

TEST_F(ServiceTest, StartFailuresAreReported) {
  SC_HANDLE s = CreateServiceW(scm_, u"Missing", u"Missing", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"\"/nonexistent/prog\" -x", nullptr,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, s);
  // A program that does not exist makes the start call itself fail, so there is no state to wait
  // for.
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_EQ(SERVICE_STOPPED, State(s));
  CloseServiceHandle(s);
  SC_HANDLE d = Install("", SERVICE_DISABLED);
  ASSERT_NE(nullptr, d);
  EXPECT_FALSE(StartServiceW(d, 0, nullptr));
  EXPECT_EQ(ERROR_SERVICE_DISABLED, GetLastError());
  CloseServiceHandle(d);
}

TEST_F(ServiceTest, DamagedStatusFileReadsAsStopped) {
  SC_HANDLE s = Install();
  ASSERT_NE(nullptr, s);
  // The line does not begin with "type=", so sscanf converts no field and ReadStatus refuses it,
  // although state=4 alone would mean running.
  ASSERT_TRUE(testkit::WriteFile(vxl::svc::StatusFilePath(u"Fixture Svc"), "state=4 pid=1 garbage\n\x01\x02"));
  EXPECT_EQ(SERVICE_STOPPED, State(s));
  // A record naming a process that is not running reads as an aborted service.
  ASSERT_TRUE(testkit::WriteFile(vxl::svc::StatusFilePath(u"Fixture Svc"),
                                 "type=16 state=4 controls=5 exit=0 specific=0 checkpoint=0 waithint=0 pid=999999999 start=5\n"));
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(SERVICE_STOPPED, st.dwCurrentState);
  EXPECT_EQ(ERROR_PROCESS_ABORTED, st.dwWin32ExitCode);
  // Neither the damaged file nor the aborted record blocks a later start.
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  CloseServiceHandle(s);
}

TEST_F(ServiceTest, DispatcherRefusesProcessesNotStartedByManager) {
  testkit::Process p(testkit::BuildFile("vxlsvc_fixture"));
  // 2 is the fixture's exit code when StartServiceCtrlDispatcherW fails, and 1063 is the error it
  // prints.
  EXPECT_EQ(2, p.Wait());
  EXPECT_NE(std::string::npos, p.Output().find("no dispatcher 1063"));
  // A process that only inherited the variable is refused too.
  testkit::Process::Options opts;
  opts.env["VXL_SERVICE_NAME"] = "Fixture Svc";
  testkit::Process q(testkit::BuildFile("vxlsvc_fixture"), opts);
  EXPECT_EQ(2, q.Wait());
}

TEST(SplitCommandLine, QuotesGroupAndEscape) {
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"/a b/prog", "-n", "My Svc"}), vxl::svc::SplitCommandLine("\"/a b/prog\" -n \"My Svc\""));
  // The leading blanks make no token, the escaped quotes stay inside the second argument, and the
  // closing "" counts as an empty third one.
  EXPECT_EQ((V{"x", "say \"hi\"", ""}), vxl::svc::SplitCommandLine("  x  \"say \\\"hi\\\"\" \"\""));
  EXPECT_TRUE(vxl::svc::SplitCommandLine("   ").empty());
}

struct ConsoleCase {
  int sig;
  DWORD event;
};

class ConsoleTest : public ::testing::TestWithParam<ConsoleCase> {
 protected:
  testkit::TempRoot root_;
};

TEST_P(ConsoleTest, SignalsArriveAsConsoleEvents) {
  std::string file = root_ / "events";
  testkit::Process::Options opts;
  opts.args = {"--console", file};
  testkit::Process p(testkit::BuildFile("vxlsvc_fixture"), opts);
  // The fixture prints "ready" once its handler is set; a signal sent earlier could end it by
  // default.
  ASSERT_TRUE(testkit::WaitFor([&] { return p.Output().find("ready") != std::string::npos; }));
  p.Signal(GetParam().sig);
  ASSERT_TRUE(testkit::WaitFor([&] { return !testkit::ReadFile(file).empty(); }));
  // The whole content is compared, so a second event would fail the test. For SIGINT the text is
  // "0" and a newline, as CTRL_C_EVENT is 0.
  EXPECT_EQ(std::to_string(GetParam().event) + "\n", testkit::ReadFile(file));
  if (GetParam().event != CTRL_SHUTDOWN_EVENT) {
    EXPECT_TRUE(p.Running());  // handled: the process goes on
    // The fixture leaves its loop only on the shutdown event, so the other cases need this to
    // reach the exit code check.
    p.Signal(SIGTERM);
  }
  EXPECT_EQ(0, p.Wait());
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleTest,
                         ::testing::Values(ConsoleCase{SIGINT, CTRL_C_EVENT}, ConsoleCase{SIGHUP, CTRL_CLOSE_EVENT},
                                           ConsoleCase{SIGTERM, CTRL_SHUTDOWN_EVENT}));

}  // namespace
