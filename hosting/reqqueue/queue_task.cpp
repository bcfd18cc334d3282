/*
 * Turns a caller's request array into a self-contained task and later runs it as a late-bound COM
 * call. The constructor deep-copies the array through CopyIndirect, so the task can outlive the
 * caller's memory. RunTask then has OnProceededRequest read the class, the method number and the
 * arguments, activate the component through the components host and invoke it. Failures while
 * running end as trace lines. Two process-wide counters follow the tasks and are passed to the
 * statistics object, if one is set.
 */
#include "queue_task.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "com/remote.h"
#include "hosting/host_support.h"

namespace {

const char16_t kSource[] = u".\\queue_task.cpp";
// Not owned. While it is null the counters still move but nothing is published, so it must be
// reset before the object behind it is destroyed.
std::atomic<IQueueStatistics*> g_stats{nullptr};

void CountQueueSize(int delta) {
  std::int32_t v = QueueCounters::QueueSize().fetch_add(delta) + delta;
  if (IQueueStatistics* s = g_stats.load()) s->PublishQueueSize(v);
}

void CountBusy(int delta) {
  std::int32_t v = QueueCounters::BusyThreads().fetch_add(delta) + delta;
  if (IQueueStatistics* s = g_stats.load()) s->PublishBusyThreads(v);
}

void TraceError(int line, const std::u16string& text) { vxlhost::TraceError(kSource, line, text); }

std::atomic<bool> g_stopping{false};

// How long a request waits for its components host to be there again (it may be starting
// again, or not yet joined to the store): 30 s; VXL_REQQUEUE_HOST_RETRY_MS shortens it for
// tests.
std::chrono::milliseconds HostRetryWindow() {
  // The variable counts only when all of it is a number from 0 to 3600000: "1500" gives 1.5 s,
  // while "5s" or "-1" falls back to 30 s.
  if (const char* v = std::getenv("VXL_REQQUEUE_HOST_RETRY_MS")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end && *end == 0 && n >= 0 && n <= 3600000) return std::chrono::milliseconds(n);
  }
  return std::chrono::seconds(30);
}

// The host could not be reached or could not serve yet: its start failed or is under way,
// it died during the call, or it answered that it has not joined the store (E_INVALIDARG,
// also a component's own failed join). A class the host does not know or does not hand
// out is no such failure.
bool HostNotThere(HRESULT hr) {
  return hr == E_INVALIDARG || hr == CO_E_SERVER_EXEC_FAILURE || hr == vxl::com::kDeadPeer ||
         hr == RPC_E_DISCONNECTED || hr == RPC_E_SERVER_DIED || hr == CO_E_OBJNOTCONNECTED || hr == E_ABORT;
}

// Closes the apartment on every path out of a request.
struct ApartmentScope {
  ApartmentScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ApartmentScope() { CoUninitialize(); }
};

struct HrError {
  HRESULT hr;
};

void Check(HRESULT hr) {
  if (FAILED(hr)) throw HrError{hr};
}

}  // namespace

std::atomic<std::int32_t>& QueueCounters::QueueSize() {
  static std::atomic<std::int32_t> v{0};
  return v;
}
std::atomic<std::int32_t>& QueueCounters::BusyThreads() {
  static std::atomic<std::int32_t> v{0};
  return v;
}

void SetQueueStatistics(IQueueStatistics* stats) { g_stats = stats; }

