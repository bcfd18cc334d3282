// The COM object of class VXLRequestsQueue: one per client, forwarding to the queue.
#pragma once

#include "queue_impl.h"

class CVXLRequestsQueueObj : public vxl::com::DualImpl<IVXLComponent>,
                             public vxl::com::DualImpl<IVXLRequestsQueue>,
                             public ISupportErrorInfo {
 public:
  void* CastTo(REFIID riid);
  STDMETHODIMP Initialize() override { return S_OK; }
  STDMETHODIMP ShutDown() override { return S_OK; }
  STDMETHODIMP PutRequest(InvokeType itInvoke, RequestPriority rpPriority,
                          SAFEARRAY* psaRequest) override;
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;
};

HRESULT CreateRequestsQueueFactory(IUnknown** factory);
