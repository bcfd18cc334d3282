// IVXLProfileResolver: the profile-resolver component (profilemap), reached
// through the components host by its class id. Declared once here for
// callers, the component's own object and the proxy in other processes.
#pragma once

#include "hosting/interfaces.h"

struct IVXLProfileResolver : public IDispatch {
  // bstrApplicationName: narrow (UTF-8) bytes packed into the BSTR, read up
  // to the first zero byte. bstrDataEndPoint: an ordinary wide BSTR, items
  // separated by ";". *pbstrProfile: a new BSTR holding the profile name's
  // UTF-8 bytes (zero-length for none); the caller frees it.
  STDMETHOD(ResolveProfile)(BSTR bstrApplicationName, BSTR bstrDataEndPoint, BSTR* pbstrProfile) = 0;
};

VXL_COM_INTERFACE(IVXLProfileResolver, 0xB33E64E5, 0xF357, 0x48FE, 0xBA, 0x7C, 0x16, 0x51, 0x6A, 0x3B, 0xD7, 0x81)
VXL_COM_DISPATCH(IVXLProfileResolver,
                 vxl::com::Member<&IVXLProfileResolver::ResolveProfile>(1, u"ResolveProfile"))

class IVXLProfileResolverProxy : public vxl::com::ProxyBase<IVXLProfileResolver> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP ResolveProfile(BSTR bstrApplicationName, BSTR bstrDataEndPoint, BSTR* pbstrProfile) override {
    return Call(1, bstrApplicationName, bstrDataEndPoint, pbstrProfile);
  }
};
VXL_COM_PROXY(IVXLProfileResolver, IVXLProfileResolverProxy)

// Class VXLProfileResolver (in-process, threading model "Free"), its library and AppID.
inline constexpr CLSID CLSID_VXLProfileResolver = {0x431A4347, 0x05FA, 0x43CF,
                                                   {0xAD, 0x5A, 0x22, 0xE9, 0x1C, 0xF3, 0x63, 0xB0}};
inline constexpr GUID LIBID_VXLProfileResolverLib = {0x07E8E36D, 0x13F0, 0x4191,
                                                     {0xAC, 0x71, 0x5A, 0xE7, 0x3B, 0xC2, 0x2B, 0xBD}};
inline constexpr GUID APPID_VXLProfileResolver = {0x31426BE5, 0x1808, 0x4A39,
                                                  {0x80, 0x3A, 0x83, 0xE7, 0xBF, 0xE0, 0xD6, 0x69}};