HRESULT CopyIndirect(VARIANT* dst, const VARIANT* src, int depth) {
  // Each by-ref hop and each array level costs one depth, so a VARIANT that refers to itself ends
  // with an error instead of endless recursion.
  if (depth > 8) return DISP_E_BADVARTYPE;
  VARIANT tmp;
  VariantInit(&tmp);
  if (src->vt & VT_BYREF) {
    if (!src->byref) return E_POINTER;
    VARTYPE base = src->vt & ~VT_BYREF;
    if (base == VT_VARIANT) return CopyIndirect(dst, static_cast<const VARIANT*>(src->byref), depth + 1);
    VARIANT v;
    VariantInit(&v);
    v.vt = base;
    // Cases are grouped by width, as only the bits are moved: VT_BOOL travels as a SHORT, VT_ERROR
    // as a LONG. By-ref types not listed, VT_R8 for one, are refused.
    switch (base) {
      case VT_I1: case VT_UI1: v.bVal = *static_cast<const BYTE*>(src->byref); break;
      case VT_I2: case VT_UI2: case VT_BOOL: v.iVal = *static_cast<const SHORT*>(src->byref); break;
      case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR:
        v.lVal = *static_cast<const LONG*>(src->byref); break;
      case VT_I8: case VT_UI8: v.llVal = *static_cast<const LONGLONG*>(src->byref); break;
      case VT_BSTR: v.bstrVal = *static_cast<BSTR*>(src->byref); break;
      case VT_UNKNOWN: case VT_DISPATCH: v.punkVal = *static_cast<IUnknown**>(src->byref); break;
      case VT_ARRAY | VT_VARIANT: v.parray = *static_cast<SAFEARRAY**>(src->byref); break;
      default: return DISP_E_BADVARTYPE;
    }
    return CopyIndirect(dst, &v, depth + 1);  // v is borrowed
  }
  if (src->vt == (VT_ARRAY | VT_VARIANT) && src->parray) {
    SAFEARRAY* in = src->parray;
    if (in->cDims != 1) return DISP_E_BADVARTYPE;
    // Keeps the lower bound, so the copy is indexed like the caller's array. New elements start as
    // VT_EMPTY, which lets SafeArrayDestroy clean up a half-filled copy.
    SAFEARRAY* out = SafeArrayCreateVector(VT_VARIANT, in->rgsabound[0].lLbound, in->rgsabound[0].cElements);
    if (!out) return E_OUTOFMEMORY;
    auto* s = static_cast<const VARIANT*>(in->pvData);
    auto* d = static_cast<VARIANT*>(out->pvData);
    for (ULONG i = 0; i < in->rgsabound[0].cElements; ++i) {
      HRESULT hr = CopyIndirect(&d[i], &s[i], depth + 1);
      if (FAILED(hr)) {
        SafeArrayDestroy(out);
        return hr;
      }
    }
    tmp.vt = src->vt;
    tmp.parray = out;
  } else {
    // Strings are duplicated here, which ends the borrowing; interface pointers gain a reference
    // and still lead to the same object.
    HRESULT hr = VariantCopy(&tmp, src);
    if (FAILED(hr)) return hr;
  }
  // dst is touched only once the copy is complete, so after a failure it still holds its old
  // value.
  VariantClear(dst);
  *dst = tmp;
  return S_OK;
}

void CQueueTask::SetStopping(bool stopping) { g_stopping.store(stopping); }

std::int32_t CQueueTask::PriorityOf(RequestPriority p) {
  switch (p) {
    case rpLow: return 1;
    case rpNormal: return 2;
    case rpHight: return 3;
    default: return 2;
  }
}

CQueueTask::CQueueTask(RequestPriority priority, SAFEARRAY* request)
    : QVN::CMessage(kRequestMessageId, PriorityOf(priority)) {
  VariantInit(&container_);
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_ARRAY | VT_VARIANT;
  src.parray = request;
  HRESULT hr = CopyIndirect(&container_, &src);
  if (FAILED(hr)) throw std::runtime_error(std::to_string(hr));
  // Counted last: when the copy fails the constructor throws, the destructor never runs, and an
  // earlier +1 would stay for good.
  CountQueueSize(+1);
}

CQueueTask::~CQueueTask() {
  CountQueueSize(-1);
  VariantClear(&container_);
}

void CQueueTask::RunTask() {
  CTraceScope scope(kSource, __LINE__, u"CQueueTask::RunTask");
  // No exception leaves the try block below, so the matching -1 is reached and a failing request
  // does not end the thread that runs it.
  CountBusy(+1);
  try {
    if (m_id == kRequestMessageId) OnProceededRequest();
  } catch (const std::exception& e) {
    TraceError(__LINE__, vxlhost::Wide(e.what()));
  } catch (...) {
    TraceError(__LINE__, u"Unknown fatal error!");
  }
  CountBusy(-1);
}

