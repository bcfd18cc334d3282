// The COM object of class VXLComponentsHost: one per client, no state of its own.
#pragma once

#include "host_impl.h"

class CVXLComponentsHostObj : public vxl::com::DualImpl<IVXLComponentsHost>,
                              public ISupportErrorInfo {
 public:
  void* CastTo(REFIID riid);
  STDMETHODIMP ActivateComponent(BSTR bstrCLSID, IVXLComponent** ppComponent) override;
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;
};

// The class factory handed to the local-server module.
HRESULT CreateComponentsHostFactory(IUnknown** factory);
