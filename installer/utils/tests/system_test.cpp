// System, service and process helpers: OS names, architecture, expansion, programs
// run without a shell, and the service calls on the service layer's fixture service.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "helpers.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/system.h"
#include "registry/registry.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"
#include "win/utf8.h"

using namespace setup;
using testutil::Count;
using testutil::LogText;

namespace {

OSVERSIONINFOEXW Version(DWORD major, DWORD minor, BYTE type, WORD suite = 0) {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  v.dwMajorVersion = major;
  v.dwMinorVersion = minor;
  v.wProductType = type;
  v.wSuiteMask = suite;
  return v;
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VXL_SETUP_TIME_SCALE", "0.01", 1); }
  testkit::TempRoot root_;
};

}  // namespace

TEST(OsNames, Table) {
  struct Case {
    DWORD major, minor;
    BYTE type;
    WORD suite;
    const char16_t* name;
  };
  const Case cases[] = {
      {5, 0, VER_NT_WORKSTATION, 0, u"Windows 2000"},
      {5, 1, VER_NT_WORKSTATION, 0, u"Windows XP"},
      {5, 2, VER_NT_WORKSTATION, 0, u"Windows XP"},  // 64-bit native architecture
      {5, 2, VER_NT_SERVER, 0, u"Windows Server 2003"},
      {5, 2, VER_NT_SERVER, VER_SUITE_STORAGE_SERVER, u"Windows Storage Server 2003"},
      {6, 0, VER_NT_WORKSTATION, 0, u"Windows Vista"},
      {6, 1, VER_NT_SERVER, 0, u"Windows Server 2008 R2"},
      {6, 2, VER_NT_WORKSTATION, 0, u"Windows 8"},
      {6, 3, VER_NT_SERVER, 0, u"Windows Server 2012 R2"},
      {6, 4, VER_NT_SERVER, 0, u"Windows Server (6.4 version)"},
      {10, 0, VER_NT_WORKSTATION, 0, u"Windows 10"},
      {10, 0, VER_NT_SERVER, 0, u"Windows Server (10.0 version)"},
      {11, 2, VER_NT_WORKSTATION, 0, u"Windows Workstation (11.2 version)"},
  };
  SYSTEM_INFO_LITE si;
  ASSERT_TRUE(TryGetNativeSystemInfo(&si));
  for (const Case& c : cases) {
    if (c.major == 5 && c.minor == 2 && c.type == VER_NT_WORKSTATION && si.wProcessorArchitecture != 9) continue;
    EXPECT_EQ(GetOsName(Version(c.major, c.minor, c.type, c.suite)), c.name) << c.major << "." << c.minor;
  }
  OSVERSIONINFOEXW v = Version(6, 1, 1);
  v.wServicePackMajor = 1;
  EXPECT_EQ(GetServicePackVersion(v), u"1.0");
}

