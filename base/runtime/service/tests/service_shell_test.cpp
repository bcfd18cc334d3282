/*
 * Exercises the service shell at three levels: option splitting and name decoding called directly,
 * ServiceMain run on a subclass that records its status reports, and a real service program
 * launched as child processes. The in-process runs use a counting worker to show whether start and
 * stop reached it. The program runs are judged from outside, by exit code, exact output, marker
 * lines below a temporary runtime root, registry values and the state the service manager gives.
 * The install test is one long sequence because its steps build on the state left by earlier ones.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "qvn/service.h"
#include "registry/registry.h"
#include "service/service.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using Options = QVN::CServiceImpl::OptionList;

// A POSIX exit status keeps just the low 8 bits, so a 32-bit service code must be cut the same way
// before comparing: 0x1234 would come back as 0x34.
int Low(std::uint32_t code) { return static_cast<int>(code & 0xFF); }

// Puts a program name in front, as in main's argv. The pointers refer to the by-value strings in
// `args`, which stay alive until the call has returned.
Options Split(std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>("prog")};
  for (auto& a : args) argv.push_back(&a[0]);
  return QVN::CServiceImpl::SplitOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(ServiceShellOptions, SplitIntoPairs) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // One or two leading dashes are stripped, so "---a" keeps one dash in its key and a lone "-"
  // gives an empty key. A word after an option becomes its value; a word with no option to belong
  // to gets an empty key, as "y" does once "x" has gone to "install".
  std::vector<Case> cases = {
      {{"-d", "-n", "TestService"}, {{"d", ""}, {"n", "TestService"}}},
      {{"--install", "x", "y"}, {{"install", "x"}, {"", "y"}}},
      {{"-x", "5", "-k"}, {{"x", "5"}, {"k", ""}}},
      {{"stray", "---a", "-"}, {{"", "stray"}, {"-a", ""}, {"", ""}}},
      {{}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(c.want, Split(c.args));
}

TEST(ServiceShellOptions, OwnOptionsAreTakenOut) {
  QVN::CServiceImpl shell(nullptr, "Vexlor KVD", "Vexlor Kavdeno", "");
  EXPECT_EQ(u"Vexlor KVD", shell.ServiceName());
  {
    // "-m" is followed by another option, so its value is empty. The walk stops at "-x", which the
    // shell does not know; "--appname z" behind it therefore stays for the worker, although the
    // shell accepts that option when it comes earlier.
    std::vector<std::string> a = {"prog", "-d", "-n", "TestService", "-m", "-x", "5", "--appname", "z"};
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(&s[0]);
    QVN::CServiceImpl s(nullptr, "Svc", "", "");
    s.SetOptions(QVN::CServiceImpl::SplitOptions(static_cast<int>(argv.size()), argv.data()));
    ASSERT_TRUE(s.TakeOwnOptions());
    EXPECT_TRUE(s.IsConsoleMode());
    EXPECT_FALSE(s.IsSingleInstance());
    EXPECT_EQ(u"TestService", s.ServiceName());
    EXPECT_EQ(QVN::CServiceImpl::kRun, s.mode());
    EXPECT_EQ((Options{{"x", "5"}, {"appname", "z"}}), s.options());
  }
  {
    // "-n" without a value ends the walk: it and what follows go to the worker.
    QVN::CServiceImpl s(nullptr, "Svc", "", "");
    // "-d" starts with a dash, so it is not taken as the value of "-n". "-i" was already consumed
    // by then and sets the mode, while "-d" and "-u" have no effect on the shell.
    s.SetOptions(Split({"-i", "-n", "-d", "-u"}));
    ASSERT_TRUE(s.TakeOwnOptions());
    EXPECT_EQ(QVN::CServiceImpl::kInstall, s.mode());
    EXPECT_FALSE(s.IsConsoleMode());
    EXPECT_EQ((Options{{"n", ""}, {"d", ""}, {"u", ""}}), s.options());
  }
  // An accepted name is placed between quotes in the installed image path, so a quote inside it
  // would end the argument early.
  for (const char* bad : {"a\"b", "a/b", "a\\b", ".."}) {
    QVN::CServiceImpl s(nullptr, "Svc", "", "");
    s.SetOptions(Split({"-n", bad}));
    EXPECT_FALSE(s.TakeOwnOptions()) << bad;
  }
}

// Names are UTF-8 whatever the locale; a byte that starts no valid sequence becomes one NUL.
TEST(ServiceShellOptions, NamesAreDecodedAsUtf8WithoutTheLocale) {
  // Results holding NULs are built with an explicit length, since the pointer constructor would
  // stop at the first one. In the overlong case 0xC0 is invalid and 0xAF is a continuation byte
  // that cannot start a sequence either, which gives two NULs.
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"Caf\xc3\xa9", u"Caf\u00e9"},
      {"\xe2\x82\xac 5", u"\u20ac 5"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\xff" "b", std::u16string(u"a\0b", 3)},
      {"\xc0\xaf", std::u16string(u"\0\0", 2)},              // overlong "/"
      {"\xed\xa0\x80", std::u16string(u"\0\0\0", 3)},      // a surrogate
      {"\xf4\x90\x80\x80", std::u16string(u"\0\0\0\0", 4)},  // past U+10FFFF
      {"x\xc3", std::u16string(u"x\0", 2)},                  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, QVN::CServiceImpl::Widen(c.in)) << c.in;
}

// A shell whose reports to the manager are recorded (and can be made to fail).
class RecordingShell : public QVN::CServiceImpl {
 public:
  // Service states start at 1, so a `fail_state` of 0 matches no report and lets them all succeed.
  RecordingShell(QVN::ServiceWorker* w, DWORD fail_state) : CServiceImpl(w, "Rec Svc", "", ""), fail_(fail_state) {}
  struct Report {
    DWORD state, exit;
  };
  // Returns a copy made under the lock, because ServiceMain may be adding reports on another
  // thread while the test reads.
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(m_);
    return reports_;
  }
  bool Seen(DWORD state) {
    for (auto& r : reports())
      if (r.state == state) return true;
    return false;
  }

 protected:
  bool RegisterControlHandler() override { return true; }
  // The report is recorded before the failure is decided, so a failed one appears in the list too.
  // The last error is set as a failing Win32 call would do, giving the shell a reason to pick up.
  bool ReportStatus(DWORD state, DWORD exit_code, DWORD) override {
    std::lock_guard<std::mutex> lock(m_);
    reports_.push_back({state, exit_code});
    if (state == fail_) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    return true;
  }

 private:
  std::mutex m_;
  std::vector<Report> reports_;
  DWORD fail_;
};

// The counters are atomic because the test polls them while ServiceMain runs the worker on another
// thread.
class CountingWorker : public QVN::ServiceWorker {
 public:
  explicit CountingWorker(std::int32_t rc = 0) : rc_(rc) {}
  std::int32_t Start() override {
    ++starts;
    return rc_;
  }
  void Stop() override { ++finishes; }
  std::atomic<int> starts{0}, finishes{0};

 private:
  std::int32_t rc_;
};

TEST(ServiceShellMain, FailedStartReportIsNotACleanStop) {
  // Both reports come before the worker's Start, so a failure of either must leave it uncalled.
  // ServiceMain runs on the test's own thread here and has to return without a stop control.
  for (DWORD failing : {SERVICE_START_PENDING, SERVICE_RUNNING}) {
    testkit::TempRoot root;
    CountingWorker w;
    RecordingShell shell(&w, failing);
    shell.ServiceMain();
    EXPECT_EQ(0, w.starts.load());
    auto r = shell.reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(SERVICE_STOPPED, r.back().state);
    EXPECT_NE(0u, r.back().exit);
  }
}

TEST(ServiceShellMain, StopControlEndsTheRunWithFinish) {
  struct Case {
    std::int32_t start_rc;
    DWORD exit;
  };
  // A worker failing with 5 is reported to the manager as ERROR_INVALID_PARAMETER, not as 5. That
  // run ends by itself, so no control is sent, yet the worker's Stop is still expected once.
  for (auto c : {Case{0, 0}, Case{5, ERROR_INVALID_PARAMETER}}) {
    testkit::TempRoot root;
    CountingWorker w(c.start_rc);
    RecordingShell shell(&w, 0);
    std::thread t([&] { shell.ServiceMain(); });
    if (c.start_rc == 0) {
      // Waiting for Start makes sure the stop control reaches a running worker, not a shell that
      // is still starting.
      ASSERT_TRUE(testkit::WaitFor([&] { return w.starts.load() == 1; }));
      shell.OnControl(SERVICE_CONTROL_STOP, 0);
    }
    t.join();
    EXPECT_EQ(1, w.finishes.load());
    auto r = shell.reports();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(SERVICE_START_PENDING, r[0].state);
    // Running is reported before the worker's Start is called, so it is the second report even
    // when Start fails.
    EXPECT_EQ(SERVICE_RUNNING, r[1].state);
    if (c.start_rc == 0) {
      EXPECT_TRUE(shell.Seen(SERVICE_STOP_PENDING));
    }
    EXPECT_EQ(SERVICE_STOPPED, r.back().state);
    EXPECT_EQ(c.exit, r.back().exit);
  }
}

// --- whole programs ------------------------------------------------------------------

class ServiceShellProgram : public ::testing::Test {
 protected:
  // A service left running by a failed step is stopped, not left behind.
  void TearDown() override { vxl::svc::StopService(u"FlowSvc", 2000); }
  testkit::Process Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    testkit::Process::Options o;
    o.args = std::move(args);
    o.env = std::move(env);
    return testkit::Process(testkit::BuildFile("qvnservice_testsvc"), o);
  }
  // A file that does not exist yet has to count as no lines: tests poll it before the first start
  // and check that a refused run left none.
  std::vector<std::string> Lines(const std::string& file) {
    std::vector<std::string> out;
    std::istringstream in(testkit::ReadFile(root_ / file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Gives 0, which is no valid service state, when the service cannot be opened or queried, so
  // polling loops simply keep waiting.
  DWORD State(const std::u16string& name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS st{};
    DWORD state = s && QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return state;
  }
  // Googletest builds a new fixture for each test, so the marker files start empty. The member is
  // destroyed after TearDown, which can still stop the service with the root in place.
  testkit::TempRoot root_;
};

TEST_F(ServiceShellProgram, HelpTextIsExact) {
  auto p = Run({"-h"});
  EXPECT_EQ(0, p.Wait());
  // The last line is printed by the worker's PrintHelp and must follow the shell's own list.
  EXPECT_EQ(
      "SYNTAX:\n\tservice.exe <parameters>\n\n\tsample: service.exe -d -n TestService\n\n\tparameters:\n\n"
      "\t\t-i or --install: install service to service manager\n"
      "\t\t-u or --uninstall: uninstall service from service manager\n"
      "\t\t-s or --start: start service by service manager\n"
      "\t\t-b or --stop: stop service by service manager\n"
      "\t\t-n or --appname: set process name\n"
      "\t\t-m or --multiple: allow multiple process copies\n"
      "\t\t-d or --debug: start process with console\n"
      "\t\t-h or --help: print this help\n"
      "\t\t-x: worker option\n",
      p.Output());
}

TEST_F(ServiceShellProgram, ConsoleRunIsSingleInstanceAndStopsOnSignal) {
  auto first = Run({"-d", "-n", "TestService"});
  ASSERT_TRUE(testkit::WaitFor([&] { return Lines("testsvc.started").size() == 1; }, 30s));
  // The working directory is the program's folder.
  EXPECT_EQ(std::to_string(first.pid()) + " " + testkit::BuildBinDir(), Lines("testsvc.started")[0]);

  auto second = Run({"-d", "-n", "TestService"});
  EXPECT_EQ(Low(QVN::kServiceAlreadyRunning), second.Wait());
  EXPECT_EQ("\nService already running.\n", second.Output());

  auto other_name = Run({"-d", "-n", "OtherService"});
  auto multiple = Run({"-d", "-m", "-n", "TestService"});
  // The lock goes by service name and "-m" passes it by, so both copies run beside the first. A
  // total of 3 also shows that the refused copy never started its worker.
  ASSERT_TRUE(testkit::WaitFor([&] { return Lines("testsvc.started").size() == 3; }, 30s));

  for (auto* p : {&first, &other_name, &multiple}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(0, p->Wait());
  }
  EXPECT_EQ(3u, Lines("testsvc.finished").size());

  // The lock went with the process: a new copy runs; SIGINT and SIGHUP stop it too.
  for (int sig : {SIGINT, SIGHUP}) {
    // The marker file keeps growing, so the wait is relative: the SIGINT round goes from 3 lines
    // to 4, the SIGHUP round from 4 to 5.
    size_t before = Lines("testsvc.started").size();
    auto again = Run({"-d", "-n", "TestService"});
    ASSERT_TRUE(testkit::WaitFor([&] { return Lines("testsvc.started").size() == before + 1; }, 30s));
    again.Signal(sig);
    EXPECT_EQ(0, again.Wait());
  }
}

TEST_F(ServiceShellProgram, UnknownOptionsGoToTheWorker) {
  // "stray" is not a shell option, so the walk ends at once and even "-d" is left over. The worker
  // refuses "refuse", which ends the run before "-d" is offered and before Start.
  auto p = Run({"stray", "-x", "5", "--appname", "foo", "-refuse", "-d"}, {});
  EXPECT_EQ(Low(QVN::kServiceBadOption), p.Wait());
  EXPECT_EQ("worker option []=[stray]\nworker option [x]=[5]\nworker option [appname]=[foo]\n"
            "worker option [refuse]=[]\n",
            p.Output());
  EXPECT_TRUE(Lines("testsvc.started").empty());

  auto bad = Run({"-d", "-n", "../evil"});
  EXPECT_EQ(Low(QVN::kServiceBadOption), bad.Wait());
  EXPECT_EQ("Invalid service name.\n", bad.Output());

  // In console mode the worker's own code becomes the exit code, and Stop still runs after the
  // failed Start.
  auto fails = Run({"-d", "-n", "FailSvc"}, {{"TESTSVC_START_FAIL", "5"}});
  EXPECT_EQ(5, fails.Wait());
  EXPECT_EQ(1u, Lines("testsvc.finished").size());
}

TEST_F(ServiceShellProgram, InstallStartStopRemoveThroughTheManager) {
  auto not_installed = Run({"-b", "-n", "FlowSvc"});
  EXPECT_EQ(Low(QVN::kServiceStopFailed), not_installed.Wait());
  EXPECT_EQ("Cannot stop service.\n", not_installed.Output());

  auto install = Run({"-i", "-n", "FlowSvc"});
  EXPECT_EQ(0, install.Wait());
  EXPECT_EQ("Service successfully installed.\n", install.Output());
  std::u16string image, desc;
  std::u16string key = vxl::svc::ConfigKey(u"FlowSvc");
  ASSERT_EQ(0, vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"ImagePath", &image));
  // The image path carries the name as "-n", so the process launched by the manager knows which
  // service it is.
  EXPECT_EQ(vxl::reg::FromUtf8("\"" + testkit::BuildFile("qvnservice_testsvc") + "\" -n \"FlowSvc\""), image);
  ASSERT_EQ(0, vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Description", &desc));
  EXPECT_EQ(u"Shell test service", desc);
  auto again = Run({"--install", "-n", "FlowSvc"});
  EXPECT_EQ(Low(QVN::kServiceInstallFailed), again.Wait());
  EXPECT_EQ("Cannot install service.\n", again.Output());

  // The delay is set on the start command because the service process reads it, in the worker's
  // Stop. Those 1500 ms keep the stop pending long enough for the 20 ms polling below to catch it.
  auto start = Run({"-s", "-n", "FlowSvc"}, {{"TESTSVC_FINISH_MS", "1500"}});
  EXPECT_EQ(0, start.Wait(60s));
  EXPECT_EQ("Service successfully started.\n", start.Output());
  ASSERT_TRUE(testkit::WaitFor([&] { return State(u"FlowSvc") == SERVICE_RUNNING; }, 30s));
  ASSERT_TRUE(testkit::WaitFor([&] { return Lines("testsvc.started").size() == 1; }, 30s));

  // Stop, watching the states pass.
  std::set<DWORD> seen;
  auto stop = Run({"-b", "-n", "FlowSvc"});
  while (stop.Running()) {
    seen.insert(State(u"FlowSvc"));
    usleep(20000);
  }
  EXPECT_EQ(0, stop.Wait());
  EXPECT_EQ("Service successfully stopped.\n", stop.Output());
  EXPECT_TRUE(seen.count(SERVICE_STOP_PENDING));
  // Checked without waiting: the stop command may return only once the service has really stopped.
  EXPECT_EQ(SERVICE_STOPPED, State(u"FlowSvc"));
  EXPECT_EQ(1u, Lines("testsvc.finished").size());

  // A plain start of the program (not by the manager) starts the installed service.
  auto plain = Run({"-n", "FlowSvc"});
  // The exit code is a failure although the service was started, since this process itself could
  // not connect to the manager as a service.
  EXPECT_EQ(Low(QVN::kServiceDispatcherFailed), plain.Wait(60s));
  EXPECT_EQ("Service successfully started.\n", plain.Output());
  ASSERT_TRUE(testkit::WaitFor([&] { return State(u"FlowSvc") == SERVICE_RUNNING; }, 30s));

  auto remove = Run({"-u", "-n", "FlowSvc"});
  EXPECT_EQ(0, remove.Wait(60s));
  EXPECT_EQ("Service successfully removed.\n", remove.Output());
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key));
  // The service was still running when it was removed, so the second finish line shows that
  // removal stops it first.
  EXPECT_EQ(2u, Lines("testsvc.finished").size());
  auto remove_again = Run({"-u", "-n", "FlowSvc"});
  EXPECT_EQ(Low(QVN::kServiceRemoveFailed), remove_again.Wait());
  EXPECT_EQ("Cannot remove service.\n", remove_again.Output());
  auto start_missing = Run({"-s", "-n", "FlowSvc"});
  EXPECT_EQ(Low(QVN::kServiceStartFailed), start_missing.Wait());
}

}  // namespace
