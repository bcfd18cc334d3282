/*
 * Starts a named Windows scheduled task, reads its state, last run time and exit code over COM,
 * and turns such readings into the texts of an update view. Start and the readers go through
 * OpenTask, which traces a failure and returns its code; assigning that code to an HRX raises it
 * again as HRXEx in the caller. The readers catch it and answer with a fallback value, while
 * DecideUpdateTaskView touches no COM and works on the values handed to it.
 */
#include "adminconsole/monitoring/scheduledtask.h"

#include <cstdio>
#include <mutex>

#include "adminconsole/monitoring/versioninfo.h"
#include "support/string_helpers.h"
#include "registry/registry.h"
#include "support/trace.h"
#include "com/activation.h"
#include "win/utf8.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"monitoring/scheduledtask.cpp";
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);
constexpr std::uint32_t kDisabled = 0x41302;
constexpr std::uint32_t kHasNotRun = 0x41303;

std::mutex g_traceLock;
std::function<void(const std::string&)> g_trace;

// An installed trace function takes the text in place of the log. It runs with g_traceLock held,
// so it must not call SetErrorTrace or trace an error through here: the mutex is not recursive.
void TraceError(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(g_traceLock);
    if (g_trace) {
      g_trace(text);
      return;
    }
  }
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, 0, QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale()));
}

std::string Name(const char16_t* name) { return name ? Utf16ToUtf8(name) : std::string(); }

}  // namespace

void CScheduledTask::SetErrorTrace(std::function<void(const std::string&)> trace) {
  std::lock_guard<std::mutex> lock(g_traceLock);
  g_trace = std::move(trace);
}

std::string Utf16ToUtf8(const std::u16string& in) { return vxl::ToUtf8(in); }

// Opens the task by name through a fresh scheduler object of this machine.
HRESULT CScheduledTask::OpenTask(const char16_t* name, ITask** task) {
  *task = nullptr;
  vxl::com::ComPtr<ITaskScheduler> scheduler;
  try {
    HRX hr = CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler,
                              scheduler.PutVoid());
    IUnknown* unknown = nullptr;
    hr = scheduler->Activate(name, IID_ITask, &unknown);
    *task = static_cast<ITask*>(unknown);
    return S_OK;
  } catch (HRXEx& e) {
    if (e.Code() == kNotFound) TraceError("The system cannot find the task specified!");
    else TraceError(std::to_string(e.Code()));
    return e.Code();
  }
}

// There is no catch here, unlike in the readers, so a failure to open or run the task reaches the
// caller as HRXEx.
void CScheduledTask::Start(const char16_t* name) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::CScheduledTask::Start");
  vxl::com::ComPtr<ITask> task;
  HRX hr = OpenTask(name, task.Put());
  hr = task->Run();
}

SYSTEMTIME CScheduledTask::GetLastRunTime(const char16_t* name) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::CScheduledTask::GetLastRunTime");
  SYSTEMTIME time;
  // The year stays at this impossible value when the read fails, which lets a caller tell a
  // failure from a real time.
  time.year = 65535;
  try {
    vxl::com::ComPtr<ITask> task;
    HRX hr = OpenTask(name, task.Put());
    hr = task->GetMostRecentRunTime(&time);
  } catch (HRXEx& e) {
    TraceError(std::to_string(e.Code()));
  }
  return time;
}

// False covers both a task that is not running and one that could not be read.
bool CScheduledTask::GetStatus(const char16_t* name) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::CScheduledTask::GetStatus");
  HRESULT status = kDisabled;
  bool running = false;
  try {
    vxl::com::ComPtr<ITask> task;
    HRX hr = OpenTask(name, task.Put());
    hr = task->GetStatus(&status);
    running = status == SCHED_S_TASK_RUNNING;
  } catch (HRXEx& e) {
    TraceError(std::to_string(e.Code()));
  }
  return running;
}

std::uint32_t CScheduledTask::GetExitCode(const char16_t* name, HRESULT* readError) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::CScheduledTask::GetExitCode");
  DWORD code = kDisabled;
  if (readError) *readError = 0;
  try {
    vxl::com::ComPtr<ITask> task;
    HRX hr = OpenTask(name, task.Put());
    // A task that never ran answers with a success code and leaves the exit code as it was.
    const HRESULT got = task->GetExitCode(&code);
    if (got == SCHED_S_TASK_HAS_NOT_RUN) code = kHasNotRun;
    else hr = got;
  } catch (HRXEx& e) {
    // The fallback alone could pass for a task's own result; readError is what tells a failed read
    // apart.
    code = kDisabled;
    if (readError) *readError = e.Code();
    if (e.Code() == kNotFound) TraceError("The system cannot find the task specified: " + Name(name));
    else TraceError(std::to_string(e.Code()));
  }
  return code;
}

UpdateTaskView DecideUpdateTaskView(bool running, std::uint32_t exitCode, const SYSTEMTIME& t,
                                    bool rebootPending, HRESULT readError) {
  if (running || exitCode == 0x8004131Fu) return {"Check", "Running", "", "", false, false};
  // This test must come before those on exitCode, which holds just the fallback after a failed
  // read and would end up as "Failed".
  if (readError != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(readError));
    return {"Start", "Task not read", hex, "", rebootPending, true};
  }
  // A task that has not run has no time nor result to show.
  if (exitCode == kHasNotRun) return {"Start", "Never run", "", "", rebootPending, true};
  TaskTime shown{t.year, t.month, t.day, t.hour, t.minute, t.second};
  if (exitCode == 0) return {"Start", "Success", FormatTaskTime(shown), "", rebootPending, true};
  return {"Start", "Failed", FormatTaskTime(shown), TaskFailureDetail(exitCode), rebootPending, true};
}

bool RebootPending(const std::string& keyPath) {
  // An empty path would open the hive itself: no key named, no reboot pending.
  if (keyPath.empty()) return false;
  HKEY key = nullptr;
  // The existence of the key is the whole answer, its values are not read. An open that fails for
  // any reason counts as no reboot pending.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != 0)
    return false;
  RegCloseKey(key);
  return true;
}

}  // namespace ADMIN_WC
