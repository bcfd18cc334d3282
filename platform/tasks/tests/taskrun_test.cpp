#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "tasks/taskrun.h"
#include "tasks/tasks.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

extern char** environ;

using namespace vxl::tasks;

namespace {

const char kName[] = "Update Task Of Tests";

std::string Script(const testkit::TempRoot& root, const std::string& file, const std::string& body) {
  std::string path = root / ("opt/" + file);
  vxl::MakeDirs(root / "opt");
  ::chmod((root / "opt").c_str(), 0755);
  ::chmod(root.path().c_str(), 0755);
  EXPECT_TRUE(testkit::WriteFile(path, "#!/bin/sh\n" + body + "\n"));
  ::chmod(path.c_str(), 0755);
  return path;
}

void WriteTask(const std::vector<std::string>& command) {
  std::string error;
  ASSERT_TRUE(WriteHourlyTask(kName, 5, command, &error)) << error;
}

bool Finished(std::uint32_t* code) {
  return testkit::WaitFor([&] {
    std::int32_t status = 0;
    return TaskStatus(kName, &status) == 0 && status == kTaskReady && TaskExitCode(kName, code) == 0 &&
           *code != std::uint32_t(kTaskTerminated);
  }, std::chrono::seconds(20));
}

}  // namespace

TEST(TaskRun, NeverRunAndUnknownNames) {
  testkit::TempRoot root;
  WriteTask({Script(root, "ok.sh", "exit 0")});
  RunTime t;
  t.year = 9;
  EXPECT_EQ(TaskMostRecentRunTime(kName, &t), kTaskHasNotRun);
  EXPECT_EQ(t.year, 0);
  EXPECT_EQ(t.day, 0);
  std::int32_t status = 0;
  EXPECT_EQ(TaskStatus(kName, &status), 0);
  EXPECT_EQ(status, kTaskReady);
  std::uint32_t code = 0;
  EXPECT_EQ(TaskExitCode(kName, &code), kTaskHasNotRun);

  // A garbage state file reads as never run.
  vxl::MakeDirs(root / "var/lib/vxltasks");
  ASSERT_TRUE(testkit::WriteFile(TaskStatePath(kName), std::string("start 2011 x\0\xff", 15)));
  EXPECT_EQ(TaskMostRecentRunTime(kName, &t), kTaskHasNotRun);
  EXPECT_EQ(TaskExitCode(kName, &code), kTaskHasNotRun);

  for (std::string name : {std::string("No Such Task"), std::string(10240, 'a'), std::string("../etc/passwd"),
                           std::string("a/b"), std::string()}) {
    SCOPED_TRACE(name.substr(0, 40));
    EXPECT_EQ(TaskMostRecentRunTime(name, &t), kTaskNotFound);
    EXPECT_EQ(TaskStatus(name, &status), kTaskNotFound);
    EXPECT_EQ(TaskExitCode(name, &code), kTaskNotFound);
    EXPECT_EQ(RunTask(name), kTaskNotFound);
  }
}

