// Recorded runs of a scheduled task. A run goes through the task runner
// (vxltaskrun, beside the calling program): it holds a lock on the task's lock file
// while the program runs and records the start time (local) and the exit code in the
// task's state file, each record written whole (temporary file, then rename). A runner
// that dies leaves the lock free, so nothing stays "running".
//
// State and log files live in ROOT/var/lib/vxltasks/<task file>.state and .lock, the
// program's output goes to ROOT/var/log/vxltasks/<task file>.log.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace vxl {
namespace tasks {

// Codes in the scheduler's own numbering.
constexpr std::int32_t kTaskReady = 0x41300;
constexpr std::int32_t kTaskRunning = 0x41301;
constexpr std::int32_t kTaskHasNotRun = 0x41303;
constexpr std::int32_t kTaskTerminated = 0x41306;  // exit code of a run whose runner died
constexpr std::int32_t kTaskNotFound = static_cast<std::int32_t>(0x80070002u);
constexpr std::int32_t kTaskAlreadyRunning = static_cast<std::int32_t>(0x8004131Fu);
constexpr std::int32_t kTaskAccessDenied = static_cast<std::int32_t>(0x80070005u);

struct RunTime {
  std::uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
};

struct RunRecord {
  bool ran = false;        // a start was recorded
  bool finished = false;   // an exit code was recorded for that start
  RunTime start;
  std::uint32_t exitCode = 0;
};

std::string TaskStatePath(const std::string& name);  // empty for a refused name
std::string TaskLockPath(const std::string& name);
std::string TaskLogPath(const std::string& name);

// The text of a state file; a text that is no record gives ran = false.
RunRecord ParseRunRecord(const std::string& text);
std::string FormatRunRecord(const RunRecord& record);

// The program line of a task file: the quoted values after "root" on its first
// line that is no comment and no setting; of a line that starts the runner
// ("RUNNER" "NAME" "PROGRAM" ...), the values after the task's name. False for
// anything else.
bool ParseTaskCommand(const std::string& fileText, std::vector<std::string>* command);

// The minute of an hourly task's line ("M * * * *"); false for any other schedule.
bool ParseTaskMinute(const std::string& fileText, int* minute);

// The runner: VXL_TASKRUN, else vxltaskrun beside the calling program.
std::string TaskRunnerPath();

// Reads the task's program line, refusing a file that is no plain file, is not
// owned by us or root, or that group or others may write. Error codes above.
std::int32_t ReadTaskCommand(const std::string& name, std::vector<std::string>* command);

// Reading side, each in the scheduler's codes.
std::int32_t TaskMostRecentRunTime(const std::string& name, RunTime* time);  // 0, kTaskHasNotRun, error
std::int32_t TaskStatus(const std::string& name, std::int32_t* status);      // 0 or error
std::int32_t TaskExitCode(const std::string& name, std::uint32_t* code);     // 0, kTaskHasNotRun, error
// Starts a recorded run now: 0, kTaskNotFound, kTaskAlreadyRunning, or another error.
std::int32_t RunTask(const std::string& name);

// The runner's own work (vxltaskrun NAME): lock, record the start, run the program
// with stdin /dev/null and its output in the task's log, record its exit code (or,
// when it cannot start, the error). Returns the runner's exit status.
int RunRecorded(const std::string& name);

// The timer of a runtime root that no system cron reads (vxltaskrun --timer): each task
// of ROOT/etc/cron.d runs through RunTask at its minute of every hour, or, with
// VXL_TASK_PERIOD=N (seconds), every N seconds from when the timer first sees it. One
// timer per root (a lock); returns when *stop is set.
int RunTimer(const volatile std::sig_atomic_t* stop);

}  // namespace tasks
}  // namespace vxl
