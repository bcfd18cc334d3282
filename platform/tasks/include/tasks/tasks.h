// Scheduled tasks of the runtime root: one cron.d file per task in ROOT/etc/cron.d, run
// as root, and a detached run of a task's program. The file name is the task's name in
// lower case with blanks as "-" (other characters than letters, digits, "-" and "_"
// are refused).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vxl {
namespace tasks {

std::string TaskFilePath(const std::string& name);  // empty for a name that is refused

// Writes the task: every hour at `minute` the program with the arguments (each quoted),
// started through the task runner (TaskRunnerPath) when that is a file as safe to run as
// the program, else directly.
// The program must be an absolute path to a regular file that neither group nor others
// may write, in a folder they may not write either; the values may hold no double quote,
// "%" or control character. False (with *error) when refused or not written.
bool WriteHourlyTask(const std::string& name, int minute, const std::vector<std::string>& command,
                     std::string* error);
// True when the task's file is gone afterwards (also when there was none).
bool DeleteTask(const std::string& name);
bool TaskExists(const std::string& name);
// Starts the command detached (new session, output to /dev/null, no shell); true when
// it was started. With `ended`, that flag is set once the program has ended.
bool RunDetached(const std::vector<std::string>& command,
                 std::shared_ptr<std::atomic<bool>> ended = nullptr);

}  // namespace tasks
}  // namespace vxl