TEST(TaskRun, RecordsTimeExitCodeAndOutput) {
  testkit::TempRoot root;
  for (int exitCode : {0, 9, 3}) {
    SCOPED_TRACE(exitCode);
    WriteTask({Script(root, "run.sh", "echo \"run $1\"; read x && echo stdin-not-empty; exit $1"),
               std::to_string(exitCode)});
    ::unlink(TaskStatePath(kName).c_str());
    std::time_t before = std::time(nullptr);
    ASSERT_EQ(RunTask(kName), 0);
    std::uint32_t code = 77;
    ASSERT_TRUE(Finished(&code));
    EXPECT_EQ(code, std::uint32_t(exitCode));
    RunTime t;
    ASSERT_EQ(TaskMostRecentRunTime(kName, &t), 0);
    struct tm tm;
    localtime_r(&before, &tm);
    EXPECT_EQ(t.year, tm.tm_year + 1900);
    EXPECT_EQ(t.month, tm.tm_mon + 1);
    EXPECT_EQ(t.day, tm.tm_mday);
    std::string log = testkit::ReadFile(TaskLogPath(kName));
    EXPECT_NE(log.find("run " + std::to_string(exitCode)), std::string::npos) << log;
    EXPECT_EQ(log.find("stdin-not-empty"), std::string::npos) << log;
  }
  // A task deleted and written again under its name has not run.
  ASSERT_TRUE(DeleteTask(kName));
  EXPECT_FALSE(TaskExists(kName));
  WriteTask({Script(root, "ok.sh", "exit 0")});
  RunTime t;
  std::uint32_t code = 0;
  EXPECT_EQ(TaskMostRecentRunTime(kName, &t), kTaskHasNotRun);
  EXPECT_EQ(TaskExitCode(kName, &code), kTaskHasNotRun);
  EXPECT_NE(::access(TaskLogPath(kName).c_str(), F_OK), 0);
}

TEST(TaskRun, RunWhileRunningAndKilledRunner) {
  testkit::TempRoot root;
  std::string gate = root / "gate", started = root / "started";
  WriteTask({Script(root, "wait.sh",
                    ": > '" + started + "'; while [ ! -e '" + gate + "' ]; do sleep 0.05; done; exit 4")});
  ASSERT_EQ(RunTask(kName), 0);
  std::int32_t status = 0;
  ASSERT_TRUE(testkit::WaitFor([&] { return TaskStatus(kName, &status) == 0 && status == kTaskRunning; },
                               std::chrono::seconds(20)));
  EXPECT_EQ(RunTask(kName), kTaskAlreadyRunning);
  ASSERT_TRUE(testkit::WriteFile(gate, "x"));
  std::uint32_t code = 0;
  ASSERT_TRUE(Finished(&code));
  EXPECT_EQ(code, 4u);

  // A runner killed with its run leaves the task ready, the run marked as ended.
  ::unlink(gate.c_str());
  ::unlink(started.c_str());
  std::string runner = std::string(getenv("VXL_TASKRUN") ? getenv("VXL_TASKRUN") : "");
  if (runner.empty()) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    std::string self(buf, n);
    runner = self.substr(0, self.rfind('/') + 1) + "vxltaskrun";
  }
  std::string name = kName;
  char* argv[] = {&runner[0], &name[0], nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, runner.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return TaskStatus(kName, &status) == 0 && status == kTaskRunning; },
                               std::chrono::seconds(20)));
  // Killed once its program runs: the run is recorded as started, and the lock is the
  // runner's alone (a program still being started may hold it for a moment).
  ASSERT_TRUE(testkit::WaitFor([&] { return ::access(started.c_str(), F_OK) == 0; }, std::chrono::seconds(20)));
  ::kill(pid, SIGKILL);
  int ws;
  ::waitpid(pid, &ws, 0);
  EXPECT_EQ(TaskStatus(kName, &status), 0);
  EXPECT_EQ(status, kTaskReady);
  EXPECT_EQ(TaskExitCode(kName, &code), 0);
  EXPECT_EQ(code, std::uint32_t(kTaskTerminated));
  EXPECT_EQ(RunTask(kName), 0);  // the next run may start
  ASSERT_TRUE(testkit::WriteFile(gate, "x"));
  ASSERT_TRUE(Finished(&code));
  EXPECT_EQ(code, 4u);
}

