#include "tasks/comscheduler.h"

#include <string>

#include "com/activation.h"
#include "tasks/scheduler.h"
#include "tasks/tasks.h"
#include "win/utf8.h"

const CLSID CLSID_CTaskScheduler = {0x148BD52A, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};

namespace vxl {
namespace tasks {

namespace {

std::string Utf8(LPCWSTR in) { return in ? ToUtf8(std::u16string(in)) : std::string(); }

// One task, opened by name; each call reads the task's files anew.
class Task : public ::ITask {
 public:
  explicit Task(std::string name) : name_(std::move(name)) {}
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_ITask) return static_cast<::ITask*>(this);
    return nullptr;
  }
  STDMETHODIMP Run() override { return RunTask(name_); }
  STDMETHODIMP GetMostRecentRunTime(SYSTEMTIME* time) override {
    if (!time) return E_POINTER;
    return TaskMostRecentRunTime(name_, time);
  }
  STDMETHODIMP GetStatus(HRESULT* status) override {
    if (!status) return E_POINTER;
    std::int32_t s = 0;
    HRESULT hr = TaskStatus(name_, &s);
    if (hr == 0) *status = s;
    return hr;
  }
  STDMETHODIMP GetExitCode(DWORD* exitCode) override {
    if (!exitCode) return E_POINTER;
    std::uint32_t code = 0;
    HRESULT hr = TaskExitCode(name_, &code);
    if (hr == 0) *exitCode = code;
    return hr;
  }
  STDMETHODIMP GetTriggerCount(WORD* count) override {
    if (!count) return E_POINTER;
    RecordedTriggers r;
    HRESULT hr = ReadTaskTriggers(name_, &r);
    if (SUCCEEDED(hr)) *count = static_cast<WORD>(r.texts.size());
    return hr;
  }
  STDMETHODIMP GetTriggerString(WORD trigger, LPWSTR* text) override {
    if (!text) return E_POINTER;
    *text = nullptr;
    RecordedTriggers r;
    HRESULT hr = ReadTaskTriggers(name_, &r);
    if (FAILED(hr)) return hr;
    if (trigger >= r.texts.size()) return E_INVALIDARG;
    *text = SysAllocString(r.texts[trigger].c_str());
    return *text ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::string name_;
};

class Scheduler : public ::ITaskScheduler {
 public:
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_ITaskScheduler) return static_cast<::ITaskScheduler*>(this);
    return nullptr;
  }
  STDMETHODIMP Activate(LPCWSTR name, REFIID riid, IUnknown** task) override {
    if (!task) return E_POINTER;
    *task = nullptr;
    if (!name) return E_INVALIDARG;
    if (riid != IID_ITask && riid != IID_IUnknown) return E_NOINTERFACE;
    std::string n = Utf8(name);
    RecordedTriggers r;
    HRESULT hr = ReadTaskTriggers(n, &r);  // not found when neither task file nor record exists
    if (FAILED(hr)) return hr;
    if (r.newerOnly) return kTaskNotFound;
    auto* t = vxl::com::ComObject<Task>::Create(std::move(n));
    if (!t) return E_OUTOFMEMORY;
    *task = t;  // the count of one is the caller's
    return S_OK;
  }
};

// The class is the platform's: every process that links the layer has it.
struct Registrar {
  Registrar() {
    IClassFactory* factory = vxl::com::ClassFactory<Scheduler>::Create();
    if (factory) {
      CoRegisterClassObject(CLSID_CTaskScheduler, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
      factory->Release();
    }
  }
  ~Registrar() {
    if (cookie) CoRevokeClassObject(cookie);
  }
  DWORD cookie = 0;
};
const Registrar g_registrar;

}  // namespace

}  // namespace tasks
}  // namespace vxl
