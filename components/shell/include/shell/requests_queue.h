// The requests queue as the components reach it: one pointer per calling
// thread to the queue's local server (made anew when the server no longer
// answers), and the hand-over of a request container.
#pragma once

#include <mutex>
#include <unordered_map>

#include "com/activation.h"
#include "com/bstr.h"
#include "com/guid.h"
#include "com/variant.h"
#include "hosting/interfaces.h"
#include "support/hrx.h"
#include "support/request_container.h"
#include "win/types.h"

namespace vxlshell {

class CRequestsQueueHolder {
 public:
  CRequestsQueueHolder() = default;
  CRequestsQueueHolder(const CRequestsQueueHolder&) = delete;
  CRequestsQueueHolder& operator=(const CRequestsQueueHolder&) = delete;
  ~CRequestsQueueHolder() { ReleaseAll(); }

  // The calling thread's queue; a failed creation throws HRXEx.
  IVXLRequestsQueue* GetComponent() {
    const DWORD id = GetCurrentThreadId();
    IVXLRequestsQueue* p = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = map_.find(id);
      if (it != map_.end()) {
        p = it->second;
        map_.erase(it);
      }
    }
    if (p) {
      void* probe = nullptr;
      HRESULT hr = p->QueryInterface(GUID_NULL, &probe);
      if (SUCCEEDED(hr) && probe) static_cast<IUnknown*>(probe)->Release();
      if (hr != E_NOINTERFACE) {  // the server is gone
        p->Release();
        p = nullptr;
      }
    }
    if (!p) {
      HRX hr = CoCreateInstance(CLSID_VXLRequestsQueue, nullptr, CLSCTX_LOCAL_SERVER,
                                vxl::com::IidOf<IVXLRequestsQueue>(), reinterpret_cast<void**>(&p));
      if (!p) hr = E_POINTER;
    }
    std::lock_guard<std::mutex> g(lock_);
    auto& slot = map_[id];
    if (slot) slot->Release();
    slot = p;
    return p;
  }

  void ReleaseAll() {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& e : map_)
      if (e.second) e.second->Release();
    map_.clear();
  }

 private:
  std::mutex lock_;
  std::unordered_map<DWORD, IVXLRequestsQueue*> map_;
};

// VARIANT views of arguments for CRequestContainer::Add (which copies them).
inline VARIANT BstrArg(BSTR b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = b;
  return v;
}
inline VARIANT UI4Arg(ULONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = x;
  return v;
}
inline VARIANT BoolArg(VARIANT_BOOL b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = b;
  return v;
}

// The queued call of a component's method 1 (its Sync method): the container
// of 2 + arguments elements, [0] the class id text, [1] VT_UI4 1, then the
// arguments; PutRequest on the calling thread's queue. A failed HRESULT is
// raised as HRXEx; the container is cleared on every path.
inline void QueueSyncCall(CRequestsQueueHolder& queue, const CLSID& clsid, InvokeType type,
                          RequestPriority priority, std::initializer_list<VARIANT> arguments) {
  VARIANT container;
  VariantInit(&container);
  BSTR id = vxl::com::BstrFromString(vxl::com::GuidToWString(clsid));
  try {
    HRX hr = id ? S_OK : E_OUTOFMEMORY;
    CRequestContainer writer(&container, id, 1, static_cast<ULONG>(arguments.size()));
    for (const VARIANT& a : arguments) writer.Add(a);
    IVXLRequestsQueue* q = queue.GetComponent();
    hr = q->PutRequest(type, priority, container.parray);
  } catch (...) {
    VariantClear(&container);
    SysFreeString(id);
    throw;
  }
  VariantClear(&container);
  SysFreeString(id);
}

}  // namespace vxlshell
