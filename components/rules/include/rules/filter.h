// IVXLFilter: the filter-rules component (rulecheck), reached through the
// components host by its class id. Declared once here for callers, the
// component's own object and the proxy in other processes.
#pragma once

#include "hosting/interfaces.h"

struct IVXLFilter : public IDispatch {
  // bstrApplicationName and bstrProfile: narrow (UTF-8) bytes packed into the
  // BSTR, read up to the first zero byte. bstrDataInfo and bstrDetailDataInfo:
  // the archive bytes of the object's ScanDataProps and DetailDataProps
  // records. *pbResult: VARIANT_TRUE when the object matches the profile's
  // filtering rules.
  STDMETHOD(IsFiltered)(BSTR bstrApplicationName, BSTR bstrProfile, BSTR bstrDataInfo, BSTR bstrDetailDataInfo,
                        VARIANT_BOOL* pbResult) = 0;
  // The same arguments; *pbstrFilter: the name of the first enabled filter of the
  // profile's filter list ("Filtering/FilteringFilters") that the object matches, as
  // wide text, or an empty text when none does (or the profile keeps no list).
  STDMETHOD(GetMatchedFilter)(BSTR bstrApplicationName, BSTR bstrProfile, BSTR bstrDataInfo,
                              BSTR bstrDetailDataInfo, BSTR* pbstrFilter) = 0;
};

VXL_COM_INTERFACE(IVXLFilter, 0x83AE2A61, 0x8706, 0x4336, 0x94, 0x8D, 0xBD, 0xC2, 0x90, 0x36, 0x7D, 0x22)
VXL_COM_DISPATCH(IVXLFilter, vxl::com::Member<&IVXLFilter::IsFiltered>(1, u"IsFiltered"),
                 vxl::com::Member<&IVXLFilter::GetMatchedFilter>(2, u"GetMatchedFilter"))

class IVXLFilterProxy : public vxl::com::ProxyBase<IVXLFilter> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP IsFiltered(BSTR bstrApplicationName, BSTR bstrProfile, BSTR bstrDataInfo, BSTR bstrDetailDataInfo,
                          VARIANT_BOOL* pbResult) override {
    return Call(1, bstrApplicationName, bstrProfile, bstrDataInfo, bstrDetailDataInfo, pbResult);
  }
  STDMETHODIMP GetMatchedFilter(BSTR bstrApplicationName, BSTR bstrProfile, BSTR bstrDataInfo,
                                BSTR bstrDetailDataInfo, BSTR* pbstrFilter) override {
    return Call(2, bstrApplicationName, bstrProfile, bstrDataInfo, bstrDetailDataInfo, pbstrFilter);
  }
};
VXL_COM_PROXY(IVXLFilter, IVXLFilterProxy)

// Class VXLFilter (in-process, threading model "Free"), its library and AppID.
inline constexpr CLSID CLSID_VXLFilter = {0x932ADDB0, 0xE3C1, 0x4AE4, {0xB4, 0xF5, 0xD2, 0x24, 0xF1, 0x46, 0xB7, 0x97}};
inline constexpr GUID LIBID_VXLFilterLib = {0x5E69800D, 0x85B3, 0x43FA, {0x8A, 0x2F, 0xD9, 0x27, 0xCC, 0x14, 0xE6, 0xBD}};
inline constexpr GUID APPID_VXLFilter = {0x9188524D, 0x2DAA, 0x41F9, {0x95, 0x8F, 0xA4, 0xEE, 0x5C, 0xF9, 0xB8, 0x69}};
