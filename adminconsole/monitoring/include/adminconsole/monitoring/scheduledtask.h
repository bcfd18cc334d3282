// The update task as the console sees it: the console machine's scheduled task,
// opened by name through the scheduler's COM classes for every operation, with the
// scheduler's failure values. Each call needs a thread that has initialised COM.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/hrx.h"
#include "support/singleton.h"
#include "tasks/comscheduler.h"

namespace ADMIN_WC {

// Last run time as eight 16-bit fields, local time.
using SYSTEMTIME = ::SYSTEMTIME;

class CScheduledTask {
 public:
  virtual ~CScheduledTask() = default;

  // Starts the task now; throws HRXEx with the failing code (0x80070002 for a name
  // no task bears, 0x8004131F while it runs).
  void Start(const char16_t* name);
  // Year 65535 and every other field 0 when the task cannot be read.
  SYSTEMTIME GetLastRunTime(const char16_t* name);
  // True while the task runs.
  bool GetStatus(const char16_t* name);
  // The last run's exit code, 0x41303 when the task has not run yet, 0x41302 when it
  // cannot be read; readError, when given, gets the failure's code (0 when the code was read).
  std::uint32_t GetExitCode(const char16_t* name, HRESULT* readError = nullptr);

  // Error traces go here (the console's trace by default).
  static void SetErrorTrace(std::function<void(const std::string&)> trace);

 private:
  // The named task with one reference for the caller; the failing code (traced) else.
  HRESULT OpenTask(const char16_t* name, ITask** task);
};

// What the versions page shows for the task's state.
struct UpdateTaskView {
  const char* link;         // message key of the action link: "Start" or "Check"
  const char* status;       // message key of the status: "Running", "Success", "Failed",
                            // "Never run" or "Task not read"
  std::string arg1, arg2;   // the status text's arguments
  bool disableLink;         // a reboot is pending after a finished run
  bool finished;            // the check's result
};
// A task whose exit code could not be read (readError not 0) is not said to have failed:
// the status says it could not be read, with the code in hexadecimal.
UpdateTaskView DecideUpdateTaskView(bool running, std::uint32_t exitCode, const SYSTEMTIME& time,
                                    bool rebootPending, HRESULT readError = 0);

// A pending reboot: the key below HKEY_LOCAL_MACHINE exists. An empty path means none.
bool RebootPending(const std::string& keyPath);

std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace ADMIN_WC
