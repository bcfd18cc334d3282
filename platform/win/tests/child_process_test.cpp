// Child programs as every part of the system starts them: what the child gets (descriptors,
// standard streams, folder, session, environment, signals) and how it is reaped.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "win/child_process.h"

namespace {

using namespace std::chrono_literals;

// Runs `script` under /bin/sh with the options and waits: its exit code.
int RunShell(const std::string& script, vxl::ChildOptions o = {}) {
  const pid_t pid = vxl::SpawnChild({"/bin/sh", "-c", script}, o);
  // No shell exit code is negative, so -1 can only mean that the start failed.
  if (pid < 0) return -1;
  return vxl::ExitCodeOf(vxl::WaitChild(pid));
}

// Sets up a parent with an extra descriptor, a blocked signal, an ignored signal and two
// variables, then has the child report its own state into the output file. The expected text is
// compared whole, so one inherited item too many fails the test.
TEST(ChildProcess, TheChildGetsWhatItsOptionsSay) {
  testkit::TempRoot root;
  const std::string out = root / "out.log";
  // A descriptor of ours that is not close-on-exec is not handed on.
  const int open = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be one of the standard streams, which the child does get.
  ASSERT_GE(open, 3);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The blocked mask and ignored signals both survive exec. The child can report zero for them
  // only if SpawnChild resets them.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
  testkit::ScopedEnv hidden("VXL_CHILD_TEST_HIDDEN", "1");
  testkit::ScopedEnv replaced("VXL_CHILD_TEST_REPLACED", "old");
  vxl::ChildOptions o;
  o.input = "/dev/null";
  o.output = out;
  o.folder = root.path();
  o.own_session = true;
  o.unset = {"VXL_CHILD_TEST_HIDDEN"};
  // The value "a=b" shows that an equals sign inside a value is passed on whole.
  o.set = {{"VXL_CHILD_TEST_REPLACED", "new"}, {"VXL_CHILD_TEST_ADDED", "a=b"}};
  // A process leads its own session when its session number equals its process number, so that
  // line prints 1. The masks are cut to signals 1 to 31; a blocked SIGTERM would show as 16384 and
  // an ignored SIGHUP as 1. The read meets the end of /dev/null at once, and the last line shows
  // that standard error goes to the same file.
  const std::string script =
      "echo fds $(ls /proc/self/fd | sort -n | tr '\\n' ' '); "
      "echo pwd $(pwd); "
      "echo session $(($(ps -o sid= -p $$) == $$)); "
      "echo env \"${VXL_CHILD_TEST_HIDDEN:-none}\" \"$VXL_CHILD_TEST_REPLACED\" \"$VXL_CHILD_TEST_ADDED\"; "
      // the standard signals (the C library keeps two real-time ones of its own)
      "echo blocked $((0x$(grep SigBlk /proc/self/status | cut -f2) & 0x7fffffff)); "
      "echo ignored $((0x$(grep SigIgn /proc/self/status | cut -f2) & 0x7fffffff)); "
      "read line || echo input empty; "
      "echo error >&2; exit 7";
  // The old line must still come first afterwards: output is appended, not truncated.
  testkit::WriteFile(out, "kept\n");
  EXPECT_EQ(RunShell(script, o), 7);
  // Restored before the comparison, so later tests in this process do not run with the changed
  // signals.
  sigaction(SIGHUP, &before, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(open);
  // "ls" itself opens the folder it lists: 3 is its own.
  EXPECT_EQ(testkit::ReadFile(out),
            "kept\n"
            "fds 0 1 2 3\n"
            "pwd " + root.path() + "\n"
            "session 1\n"
            "env none new a=b\n"
            "blocked 0\n"
            "ignored 0\n"
            "input empty\n"
            "error\n");
}

// The child compares its process group with its parent's and prints 1 when they are equal. Its
// output comes back through a pipe placed on its descriptor 1.
TEST(ChildProcess, ByDefaultTheChildSharesOurStreamsFolderAndGroup) {
  testkit::TempRoot root;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  vxl::ChildOptions o;
  o.dups = {{pipe_fds[1], 1}};
  const pid_t pid = vxl::SpawnChild({"/bin/sh", "-c", "echo $(pwd) $(($(ps -o pgid= -p $$) == $(ps -o pgid= -p $PPID)))"}, o);
  ASSERT_GT(pid, 0);
  ::close(pipe_fds[1]);
  // Our write end is closed by now, so the loop ends when the child's copies are gone. Reading
  // before waiting also keeps the child from blocking on a full pipe.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  EXPECT_EQ(vxl::ExitCodeOf(vxl::WaitChild(pid)), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(got, std::string(cwd) + " 1\n");
}

// The same bare name "true" starts with search_path and fails without it.
TEST(ChildProcess, ProgramsAlongPathOnlyWhenAsked) {
  vxl::ChildOptions search;
  search.search_path = true;
  const pid_t pid = vxl::SpawnChild({"true"}, search);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(vxl::ExitCodeOf(vxl::WaitChild(pid)), 0);
  // argv[0] apart from the program run
  vxl::ChildOptions named = search;
  named.program = "sh";
  // With -c and no further argument, the shell takes $0 from argv[0]. The test thus sees the given
  // name although "sh" is what runs.
  const pid_t other = vxl::SpawnChild({"given-name", "-c", "test \"$0\" = given-name"}, named);
  ASSERT_GT(other, 0);
  EXPECT_EQ(vxl::ExitCodeOf(vxl::WaitChild(other)), 0);
  // Cleared first, so the value checked below comes from this call.
  errno = 0;
  EXPECT_EQ(vxl::SpawnChild({"true"}), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Failures in the program, folder or output file come back from SpawnChild itself as -1 with
// errno, not as a child that exits early. The last case runs a directory, which exec refuses with
// EACCES; it also shows that an empty folder or output is not opened as a path, which would give
// ENOENT.
TEST(ChildProcess, AStartThatCannotBeMadeFailsWithItsReason) {
  testkit::TempRoot root;
  const struct {
    std::vector<std::string> argv;
    std::string folder, output;
    int error;
  } cases[] = {
      {{}, "", "", ENOENT},
      {{"/no/such/program"}, "", "", ENOENT},
      {{"/bin/true"}, root / "no-such-folder", "", ENOENT},
      {{"/bin/true"}, "", root / "no-such-folder/out.log", ENOENT},
      {{root.path()}, "", "", EACCES},
  };
  for (const auto& c : cases) {
    vxl::ChildOptions o;
    o.folder = c.folder;
    o.output = c.output;
    errno = 0;
    EXPECT_EQ(vxl::SpawnChild(c.argv, o), -1) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(errno, c.error) << (c.argv.empty() ? "" : c.argv[0]);
  }
}

TEST(ChildProcess, AReapedChildLeavesNoZombieAndItsStatusIsTold) {
  // -2 marks that the callback has not run yet. It is atomic because the callback may run on
  // another thread.
  std::atomic<int> status{-2};
  const pid_t pid = vxl::SpawnChild({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_GT(pid, 0);
  vxl::ReapChild(pid, [&](int s) { status = s; });
  ASSERT_TRUE(testkit::WaitFor([&] { return status != -2; }, 30s));
  EXPECT_TRUE(WIFSIGNALED(status.load()));
  // A death by signal is told as 128 plus its number, here 143.
  EXPECT_EQ(vxl::ExitCodeOf(status), 128 + SIGTERM);
  // Reaped: no process of that number is left, not even a zombie.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