// Readers of the status (a console's page, a waiting caller) ask about the runner's lock
// all the time; a runner starting meanwhile still takes the task, so no start is lost,
// and each start is seen as running or done once RunTask is back.
TEST(TaskRun, StartsWhileOthersReadTheStatusAllRun) {
  testkit::TempRoot root;
  const std::string runs = root / "runs";
  WriteTask({Script(root, "count.sh", "echo run >> '" + runs + "'; exit 6")});
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::int32_t status = 0;
        TaskStatus(kName, &status);
      }
    });
  const int kRuns = 20;
  int started = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(RunTask(kName), 0);
    ++started;
    std::uint32_t code = 0;
    ASSERT_TRUE(Finished(&code));
    EXPECT_EQ(code, 6u);
    // the run of this start, not the one before it
    std::string text = testkit::ReadFile(runs);
    std::size_t n = 0;
    for (std::size_t p = text.find("run"); p != std::string::npos; p = text.find("run", p + 1)) ++n;
    EXPECT_EQ(n, std::size_t(started));
    if (n != std::size_t(started)) break;
  }
  stop = true;
  for (auto& r : readers) r.join();
}

TEST(TaskRun, RefusedFilesAndAProgramThatCannotStart) {
  testkit::TempRoot root;
  std::string prog = Script(root, "p.sh", "exit 0");
  WriteTask({prog});
  ::chmod(TaskFilePath(kName).c_str(), 0666);
  EXPECT_EQ(RunTask(kName), kTaskAccessDenied);
  ::chmod(TaskFilePath(kName).c_str(), 0644);
  ::chmod(prog.c_str(), 0777);
  EXPECT_EQ(RunTask(kName), kTaskAccessDenied);
  ::chmod(prog.c_str(), 0644);  // not executable: the run records the start's error
  ASSERT_EQ(RunTask(kName), 0);
  std::uint32_t code = 0;
  ASSERT_TRUE(Finished(&code));
  EXPECT_EQ(code, 0x80070000u | EACCES);
}

TEST(TaskRun, StateRecordsAndTaskLines) {
  struct Case { const char* text; bool ran, finished; std::uint32_t code; } cases[] = {
      {"start 2011 3 1 7 14 5 0 0\nexit 0\n", true, true, 0},
      {"start 2011 3 1 7 14 5 0 0\nexit 4294967295\n", true, true, 4294967295u},
      {"start 2011 3 1 7 14 5 0 0\n", true, false, 0},
      {"start 2011 3 1 7 14 5 0 0\nexit 4294967296\n", false, false, 0},
      {"start 2011 13 1 7 14 5 0 0\n", false, false, 0},
      {"start 2011 3 1 7 14\n", false, false, 0},
      {"exit 0\n", false, false, 0},
      {"", false, false, 0},
      {"start 70000 3 1 7 14 5 0 0\n", false, false, 0},
  };
  for (const auto& c : cases) {
    RunRecord r = ParseRunRecord(c.text);
    EXPECT_EQ(r.ran, c.ran) << c.text;
    EXPECT_EQ(r.finished, c.finished) << c.text;
    EXPECT_EQ(r.exitCode, c.code) << c.text;
    if (r.ran) {
      EXPECT_EQ(FormatRunRecord(r), c.text);
    }
  }
  using V = std::vector<std::string>;
  struct Line { const char* text; bool ok; V command; } lines[] = {
      {"# T\nVXL_ROOT=/x\n5 * * * * root \"/opt/u.sh\" \"a b\"\n", true, {"/opt/u.sh", "a b"}},
      {"5 * * * * root \"/opt/u.sh\"\n", true, {"/opt/u.sh"}},
      {"5 * * * * root \"u.sh\"\n", false, {}},
      {"5 * * * * root /opt/u.sh\n", false, {}},
      {"5 * * * * root \"/opt/u.sh\n", false, {}},
      {"5 * * * * nobody \"/opt/u.sh\"\n", false, {}},
      {"# only a comment\n", false, {}},
      {"40 * * * * root \"/bin/vxltaskrun\" \"T\" \"/opt/u.sh\" \"x\"\n", true, {"/opt/u.sh", "x"}},
      {"40 * * * * root \"/bin/vxltaskrun\" \"T\"\n", false, {}},
      {"40 * * * * root \"/bin/vxltaskrun\" \"T\" \"u.sh\"\n", false, {}},
  };
  for (const auto& l : lines) {
    V command;
    EXPECT_EQ(ParseTaskCommand(l.text, &command), l.ok) << l.text;
    if (l.ok) {
      EXPECT_EQ(command, l.command) << l.text;
    }
  }
  struct Minute { const char* text; bool ok; int minute; } minutes[] = {
      {"# T\nVXL_ROOT=/x\n40 * * * * root \"/opt/u.sh\"\n", true, 40},
      {"0 * * * * root \"/opt/u.sh\"\n", true, 0},
      {"60 * * * * root \"/opt/u.sh\"\n", false, 0},
      {"*/5 * * * * root \"/opt/u.sh\"\n", false, 0},
      {"5 1 * * * root \"/opt/u.sh\"\n", false, 0},
      {"5 * *\n", false, 0},
      {"", false, 0},
  };
  for (const auto& m : minutes) {
    int minute = -1;
    EXPECT_EQ(ParseTaskMinute(m.text, &minute), m.ok) << m.text;
    if (m.ok) {
      EXPECT_EQ(minute, m.minute) << m.text;
    }
  }
}

