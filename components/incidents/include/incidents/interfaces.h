// COM interface of the incidents registrator component (in-process, activated
// through the components host), declared once for vtable callers, IDispatch
// callers and proxies in other processes.
#pragma once

#include "hosting/interfaces.h"

// bstrApplicationName and bstrProfile: narrow text in byte BSTRs; the others wide.
struct IVXLIncidentsRegistrator : public IDispatch {
  // Returns after the write has succeeded or its retries have run out, so the caller can be held
  // for the whole retry window. A component that is not running still answers S_OK.
  STDMETHOD(RegisterIncidentSync)(BSTR bstrApplicationName, BSTR bstrProfile, BSTR bstrShowName,
                                  BSTR bstrDataSource, BSTR bstrDataDestination, BSTR bstrProtocolName,
                                  BSTR bstrThreat, ULONG uiScanAction, BSTR bstrDateTime) = 0;
  // Takes the same nine arguments in the same order but returns once the incident is queued. S_OK
  // says nothing about the later write.
  STDMETHOD(RegisterIncidentAsync)(BSTR bstrApplicationName, BSTR bstrProfile, BSTR bstrShowName,
                                   BSTR bstrDataSource, BSTR bstrDataDestination, BSTR bstrProtocolName,
                                   BSTR bstrThreat, ULONG uiScanAction, BSTR bstrDateTime) = 0;
};

// The member numbers 1 and 2 given for dispatch are the ones the proxy below passes to Call, so a
// new or renumbered method has to be changed in both places.
VXL_COM_INTERFACE(IVXLIncidentsRegistrator, 0x48F87BAC, 0xFD6B, 0x4E29, 0x99, 0xDD, 0xF7, 0x26, 0x67, 0xBE, 0x24,
                  0x90)
VXL_COM_DISPATCH(IVXLIncidentsRegistrator,
                 vxl::com::Member<&IVXLIncidentsRegistrator::RegisterIncidentSync>(1, u"RegisterIncidentSync"),
                 vxl::com::Member<&IVXLIncidentsRegistrator::RegisterIncidentAsync>(2, u"RegisterIncidentAsync"))

class IVXLIncidentsRegistratorProxy : public vxl::com::ProxyBase<IVXLIncidentsRegistrator> {
 public:
  using ProxyBase::ProxyBase;
  // The arguments are forwarded in declaration order, with the numeric action eighth between the
  // threat and the date. Seven of the strings around it share one type, BSTR, so a swapped pair
  // would compile unnoticed.
  STDMETHODIMP RegisterIncidentSync(BSTR a, BSTR pr, BSTR n, BSTR s, BSTR d, BSTR p, BSTR t, ULONG act,
                                    BSTR dt) override {
    return Call(1, a, pr, n, s, d, p, t, act, dt);
  }
  STDMETHODIMP RegisterIncidentAsync(BSTR a, BSTR pr, BSTR n, BSTR s, BSTR d, BSTR p, BSTR t, ULONG act,
                                     BSTR dt) override {
    return Call(2, a, pr, n, s, d, p, t, act, dt);
  }
};
// Ties the proxy class to the interface; it has to follow the complete class definition.
VXL_COM_PROXY(IVXLIncidentsRegistrator, IVXLIncidentsRegistratorProxy)

// Class VXLIncidentsRegistrator and its library.
inline constexpr CLSID CLSID_VXLIncidentsRegistrator = {0xA7304DFC, 0xCF23, 0x4902,
                                                        {0xA7, 0x0F, 0x73, 0x72, 0xF5, 0x40, 0xED, 0x4B}};
inline constexpr GUID LIBID_VXLIncidentsRegistratorLib = {0x2FBBAFFF, 0x0854, 0x4D94,
                                                          {0x9A, 0x63, 0x5B, 0x92, 0x33, 0x5B, 0x4D, 0xF1}};
inline constexpr GUID APPID_VXLIncidentsRegistrator = {0x8A1431AB, 0xFA2C, 0x4D3A,
                                                      {0xBD, 0x80, 0x38, 0xEC, 0x47, 0x61, 0x70, 0xBE}};
