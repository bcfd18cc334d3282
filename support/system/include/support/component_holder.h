// Per-thread interface pointers to a component that lives in the components
// host. Each calling thread keeps its own pointer; a pointer that no longer
// answers (its server died) is replaced by a fresh activation through the host.
#pragma once

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <unordered_map>

#include "com/bstr.h"
#include "com/guid.h"
#include "com/object.h"
#include "hosting/interfaces.h"
#include "support/hrx.h"
#include "win/types.h"

namespace impl {

// Creates the components host (always as a local server), activates the
// component of the class id (registry form, with braces) and asks it for I.
// The slot receives the pointer; any failure throws HRXEx and leaves it null.
template <typename I>
void CreateComponentFromHost(I** slot, BSTR clsid) {
  *slot = nullptr;
  vxl::com::ComPtr<IVXLComponentsHost> host;
  HRX hr = CoCreateInstance(CLSID_VXLComponentsHost, nullptr, CLSCTX_LOCAL_SERVER,
                            vxl::com::IidOf<IVXLComponentsHost>(), host.PutVoid());
  vxl::com::ComPtr<IVXLComponent> component;
  hr = host->ActivateComponent(clsid, component.Put());
  if (!component) hr = E_POINTER;
  I* p = nullptr;
  hr = component->QueryInterface(vxl::com::IidOf<I>(), reinterpret_cast<void**>(&p));
  if (!p) hr = E_NOINTERFACE;
  *slot = p;
}

// The same, asking the component for IDispatch (the requests queue's callers).
void CreateDispatchFromHost(IDispatch** slot, BSTR clsid);

// Thread id -> that thread's pointer (one owned reference, or null).
template <typename I>
struct CThreadPtrMap {
  boost::upgrade_mutex lock;
  std::unordered_map<DWORD, I*> map;
};

template <typename I>
class CComponentPtrHolder {
 public:
  explicit CComponentPtrHolder(const CLSID& clsid)
      : clsid_(vxl::com::BstrFromString(vxl::com::GuidToWString(clsid))) {}
  CComponentPtrHolder(const CComponentPtrHolder&) = delete;
  CComponentPtrHolder& operator=(const CComponentPtrHolder&) = delete;
  ~CComponentPtrHolder() {
    ReleaseAll();
    SysFreeString(clsid_);
  }

  // The calling thread's entry, made (null) on its first call. The address
  // stays valid for the holder's life: map nodes do not move.
  I** GetThreadSlot() {
    const DWORD id = GetCurrentThreadId();
    boost::upgrade_lock<boost::upgrade_mutex> lk(ptrs_.lock);
    auto it = ptrs_.map.find(id);
    if (it != ptrs_.map.end()) return &it->second;
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    return &ptrs_.map.emplace(id, nullptr).first->second;
  }

  // The calling thread's pointer: the cached one while it answers, else a new
  // activation. Throws HRXEx when the activation fails (nothing is cached).
  I* GetComponent() {
    I** slot = GetThreadSlot();
    if (*slot) {
      void* probe = nullptr;
      HRESULT hr = (*slot)->QueryInterface(GUID_NULL, &probe);
      if (hr == E_NOINTERFACE) return *slot;
      if (SUCCEEDED(hr) && probe) static_cast<IUnknown*>(probe)->Release();
      (*slot)->Release();
      *slot = nullptr;
    }
    Create(slot);
    return *slot;
  }

  // Releases every thread's pointer.
  void ReleaseAll() {
    boost::upgrade_lock<boost::upgrade_mutex> lk(ptrs_.lock);
    if (ptrs_.map.empty()) return;
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    for (auto& e : ptrs_.map) {
      if (e.second) e.second->Release();
      e.second = nullptr;
    }
  }

  BSTR ClassId() const { return clsid_; }

 private:
  void Create(I** slot) {
    if constexpr (std::is_same_v<I, IDispatch>)
      CreateDispatchFromHost(slot, clsid_);
    else
      CreateComponentFromHost<I>(slot, clsid_);
  }

  CThreadPtrMap<I> ptrs_;
  BSTR clsid_;
};

}  // namespace impl
