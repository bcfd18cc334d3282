/*
 * Runs the update task through the console's task class and checks what the page makes of the
 * result. WriteUpdateTask puts a small shell script behind the task name, CScheduledTask starts
 * and queries it, and DecideUpdateTaskView turns running state, exit code, last run time and
 * pending reboot into the texts shown. Traces collects the error lines that the task calls emit
 * along the way. The view table and the reboot key are tested without any task.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "adminconsole/monitoring/scheduledtask.h"
#include "adminconsole/monitoring/versioninfo.h"
#include "com/activation.h"
#include "registry/registry.h"
#include "tasks/tasks.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

using namespace ADMIN_WC;

namespace {

// The task is written under the UTF-8 form of this name and queried with this UTF-16 form, so both
// have to come from the one constant.
const char16_t kName[] = u"Vexlor For Exchange Update Task";

// The console's calls run on threads that have initialised COM; so do the tests'.
struct ComThread : ::testing::Environment {
  void SetUp() override { ASSERT_GE(CoInitialize(nullptr), 0); }
  void TearDown() override { CoUninitialize(); }
};
// Registered while the program's globals are initialised, so COM is ready before the first test.
// gtest takes ownership of the object and deletes it.
const auto* const kCom = ::testing::AddGlobalTestEnvironment(new ComThread);

// Holds the error trace handler for one test. The handler captures this object, so the destructor
// has to unset it, or a later trace would write into a dead object.
struct Traces {
  Traces() {
    CScheduledTask::SetErrorTrace([this](const std::string& t) {
      std::lock_guard<std::mutex> l(lock);
      lines.push_back(t);
    });
  }
  ~Traces() { CScheduledTask::SetErrorTrace(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(lock);
    // Moves the lines out, so each Take returns only what was traced since the one before. The
    // result is built before the lock is released.
    return std::move(lines);
  }
  std::mutex lock;
  std::vector<std::string> lines;
};

// Replaces the task of that name with one running the given shell body. A failed ASSERT in here
// only leaves this helper; the calling test goes on, already marked as failed.
void WriteUpdateTask(const testkit::TempRoot& root, const std::string& body) {
  vxl::MakeDirs(root / "opt");
  ::chmod(root.path().c_str(), 0755);
  ::chmod((root / "opt").c_str(), 0755);
  std::string prog = root / "opt/updsvc.sh";
  ASSERT_TRUE(testkit::WriteFile(prog, "#!/bin/sh\n" + body + "\n"));
  ::chmod(prog.c_str(), 0755);
  std::string error;
  ASSERT_TRUE(vxl::tasks::WriteHourlyTask(Utf16ToUtf8(kName), 0, {prog}, &error)) << error;
}

// The page's check: status, then the exit code, as the page reads them.
UpdateTaskView Check(CScheduledTask& task, bool reboot = false) {
  SYSTEMTIME t = task.GetLastRunTime(kName);
  // Read before the exit code: a run that ends between the two calls still shows as running, and
  // the next check gets its result. The other way round, a code from before the end could be
  // paired with a finished state.
  bool running = task.GetStatus(kName);
  return DecideUpdateTaskView(running, task.GetExitCode(kName), t, reboot);
}

}  // namespace

TEST(ScheduledTask, MissingTask) {
  testkit::TempRoot root;
  Traces traces;
  CScheduledTask& task = tvk::singleton<CScheduledTask>::instance();
  SYSTEMTIME t = task.GetLastRunTime(kName);
  // Year 65535 with every other field 0 stands for no run time.
  EXPECT_EQ(t.year, 65535);
  EXPECT_EQ(t.month + t.day + t.hour + t.minute + t.second + t.ms + t.dayOfWeek, 0);
  // The second line is the error code as signed decimal: -2147024894 is 0x80070002, the code Start
  // throws below.
  EXPECT_EQ(traces.Take(), (std::vector<std::string>{"The system cannot find the task specified!", "-2147024894"}));
  EXPECT_FALSE(task.GetStatus(kName));
  EXPECT_EQ(traces.Take(), (std::vector<std::string>{"The system cannot find the task specified!", "-2147024894"}));
  // A missing task gives a code here and no exception, and the second trace line names the task
  // where the other two calls give a number.
  EXPECT_EQ(task.GetExitCode(kName), 0x41302u);
  EXPECT_EQ(traces.Take(), (std::vector<std::string>{"The system cannot find the task specified!",
                                                      "The system cannot find the task specified: Vexlor For Exchange Update Task"}));
  try {
    task.Start(kName);
    ADD_FAILURE() << "started a missing task";
  } catch (HRXEx& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.Code()), 0x80070002u);
    EXPECT_EQ(TaskStartErrorText(e.Code()), "Start Schedule Task Error: 80070002");
  }
  EXPECT_EQ(traces.Take(), (std::vector<std::string>{"The system cannot find the task specified!"}));

  // A task that cannot be read is not said to have failed: the page says it could not read it.
  HRESULT readError = 0;
  // The optional second argument carries the read error out. The returned code alone could not
  // tell the view that nothing was read.
  const std::uint32_t code = task.GetExitCode(kName, &readError);
  EXPECT_EQ(static_cast<std::uint32_t>(readError), 0x80070002u);
  UpdateTaskView v = DecideUpdateTaskView(false, code, task.GetLastRunTime(kName), false, readError);
  EXPECT_STREQ(v.status, "Task not read");
  EXPECT_EQ(v.arg1, "80070002");
  EXPECT_EQ(v.arg2, "");
  EXPECT_TRUE(v.finished);
  // A name that maps to no file name is no task either.
  EXPECT_EQ(task.GetExitCode(std::u16string(10240, u'x').c_str()), 0x41302u);
  EXPECT_EQ(task.GetExitCode(u"../../etc/passwd"), 0x41302u);
}

TEST(ScheduledTask, RunsAsThePageShowsThem) {
  testkit::TempRoot root;
  Traces traces;
  CScheduledTask& task = tvk::singleton<CScheduledTask>::instance();
  struct Case { const char* body; const char* status; const char* detail; } cases[] = {
      {"exit 0", "Success", ""},
      {"exit 9", "Failed", "Connection Error!"},
      {"exit 3", "Failed", "Look at vxupdater.log on Exit code = 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case rewrites the same task, and the state file of the previous run is then removed.
    // Without that, the second case would find the first one's result where it expects "Never
    // run".
    WriteUpdateTask(root, c.body);
    ::unlink(vxl::tasks::TaskStatePath(Utf16ToUtf8(kName)).c_str());
    UpdateTaskView before = Check(task);  // never run: said so, with no time and no failure
    EXPECT_STREQ(before.status, "Never run");
    EXPECT_EQ(before.arg1, "");
    EXPECT_EQ(task.GetExitCode(kName), 0x41303u);
    task.Start(kName);
    UpdateTaskView v{};
    ASSERT_TRUE(testkit::WaitFor([&] {
      v = Check(task);
      // A task that has never run counts as finished too, so finished alone could be true before
      // the started run is recorded. Waiting for a code other than 0x41303 rules that out.
      return v.finished && task.GetExitCode(kName) != 0x41303u;  // a recorded exit code
    }, std::chrono::seconds(20)));
    EXPECT_STREQ(v.status, c.status);
    EXPECT_STREQ(v.link, "Start");
    EXPECT_EQ(v.arg2, c.detail);
    EXPECT_FALSE(v.disableLink);
    // The same finished run with a reboot pending: the link is disabled.
    EXPECT_TRUE(Check(task, true).disableLink);
    SYSTEMTIME t = task.GetLastRunTime(kName);
    EXPECT_EQ(v.arg1, FormatTaskTime({t.year, t.month, t.day, t.hour, t.minute, t.second}));
  }
  // Querying an existing task must trace nothing, even before its first run.
  EXPECT_TRUE(traces.Take().empty());
}

TEST(ScheduledTask, RunningTaskAndSecondStart) {
  testkit::TempRoot root;
  Traces traces;
  std::string gate = root / "gate";
  // The script loops until the gate file exists, so the test decides how long the task stays
  // running and needs no guess at timing.
  WriteUpdateTask(root, "while [ ! -e '" + gate + "' ]; do sleep 0.05; done; exit 0");
  CScheduledTask& task = tvk::singleton<CScheduledTask>::instance();
  task.Start(kName);
  ASSERT_TRUE(testkit::WaitFor([&] { return task.GetStatus(kName); }, std::chrono::seconds(20)));
  UpdateTaskView v = Check(task);
  EXPECT_STREQ(v.link, "Check");
  EXPECT_STREQ(v.status, "Running");
  EXPECT_FALSE(v.finished);
  try {
    task.Start(kName);
    ADD_FAILURE() << "started twice";
  } catch (HRXEx& e) {
    // A second start is refused with 0x8004131F while the first run goes on. The view table below
    // shows the same code as "Running".
    EXPECT_EQ(static_cast<std::uint32_t>(e.Code()), 0x8004131Fu);
  }
  ASSERT_TRUE(testkit::WriteFile(gate, "x"));
  // Here finished is enough to wait for, as the task has already been seen running.
  ASSERT_TRUE(testkit::WaitFor([&] { return Check(task).finished; }, std::chrono::seconds(20)));
  EXPECT_STREQ(Check(task).status, "Success");
}

TEST(ScheduledTask, ViewTable) {
  SYSTEMTIME t;
  t.year = 2011; t.month = 3; t.day = 7; t.hour = 14; t.minute = 5; t.second = 9;
  // A running task wins over the other inputs: its link stays enabled even with a reboot pending.
  // Code 0x8004131F has the same effect with running false. Other failure codes are printed in hex
  // without a prefix, so 0x41306 appears as 41306.
  struct Case { bool running; std::uint32_t code; bool reboot; const char* link; const char* status;
                const char* arg2; bool disable, finished; } cases[] = {
      {true, 0, true, "Check", "Running", "", false, false},
      {false, 0x8004131Fu, true, "Check", "Running", "", false, false},
      {false, 0, false, "Start", "Success", "", false, true},
      {false, 0, true, "Start", "Success", "", true, true},
      {false, 9, false, "Start", "Failed", "Connection Error!", false, true},
      {false, 0x41306, true, "Start", "Failed", "Look at vxupdater.log on Exit code = 41306", true, true},
      {false, 0x41303, false, "Start", "Never run", "", false, true},
  };
  for (const auto& c : cases) {
    UpdateTaskView v = DecideUpdateTaskView(c.running, c.code, t, c.reboot);
    EXPECT_STREQ(v.link, c.link);
    EXPECT_STREQ(v.status, c.status);
    EXPECT_EQ(v.arg2, c.arg2);
    EXPECT_EQ(v.disableLink, c.disable);
    EXPECT_EQ(v.finished, c.finished);
    if (c.finished) {
      // "Never run" drops the time although a valid one was passed in.
      EXPECT_EQ(v.arg1, std::string(c.status) == "Never run" ? "" : "07.03.2011 14:05:09");
    }
  }
  EXPECT_FALSE(RebootPending(""));
  // One character for each UTF-8 length from one to four bytes; the last is a surrogate pair in
  // UTF-16 and must come out as a single character.
  EXPECT_EQ(Utf16ToUtf8(u"Aé€\U0001F600"), "Aé€\U0001F600");
}

TEST(ScheduledTask, PendingRebootKey) {
  testkit::TempRoot root;
  const std::string path = "SOFTWARE\\Vexlor\\Updater\\RebootRequired";
  EXPECT_FALSE(RebootPending(path));
  EXPECT_FALSE(RebootPending(""));  // never the hive itself
  HKEY key = nullptr;
  // The key is created without any value, since its existence alone means that a reboot is
  // pending.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Updater\\RebootRequired", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  RegCloseKey(key);
  EXPECT_TRUE(RebootPending(path));
  // Key names are matched without regard to case.
  EXPECT_TRUE(RebootPending("software\\vexlor\\updater\\rebootrequired"));
  // Asked again now that the hive holds a key: an empty path still means no reboot.
  EXPECT_FALSE(RebootPending(""));
}
