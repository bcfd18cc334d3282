// The exports of a filter module (pop3gate, smtpgate, ...): DllGetClassObject,
// DllCanUnloadNow, DllRegisterServer, DllUnregisterServer and DllInstall over the
// module's protocol class and its registration record.
//
//   using CMyFilter = isa::CMailFilterOf<CMyDataFilterImpl>;
//   const isa::FilterModuleInfo& Module();          // the module's record
//   ISA_FILTER_MODULE_EXPORTS(CMyFilter, Module)
#pragma once

#include "framework/filter_module.h"
#include "framework/isa_filter.h"

namespace isa {

// The global events a mail filter asks for: fwx_Connect_Tcp, fwx_Udp_Destination,
// fwx_AcceptedConnection, fwxSourceWSP, fwxSourceNAT.
constexpr DWORD kMailFilterGlobalEvents = 0xC0000023u;

template <class Impl>
using CMailFilterOf = CISAFilter<CISASessionFilter<CISADataFilter<Impl>>, kMailFilterGlobalEvents>;

// DllGetClassObject of a module with one filter class.
template <class Filter>
HRESULT GetFilterClassObject(const CLSID& served, REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != served) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* f = vxl::com::ClassFactory<Filter>::Create();
  if (!f) return E_OUTOFMEMORY;
  HRESULT hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}

}  // namespace isa

#define ISA_FILTER_MODULE_EXPORTS(FilterClass, ModuleFunction)                                        \
  extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, \
                                                                              void** ppv) {           \
    return isa::GetFilterClassObject<FilterClass>(ModuleFunction().clsid, clsid, riid, ppv);           \
  }                                                                                                    \
  extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {                        \
    return vxl::com::ModuleCanUnload();                                                                \
  }                                                                                                    \
  extern "C" __attribute__((visibility("default"))) HRESULT DllInstall(BOOL install, LPCWSTR) {        \
    return isa::FilterInstall(ModuleFunction(), install != FALSE);                                     \
  }                                                                                                    \
  extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {                      \
    return isa::RegisterFilterModule(ModuleFunction(), reinterpret_cast<const void*>(&ModuleFunction)); \
  }                                                                                                    \
  extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {                    \
    return isa::UnregisterFilterModule(ModuleFunction(), reinterpret_cast<const void*>(&ModuleFunction)); \
  }
