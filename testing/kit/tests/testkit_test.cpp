#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "testkit/testkit.h"
#include "win/runtime_root.h"
#include "win/types.h"

TEST(TestKit, TempRootSetsTheRuntimeRoot) {
  std::string path;
  {
    testkit::TempRoot root;
    path = root.path();
    EXPECT_EQ(vxl::RuntimeRoot(), path);
    EXPECT_EQ(vxl::RootPath("/var/run/x"), path + "/var/run/x");
    EXPECT_TRUE(vxl::MakeDirs(vxl::RootPath("a/b/c")));
  }
  EXPECT_FALSE(testkit::WaitFor([&] { return std::getenv("VXL_ROOT") && path == std::getenv("VXL_ROOT"); },
                                std::chrono::milliseconds(1)));
}

// What a test leaves running in its root or a root inside it ends with the root; a
// process of another root whose name only begins like it stays.
TEST(TestKit, TempRootEndsWhatRunsInItsFolders) {
  auto detached = [](const std::string& vxlRoot) {
    testkit::Process p("/bin/sh", {{"-c", "setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $!"}, {{"VXL_ROOT", vxlRoot}}, "", ""});
    EXPECT_EQ(p.Wait(), 0);
    return std::atoi(p.Output().c_str());
  };
  pid_t own = 0, inside = 0, other = 0;
  {
    testkit::TempRoot root;
    own = detached(root.path());
    inside = detached(root.path() + "/run");
    other = detached(root.path() + "-other");
    ASSERT_GT(own, 0);
    ASSERT_GT(inside, 0);
    ASSERT_GT(other, 0);
  }
  auto alive = [](pid_t p) {  // a zombie left to its new parent counts as ended
    std::ifstream st("/proc/" + std::to_string(p) + "/stat");
    std::string pid, comm, state;
    return bool(st >> pid >> comm >> state) && state != "Z";
  };
  EXPECT_FALSE(alive(own));
  EXPECT_FALSE(alive(inside));
  EXPECT_TRUE(alive(other));
  ::kill(other, SIGKILL);
}

TEST(TestKit, ChildProcessExitCodeAndOutput) {
  testkit::Process p("/bin/sh", {{"-c", "echo hello; exit 3"}, {}, "", ""});
  EXPECT_EQ(p.Wait(), 3);
  EXPECT_EQ(p.Output(), "hello\n");
}

TEST(TestKit, StopEndsAChild) {
  testkit::Process p("/bin/sleep", {{"30"}, {}, "", ""});
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Stop(std::chrono::seconds(2)), 128 + 15);
}

// A test started under a shell's background job inherits SIGINT and SIGQUIT ignored (and
// may block signals); the programs it starts get them at their defaults, so that a shell
// script's trap on SIGINT works as it does at a terminal.
TEST(TestKit, ChildrenStartWithDefaultSignals) {
  struct sigaction ignore {}, oldInt{}, oldQuit{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &oldMask);
  testkit::Process trapped("/bin/bash", {{"-c", "trap 'exit 7' INT; echo up; while :; do sleep 0.05; done"}, {}, "", ""});
  testkit::Process plain("/bin/sleep", {{"30"}, {}, "", ""});
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_TRUE(testkit::WaitFor([&] { return trapped.Output() == "up\n"; }, std::chrono::seconds(10)));
  trapped.Signal(SIGINT);
  EXPECT_EQ(trapped.Wait(std::chrono::seconds(10)), 7);
  plain.Signal(SIGTERM);
  EXPECT_EQ(plain.Wait(std::chrono::seconds(10)), 128 + SIGTERM);
}

TEST(WinBasics, HresultFromWin32) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), 0x80070005u);
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  SetLastError(ERROR_MORE_DATA);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}

// Two test processes asking for ports at the same time never get the same one,
// and no port comes from the range of outgoing connections.
TEST(TestKit, FreePortsAreNotSharedBetweenProcesses) {
  int pipefd[2], hold[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    ::close(hold[1]);
    for (int i = 0; i < 200; ++i) {
      const int port = testkit::FreePort();
      if (::write(pipefd[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
    }
    // Keep the reservations until the parent is done.
    char c;
    while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  ::close(hold[0]);
  std::set<int> mine;
  for (int i = 0; i < 200; ++i) {
    const int port = testkit::FreePort();
    ASSERT_GT(port, 0);
    ASSERT_LT(port, 32768);
    EXPECT_TRUE(mine.insert(port).second) << port;
  }
  std::set<int> theirs;
  int port = 0;
  while (theirs.size() < 200 && ::read(pipefd[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port))
    theirs.insert(port);
  EXPECT_EQ(theirs.size(), 200u);
  for (int p : theirs) EXPECT_EQ(mine.count(p), 0u) << p;
  ::close(pipefd[0]);
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A sanitizer's report counts; LeakSanitizer's own failure to run its check at exit does not.
TEST(TestKit, SanitizerReportsAreToldFromTheLeakCheckersOwnFailure) {
  const struct {
    const char* output;
    bool report;
  } cases[] = {
      {"fwhost: stopped\n", false},
      {"fwhost: stopped\nTracer caught signal 11: addr=0x950 pc=0x7f5c372e80f0 sp=0x7f5c331ffd10\n"
       "==15384==LeakSanitizer has encountered a fatal error.\n"
       "==15384==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1\n"
       "==15384==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)\n",
       false},
      {"==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010\n", true},
      {"==1==ERROR: LeakSanitizer: detected memory leaks\n", true},
      {"x.cpp:3:5: runtime error: signed integer overflow\nSUMMARY: UndefinedBehaviorSanitizer: undefined-behavior\n", true},
      {"==1==LeakSanitizer has encountered a fatal error.\n", true},  // without the tracer's line
      {"Tracer caught signal 11: addr=0x950\n==1==LeakSanitizer has encountered a fatal error.\n"
       "==2==ERROR: AddressSanitizer: SEGV on unknown address\n",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(testkit::HasSanitizerReport(c.output), c.report) << c.output;
}
