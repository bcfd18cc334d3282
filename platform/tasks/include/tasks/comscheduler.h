// The machine's task scheduler as COM objects: the in-process class CLSID_CTaskScheduler
// opens a task by name (ITaskScheduler::Activate) as an ITask, which starts the task and
// reads its last run time, status and exit code. Tasks are the recorded tasks of this
// layer (tasks.h, taskrun.h); the class is registered in every process that links the
// layer, so CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, ...)
// finds it on any thread that has initialised COM.
//
// Results:
//   Activate             0x80070002 for a name no task bears (also one that maps to no
//                        plain file name) and for a task whose trigger record marks it for
//                        the newer scheduler only, E_NOINTERFACE for an interface other than
//                        ITask, the record's error for a damaged trigger record
//   GetTriggerCount,
//   GetTriggerString     the record's "text" triggers in order (none without a record)
//   Run                  0, 0x8004131F while the task runs, 0x80070005 for a task file or
//                        program that group or others may write, another failure code
//   GetMostRecentRunTime 0, or 0x41303 with every field 0 when the task never ran
//   GetStatus            0 with 0x41301 while the task runs, else 0x41300
//   GetExitCode          0, or 0x41303 (the code unchanged) when the task never ran
#pragma once

#include "com/bstr.h"
#include "com/object.h"
#include "tasks/taskrun.h"

// Last run time, local: year, month, day of week, day, hour, minute, second, milliseconds.
typedef vxl::tasks::RunTime SYSTEMTIME;

struct ITask : public IUnknown {
  STDMETHOD(Run)() = 0;
  STDMETHOD(GetMostRecentRunTime)(SYSTEMTIME* time) = 0;
  STDMETHOD(GetStatus)(HRESULT* status) = 0;
  STDMETHOD(GetExitCode)(DWORD* exitCode) = 0;
  // The worded triggers of the task's trigger record (scheduler.h); a text is a new string
  // the caller frees with SysFreeString. E_INVALIDARG past the count.
  STDMETHOD(GetTriggerCount)(WORD* count) = 0;
  STDMETHOD(GetTriggerString)(WORD trigger, LPWSTR* text) = 0;
};

struct ITaskScheduler : public IUnknown {
  STDMETHOD(Activate)(LPCWSTR name, REFIID riid, IUnknown** task) = 0;
};

// {148BD524-A2AB-11CE-B11F-00AA00530503}
VXL_COM_INTERFACE(ITask, 0x148BD524, 0xA2AB, 0x11CE, 0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03)
// {148BD527-A2AB-11CE-B11F-00AA00530503}
VXL_COM_INTERFACE(ITaskScheduler, 0x148BD527, 0xA2AB, 0x11CE, 0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03)

inline constexpr IID IID_ITask = vxl::com::InterfaceId<ITask>::value;
inline constexpr IID IID_ITaskScheduler = vxl::com::InterfaceId<ITaskScheduler>::value;

// {148BD52A-A2AB-11CE-B11F-00AA00530503}: registered in process when the layer is loaded.
extern const CLSID CLSID_CTaskScheduler;

constexpr HRESULT SCHED_S_TASK_READY = 0x00041300;
constexpr HRESULT SCHED_S_TASK_RUNNING = 0x00041301;
constexpr HRESULT SCHED_S_TASK_DISABLED = 0x00041302;
constexpr HRESULT SCHED_S_TASK_HAS_NOT_RUN = 0x00041303;
constexpr HRESULT SCHED_E_ALREADY_RUNNING = static_cast<HRESULT>(0x8004131Fu);
