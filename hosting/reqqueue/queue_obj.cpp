/*
 * Exposes the requests queue to COM clients. Each object holds no queue of its own but passes
 * PutRequest to the singleton VXLRequestsQueueImpl, so the clients' requests meet in one queue.
 */
#include "queue_obj.h"

void* CVXLRequestsQueueObj::CastTo(REFIID riid) {
  // IUnknown is answered through the same base each time, since COM compares IUnknown pointers to
  // tell whether two interfaces belong to one object.
  if (riid == IID_IUnknown || riid == vxl::com::IidOf<IVXLComponent>())
    return static_cast<IVXLComponent*>(this);
  if (riid == IID_IDispatch || riid == vxl::com::IidOf<IVXLRequestsQueue>())
    return static_cast<IVXLRequestsQueue*>(this);
  if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
  return nullptr;
}

STDMETHODIMP CVXLRequestsQueueObj::PutRequest(InvokeType itInvoke, RequestPriority rpPriority,
                                              SAFEARRAY* psaRequest) {
  try {
    return tvk::singleton<impl::VXLRequestsQueueImpl>::instance().PutRequest(itInvoke, rpPriority,
                                                                           psaRequest);
  } catch (...) {
    // A C++ exception must not cross the COM boundary.
    return E_FAIL;
  }
}

STDMETHODIMP CVXLRequestsQueueObj::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == vxl::com::IidOf<IVXLRequestsQueue>() ? S_OK : S_FALSE;
}

HRESULT CreateRequestsQueueFactory(IUnknown** factory) {
  auto* f = vxl::com::ClassFactory<CVXLRequestsQueueObj>::Create();
  if (!f) return E_OUTOFMEMORY;
  *factory = f;
  return S_OK;
}