// The hourly line starts the runner, so that the scheduler's own runs are recorded; the
// timer of a root without a system cron runs it on its schedule (a short period here).
TEST(TaskRun, ScheduledRunsGoThroughTheRunner) {
  testkit::TempRoot root;
  std::string runs = root / "runs";
  std::string prog = Script(root, "count.sh", "echo run >> '" + runs + "'; exit 5");
  WriteTask({prog});
  const std::string runner = TaskRunnerPath();
  EXPECT_EQ(testkit::ReadFile(TaskFilePath(kName)),
            "# " + std::string(kName) + "\nVXL_ROOT=" + root.path() + "\n5 * * * * root \"" + runner + "\" \"" + kName +
                "\" \"" + prog + "\"\n");
  std::vector<std::string> command;
  ASSERT_EQ(ReadTaskCommand(kName, &command), 0);
  EXPECT_EQ(command, std::vector<std::string>{prog});

  testkit::Process::Options opts;
  opts.args = {"--timer"};
  opts.env = {{"VXL_TASK_PERIOD", "1"}};
  testkit::Process timer(runner, opts);
  auto count = [&] {
    std::string text = testkit::ReadFile(runs);
    std::size_t n = 0;
    for (std::size_t p = text.find("run"); p != std::string::npos; p = text.find("run", p + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(testkit::WaitFor([&] { return count() >= 2; }, std::chrono::seconds(60))) << timer.Output();
  std::uint32_t code = 0;
  ASSERT_TRUE(Finished(&code));
  EXPECT_EQ(code, 5u);

  // one timer per root
  testkit::Process second(runner, opts);
  EXPECT_EQ(second.Wait(), 3);
  EXPECT_EQ(timer.Stop(), 0);

  // a runner that others may change makes the line's task refused
  std::string copy = root / "opt/vxltaskrun";
  ASSERT_TRUE(testkit::CopyFile(runner, copy, 0757));
  const char* env = ::getenv("VXL_TASKRUN");
  const std::string before = env ? env : "";
  ::setenv("VXL_TASKRUN", copy.c_str(), 1);
  WriteTask({prog});  // written without the runner it cannot trust
  EXPECT_EQ(testkit::ReadFile(TaskFilePath(kName)).find(copy), std::string::npos);
  ASSERT_TRUE(testkit::WriteFile(TaskFilePath(kName), "40 * * * * root \"" + copy + "\" \"T\" \"" + prog + "\"\n"));
  EXPECT_EQ(ReadTaskCommand(kName, &command), kTaskAccessDenied);
  if (before.empty()) ::unsetenv("VXL_TASKRUN");
  else ::setenv("VXL_TASKRUN", before.c_str(), 1);
}