void CQueueTask::OnProceededRequest() {
  CTraceScope scope(kSource, __LINE__, u"CQueueTask::OnProceededRequest");
  // Declared before the interface pointers and outside the try block, so cleanup releases them
  // while the apartment is still open.
  ApartmentScope apartment;
  std::vector<VARIANT> args;
  IVXLComponentsHost* host = nullptr;
  IVXLComponent* component = nullptr;
  IDispatch* target = nullptr;
  auto cleanup = [&] {
    for (auto& a : args) VariantClear(&a);
    args.clear();
    if (target) target->Release();
    if (component) component->Release();
    if (host) host->Release();
    target = nullptr;
    component = nullptr;
    host = nullptr;
  };
  try {
    const VARIANT* c = &container_;
    if ((c->vt & VT_BYREF) && c->byref && (c->vt & ~VT_BYREF) == VT_VARIANT)
      c = static_cast<const VARIANT*>(c->byref);
    SAFEARRAY* sa = nullptr;
    if (c->vt == (VT_ARRAY | VT_VARIANT))
      sa = c->parray;
    else if (c->vt == (VT_ARRAY | VT_VARIANT | VT_BYREF) && c->byref)
      sa = *static_cast<SAFEARRAY**>(c->byref);
    else
      throw std::runtime_error("Corrupted container!");
    if (!sa || sa->cDims < 1 || sa->rgsabound[0].cElements < 2)
      throw std::runtime_error("Corrupted container!");
    // Positions are counted from the lower bound: in an array based at 1, the class is at index 1
    // and the method number at 2.
    LONG lb = sa->rgsabound[0].lLbound;
    LONG n = static_cast<LONG>(sa->rgsabound[0].cElements);

    VARIANT e0;
    VariantInit(&e0);
    LONG idx = lb;
    Check(SafeArrayGetElement(sa, &idx, &e0));
    if (e0.vt != VT_BSTR) {
      VariantClear(&e0);
      throw std::runtime_error("Invalid type of array element 0. Must be BSTR.");
    }
    CComBSTR clsid;
    clsid.Attach(e0.bstrVal);

    VARIANT e1;
    VariantInit(&e1);
    idx = lb + 1;
    Check(SafeArrayGetElement(sa, &idx, &e1));
    if (e1.vt != VT_UI4) {
      VariantClear(&e1);
      throw std::runtime_error("Invalid type of array element 1. Must be UINT.");
    }
    DISPID dispid = static_cast<DISPID>(e1.ulVal);

    // Last argument first, as Invoke takes them.
    for (LONG i = n - 1; i >= 2; --i) {
      VARIANT a;
      VariantInit(&a);
      idx = lb + i;
      // An unreadable element becomes an empty argument, so the others keep their positions.
      if (FAILED(SafeArrayGetElement(sa, &idx, &a))) VariantInit(&a);
      // With n = 5, elements 4, 3 and 2 are pushed in that order, so args[0] is the last argument.
      args.push_back(a);
    }
    // The argument pointer leads into the vector's buffer, so args must not grow or be cleared
    // until Invoke has returned.
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr,
                      static_cast<UINT>(args.size()), 0};

    // A request queued before its host went away (restarted while the store is away, say)
    // is not lost: the activation is tried again, once a second, within the window.
    const auto deadline = std::chrono::steady_clock::now() + HostRetryWindow();
    for (;;) {
      HRESULT hr = CoCreateInstance(CLSID_VXLComponentsHost, nullptr, CLSCTX_LOCAL_SERVER,
                                    vxl::com::IidOf<IVXLComponentsHost>(), reinterpret_cast<void**>(&host));
      const bool hostFailed = FAILED(hr) || !host;
      if (!hostFailed) {
        hr = host->ActivateComponent(clsid, &component);
        if (SUCCEEDED(hr) && !component) hr = E_POINTER;
      }
      if (SUCCEEDED(hr)) break;
      if (host) host->Release();
      host = nullptr;
      if (component) component->Release();
      component = nullptr;
      // Check throws here and ends the loop. A failed creation of the host is retried whatever its
      // code, a failed activation only for the codes HostNotThere accepts. The deadline is tested
      // after an attempt, so a window of 0 still allows one.
      if (!(hostFailed || HostNotThere(hr)) || g_stopping.load() || std::chrono::steady_clock::now() >= deadline)
        Check(FAILED(hr) ? hr : E_POINTER);
      // Ten short sleeps instead of one long one, so SetStopping(true) is noticed within about 100
      // ms.
      for (int i = 0; i < 10 && !g_stopping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Check(component->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&target)));
    Check(target->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
    cleanup();
  } catch (const HrError& e) {
    cleanup();
    TraceError(__LINE__, vxlhost::Wide(std::to_string(e.hr)));
  } catch (const std::exception& e) {
    cleanup();
    TraceError(__LINE__, vxlhost::Wide(e.what()));
  } catch (...) {
    cleanup();
    TraceError(__LINE__, u"Unknown fatal error!");
  }
}
