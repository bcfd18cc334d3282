#include "host_obj.h"

#include <exception>

void* CVXLComponentsHostObj::CastTo(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == vxl::com::IidOf<IVXLComponentsHost>())
    return static_cast<IVXLComponentsHost*>(this);
  if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
  return nullptr;
}

STDMETHODIMP CVXLComponentsHostObj::ActivateComponent(BSTR bstrCLSID, IVXLComponent** ppComponent) {
  try {
    std::u16string clsid = bstrCLSID ? std::u16string(bstrCLSID, SysStringLen(bstrCLSID))
                                     : std::u16string();
    return tvk::singleton<impl::CVXLComponentsHostImpl>::instance().ActivateComponent(clsid,
                                                                                    ppComponent);
  } catch (...) {
    return E_FAIL;
  }
}

STDMETHODIMP CVXLComponentsHostObj::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == vxl::com::IidOf<IVXLComponentsHost>() ? S_OK : S_FALSE;
}

HRESULT CreateComponentsHostFactory(IUnknown** factory) {
  auto* f = vxl::com::ClassFactory<CVXLComponentsHostObj>::Create();
  if (!f) return E_OUTOFMEMORY;
  *factory = f;
  return S_OK;
}