TEST_F(SystemTest, VersionRecordComesFromItsFile) {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExW(&v));
  EXPECT_EQ(v.dwMajorVersion, 10u);
  EXPECT_EQ(v.wProductType, VER_NT_SERVER);
  vxl::MakeDirs(root_ / "etc/vxl");
  std::ofstream(root_ / "etc/vxl/osversion") << "major=6\nminor=3\nproduct_type=1\nsp_major=2\n";
  ASSERT_TRUE(GetVersionExW(&v));
  EXPECT_EQ(GetOsName(v), u"Windows 8.1");
  EXPECT_EQ(GetServicePackVersion(v), u"2.0");
  OSVERSIONINFOEXW bad{};
  EXPECT_FALSE(GetVersionExW(&bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(IsWow64());
  SYSTEM_INFO_LITE si;
  TryGetNativeSystemInfo(&si);
  EXPECT_EQ(GetSystemArchitecture(), si.wProcessorArchitecture == 0 ? u"x86" : u"x64");
  EXPECT_EQ(IsUserAdmin(), geteuid() == 0);
}

TEST_F(SystemTest, ExpandsFromTheEnvironmentAndTheFolderMap) {
  setenv("VXL_TEST_VAR", "value", 1);
  unsetenv("ProgramW6432");
  unsetenv("ProgramFiles");
  unsetenv("CommonProgramW6432");
  wstr out = u"untouched";
  ASSERT_TRUE(ExpandEnvironmentVariables(u"a %VXL_TEST_VAR% b", &out));
  EXPECT_EQ(out, u"a value b");
  ASSERT_TRUE(ExpandEnvironmentVariables(u"%ProgramW6432%|%CommonProgramW6432%|%NoSuchName%|%", &out));
  EXPECT_EQ(out, Utf8ToWide(root_ / "opt") + u"|" + Utf8ToWide(root_ / "usr/lib") + u"|%NoSuchName%|%");
  EXPECT_NE(LogText().find("ExpandEnvironmentVariables(a %VXL_TEST_VAR% b) completed with (true) result."),
            std::string::npos);
  setenv("ProgramW6432", "/elsewhere", 1);
  EXPECT_EQ(GetProgramFilesDir(), u"/elsewhere");
  unsetenv("ProgramW6432");
  EXPECT_EQ(GetProgramFilesDir(), Utf8ToWide(root_ / "opt"));
  EXPECT_EQ(GetProgramFilesX86Dir(), Utf8ToWide(root_ / "opt"));
  EXPECT_EQ(GetCommonFilesDir(), Utf8ToWide(root_ / "usr/lib"));
  EXPECT_EQ(GetCommonAppDataDir(), Utf8ToWide(root_ / "var/lib"));
  EXPECT_EQ(GetSystemDir(), Utf8ToWide(root_ / "usr/lib/system32"));
  EXPECT_EQ(GetTempDir(), Utf8ToWide(root_ / "var/tmp"));
  setenv("HOME", (root_ / "home").c_str(), 1);
  unsetenv("XDG_DESKTOP_DIR");
  EXPECT_EQ(GetDesktopDir(), Utf8ToWide(root_ / "home/Desktop"));
  EXPECT_EQ(access((root_ / "home/Desktop").c_str(), F_OK), 0);  // made when missing
  EXPECT_GT(GetFreeDiskSpaceMb(Utf8ToWide(root_.path())), 0.0);
  EXPECT_EQ(GetFreeDiskSpaceMb(u"/no/such/folder"), 0.0);
  EXPECT_NE(LogText().find("{UTILS}: path = /no/such/folder"), std::string::npos);
}

TEST_F(SystemTest, ExecuteRunsWithoutAShell) {
  EXPECT_EQ(Execute(u"/bin/sh", u"-c \"exit 5\"", true), 1);
  std::string log = LogText();
  EXPECT_NE(log.find("{UTILS}: exitCode = 5\r\n"), std::string::npos);
  EXPECT_NE(log.find("Execute('/bin/sh', '-c \"exit 5\"', true, 4294967295) completed with (1) result."),
            std::string::npos);
  // The parameters reach the program as they are: nothing is expanded.
  std::string out = root_ / "args";
  ASSERT_EQ(Execute(u"/bin/sh", u"-c \"printf %s \\\"$1\\\" > " + Utf8ToWide(out) + u"\" x \"$HOME;`id`\"", true), 1);
  EXPECT_EQ(testkit::ReadFile(out), "$HOME;`id`");
  // Only the standard descriptors reach the child.
  int fd = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(fd, 3);
  std::string probe = root_ / "fd";
  ASSERT_EQ(Execute(u"/bin/sh", u"-c \"test -e /proc/self/fd/" + IntToString(fd) + u"; echo $? > " +
                                    Utf8ToWide(probe) + u"\"", true), 1);
  close(fd);
  EXPECT_EQ(testkit::ReadFile(probe), "1\n");
  EXPECT_EQ(Execute(u"/bin/true", u"", false), 1);
  EXPECT_NE(LogText().find("No process was launched (hProcess == NULL)."), std::string::npos);
  EXPECT_EQ(Execute(u"/no/such/program", u"", true), 0);
  EXPECT_NE(LogText().find("ShellExecuteEx failed: error 2:"), std::string::npos);
}

TEST_F(SystemTest, RebootOutsideTheRealRootLeavesAMarker) {
  EXPECT_TRUE(RebootWindows());
  EXPECT_EQ(access((root_ / "var/run/reboot-requested").c_str(), F_OK), 0);
  EXPECT_NE(LogText().find("RebootWindows() completed with (true) result."), std::string::npos);
}

TEST_F(SystemTest, SystemLibrariesOnlyFromTheSystemFolder) {
  EXPECT_EQ(SystemLibraryPath(u"libnothere.so"), u"");
  Utils::SystemLibrary none(u"libnothere.so");
  EXPECT_EQ(none.handle(), nullptr);
  vxl::MakeDirs(root_ / "usr/lib/system32");
  ASSERT_TRUE(testkit::CopyFile("/lib/x86_64-linux-gnu/libz.so.1", root_ / "usr/lib/system32/libz.so.1") ||
              testkit::CopyFile("/usr/lib/x86_64-linux-gnu/libz.so.1", root_ / "usr/lib/system32/libz.so.1"));
  Utils::SystemLibrary z(u"libz.so.1");
  EXPECT_NE(z.handle(), nullptr);
  EXPECT_EQ(z.path(), Utf8ToWide(root_ / "usr/lib/system32/libz.so.1"));
  z.Unload();
  EXPECT_EQ(z.handle(), nullptr);
  { WOW64FSRedirectionWrapper w; }
  EXPECT_NE(LogText().find("WOW64FSRedirectionWrapper removed. Old state restored."), std::string::npos);
}

namespace {

class ServiceHelpersTest : public SystemTest {
 protected:
  void Install(const std::string& extra = "", const std::string& program = "vxlsvc_fixture") {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    std::u16string cmd = vxl::FromUtf8("\"" + testkit::BuildFile(program) + "\"" + extra);
    SC_HANDLE s = CreateServiceW(scm, u"fixture", u"Fixture", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
  }
  void TearDown() override { vxl::svc::StopService(u"fixture", 200); }
  bool Running() {
    return testkit::WaitFor([] { return !IsServiceStopped(u"fixture"); }, std::chrono::seconds(10));
  }
};

}  // namespace

TEST_F(ServiceHelpersTest, ExistStartStop) {
  EXPECT_FALSE(IsServiceExist(u"fixture"));
  EXPECT_NE(LogText().find("{UTILS}: Service not exist."), std::string::npos);
  EXPECT_NE(LogText().find("IsServiceExist(fixture) completed.\r\n"), std::string::npos);
  Install();
  EXPECT_TRUE(IsServiceExist(u"fixture"));
  EXPECT_TRUE(IsServiceStopped(u"fixture"));

  // Stopped: the interrogation's 1062 is not logged, the start is made.
  EXPECT_TRUE(StopService(nullptr, u"fixture"));
  EXPECT_EQ(Count(LogText(), "Stop control code sent."), 0u);
  EXPECT_TRUE(StartService(u"fixture"));
  EXPECT_EQ(LogText().find("ControlService failed"), std::string::npos);
  ASSERT_TRUE(Running());
  ASSERT_TRUE(testkit::WaitFor([] {
    ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ServiceHandle s(OpenServiceW(scm.get(), u"fixture", SERVICE_ALL_ACCESS));
    SERVICE_STATUS st{};
    return QueryServiceStatus(s.get(), &st) && st.dwCurrentState == SERVICE_RUNNING;
  }));
  // Running: its state is logged and nothing is started.
  EXPECT_TRUE(StartService(u"fixture"));
  EXPECT_NE(LogText().find("{UTILS}: Service state: 4\r\n"), std::string::npos);
  EXPECT_EQ(Count(LogText(), "StartService failed"), 0u);

  // Passes are short here (the sleeper is scaled): allow a loaded machine a few.
  int passes = 0;
  EXPECT_TRUE(StopService([&] { return ++passes < 50; }, u"fixture"));
  EXPECT_NE(LogText().find("Stop control code sent."), std::string::npos);
  EXPECT_NE(LogText().find("StopService(\"fixture\", 10) completed with (true) result."), std::string::npos);
  EXPECT_TRUE(IsServiceStopped(u"fixture"));
  EXPECT_FALSE(StartService(u"no such"));
  EXPECT_NE(LogText().find("OpenService failed: error 1060:"), std::string::npos);
}

TEST_F(ServiceHelpersTest, ServiceThatWillNotStopGivesFalseAfterItsPasses) {
  Install(" --hang");
  ASSERT_TRUE(StartService(u"fixture"));
  ASSERT_TRUE(Running());
  int passes = 0;
  EXPECT_FALSE(StopService([&] { return ++passes < 2; }, u"fixture"));
  EXPECT_EQ(passes, 2);
  // Ten attempts a pass: each sends a stop or finds the service pending.
  EXPECT_EQ(Count(LogText(), "Stop control code sent.") + Count(LogText(), "Service in pending state..."), 20u);
  EXPECT_NE(LogText().find("StopService(\"fixture\", 10) completed with (false) result."), std::string::npos);
}

TEST_F(ServiceHelpersTest, ServiceStuckInStopPending) {
  Install("", "instutils_pending_service");
  ASSERT_TRUE(StartService(u"fixture"));
  ASSERT_TRUE(Running());
  EXPECT_FALSE(StopService(nullptr, u"fixture"));
  std::string log = LogText();
  // The first attempt sends the stop; once the service reports it, the rest find it pending.
  size_t sent = Count(log, "Stop control code sent."), pending = Count(log, "{UTILS}: Service in pending state...");
  EXPECT_GE(sent, 1u);
  EXPECT_GE(pending, 1u);
  EXPECT_EQ(sent + pending, 10u);
  EXPECT_EQ(Count(log, "StopService(\"fixture\", 10) completed with (false) result."), 1u);
}

TEST(ServiceStates, PendingAndStopped) {
  struct Case {
    BOOL ok;
    DWORD error, state;
    bool pending, stopped;
  };
  testkit::TempRoot root;
  const Case cases[] = {
      {TRUE, 0, SERVICE_STOPPED, false, true},       {TRUE, 0, SERVICE_PAUSE_PENDING, true, false},
      {TRUE, 0, SERVICE_CONTINUE_PENDING, true, false}, {FALSE, 1061, SERVICE_STOP_PENDING, true, false},
      {FALSE, 1061, SERVICE_PAUSE_PENDING, false, false}, {FALSE, 1062, SERVICE_STOPPED, false, true},
      {FALSE, 6, SERVICE_STOPPED, false, false},
  };
  for (const Case& c : cases) {
    ServiceQuery q;
    q.ok = c.ok;
    q.error = c.error;
    q.status.dwCurrentState = c.state;
    EXPECT_EQ(IsPendingState(q), c.pending) << c.error << " " << c.state;
    EXPECT_EQ(IsStoppedState(q), c.stopped) << c.error << " " << c.state;
  }
  EXPECT_NE(LogText().find("::ControlService failed:error 6:"), std::string::npos);
  EXPECT_NE(LogText().find("::ControlService failed: error 6:"), std::string::npos);
}

#include "instutils/dynamic_symbol.h"

TEST_F(SystemTest, LateBoundFunctionsFromTheSystemFolder) {
  typedef const char* (*ZlibVersion)();
  try {
    common::dynamic_symbol_sys_t<ZlibVersion> missing(u"libz.so.1", "zlibVersion");
    FAIL();
  } catch (const common::dll_path_error& e) {
    EXPECT_EQ(*boost::get_error_info<common::tag_error_desc>(e), "Dll path not exist.");
    EXPECT_EQ(*boost::get_error_info<common::tag_wpath>(e), Utf8ToWide(root_ / "usr/lib/system32/libz.so.1"));
  }
  vxl::MakeDirs(root_ / "usr/lib/system32");
  ASSERT_TRUE(testkit::CopyFile("/lib/x86_64-linux-gnu/libz.so.1", root_ / "usr/lib/system32/libz.so.1") ||
              testkit::CopyFile("/usr/lib/x86_64-linux-gnu/libz.so.1", root_ / "usr/lib/system32/libz.so.1"));
  common::dynamic_symbol_sys_t<ZlibVersion> version(u"libz.so.1", "zlibVersion");
  ASSERT_NE(version.function, nullptr);
  EXPECT_NE(std::string(version.function()).find('.'), std::string::npos);
  common::dynamic_symbol_sys_t<ZlibVersion> none(u"libz.so.1", "noSuchSymbol");
  EXPECT_EQ(none.function, nullptr);
  EXPECT_NE(none.module, nullptr);
  common::dynamic_symbol_t<ZlibVersion> relative(u"libz.so.1", "zlibVersion");
  EXPECT_EQ(relative.module, nullptr);  // never along the search path
}

TEST_F(SystemTest, OpenUrlTriesTheDesktopThenTheBrowser) {
  std::string bin = root_ / "bin";
  vxl::MakeDirs(bin);
  auto tool = [&](const std::string& name, int code) {
    std::ofstream(bin + "/" + name) << "#!/bin/sh\necho \"" << name << " $1\" >> '" << root_ / "opened" << "'\nexit "
                                    << code << "\n";
    chmod((bin + "/" + name).c_str(), 0755);
  };
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", bin.c_str(), 1);
  tool("xdg-open", 0);
  tool("x-www-browser", 0);
  EXPECT_TRUE(OpenUrl(u"https://help.example.test/a b;c"));
  tool("xdg-open", 3);
  EXPECT_TRUE(OpenUrl(u"https://second.example.test/"));
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::ReadFile(root_ / "opened").find("x-www-browser") != std::string::npos; }));
  unlink((bin + "/x-www-browser").c_str());
  EXPECT_FALSE(OpenUrl(u"https://third.example.test/"));
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(testkit::ReadFile(root_ / "opened"),
            "xdg-open https://help.example.test/a b;c\nxdg-open https://second.example.test/\n"
            "x-www-browser https://second.example.test/\nxdg-open https://third.example.test/\n");
}
