// COM interface of the quarantine component (in-process, activated through
// the components host), declared once for vtable callers, IDispatch callers
// and proxies in other processes.
#pragma once

#include "hosting/interfaces.h"

// bstrApplicationName: narrow text in a byte BSTR; bstrData: the object's bytes
// (bAsFile not VARIANT_TRUE) or the full path of a file (bAsFile VARIANT_TRUE).
struct IVXLQuarantine : public IDispatch {
  STDMETHOD(MoveToQuarantineSync)(BSTR bstrApplicationName, BSTR bstrShowName, BSTR bstrDataSource,
                                  BSTR bstrDataDestination, BSTR bstrProtocolName, BSTR bstrViruses,
                                  BSTR bstrData, VARIANT_BOOL bAsFile) = 0;
  STDMETHOD(MoveToQuarantineAsync)(BSTR bstrApplicationName, BSTR bstrShowName, BSTR bstrDataSource,
                                   BSTR bstrDataDestination, BSTR bstrProtocolName, BSTR bstrViruses,
                                   BSTR bstrData, VARIANT_BOOL bAsFile) = 0;
};

VXL_COM_INTERFACE(IVXLQuarantine, 0x614765AE, 0x7986, 0x40A1, 0xB0, 0xDB, 0x6A, 0x7E, 0x98, 0xB3, 0x83, 0x06)
VXL_COM_DISPATCH(IVXLQuarantine,
                 vxl::com::Member<&IVXLQuarantine::MoveToQuarantineSync>(1, u"MoveToQuarantineSync"),
                 vxl::com::Member<&IVXLQuarantine::MoveToQuarantineAsync>(2, u"MoveToQuarantineAsync"))

class IVXLQuarantineProxy : public vxl::com::ProxyBase<IVXLQuarantine> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP MoveToQuarantineSync(BSTR a, BSTR n, BSTR s, BSTR d, BSTR p, BSTR v, BSTR data,
                                    VARIANT_BOOL f) override {
    return Call(1, a, n, s, d, p, v, data, f);
  }
  STDMETHODIMP MoveToQuarantineAsync(BSTR a, BSTR n, BSTR s, BSTR d, BSTR p, BSTR v, BSTR data,
                                     VARIANT_BOOL f) override {
    return Call(2, a, n, s, d, p, v, data, f);
  }
};
VXL_COM_PROXY(IVXLQuarantine, IVXLQuarantineProxy)

// Class VXLQuarantine and its library.
inline constexpr CLSID CLSID_VXLQuarantine = {0x64FC228F, 0x13D7, 0x422B,
                                              {0xB0, 0xB7, 0x79, 0x64, 0xBD, 0x91, 0xB7, 0x20}};
inline constexpr GUID LIBID_VXLQuarantineLib = {0x9CF9FCB0, 0x1BCC, 0x4112,
                                                {0x9D, 0x92, 0xA4, 0x70, 0x2D, 0x8A, 0x5F, 0xF4}};
inline constexpr GUID APPID_VXLQuarantine = {0xAB0A5F5D, 0xF0F0, 0x4481,
                                             {0xAB, 0xAC, 0xF4, 0x4E, 0xE5, 0x72, 0xED, 0xAD}};
