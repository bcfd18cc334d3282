// COM interfaces of the components host and the requests queue, declared once
// each for vtable callers, IDispatch callers and proxies in other processes.
#pragma once

#include "com/activation.h"
#include "com/object.h"
#include "com/remote.h"

// Life cycle of every component hosted by the components host.
struct IVXLComponent : public IDispatch {
  // Vtable callers reach the methods by position, so the declaration order here is part of the
  // binary contract. Inserting or swapping methods breaks callers built against the old order.
  STDMETHOD(Initialize)() = 0;
  STDMETHOD(ShutDown)() = 0;
};

struct IVXLComponentsHost : public IDispatch {
  // The class is named by a string rather than a CLSID structure, and the component comes back
  // through ppComponent while the HRESULT carries success or failure. By the COM rules the caller
  // releases the returned interface.
  STDMETHOD(ActivateComponent)(BSTR bstrCLSID, IVXLComponent** ppComponent) = 0;
};

// The numbers are written out because callers in other processes or through IDispatch pass values,
// not names; renumbering would change the meaning of their requests.
enum InvokeType { itRandom = 0, itInQueue = 1 };
enum RequestPriority { rpLow = 0, rpNormal = 1, rpHight = 2 };

struct IVXLRequestsQueue : public IDispatch {
  STDMETHOD(PutRequest)(InvokeType itInvoke, RequestPriority rpPriority, SAFEARRAY* psaRequest) = 0;
};

// The arguments follow the GUID layout of one 32-bit, two 16-bit and eight 8-bit parts, so this
// one reads 1CF9D3C2-BED1-4E32-83C7-811D20357BB9. An interface whose methods change needs a new
// identifier, or old callers will use the wrong layout.
VXL_COM_INTERFACE(IVXLComponent, 0x1CF9D3C2, 0xBED1, 0x4E32, 0x83, 0xC7, 0x81, 0x1D, 0x20, 0x35, 0x7B, 0xB9)
VXL_COM_INTERFACE(IVXLComponentsHost, 0xFBF79575, 0xF3A8, 0x487F, 0x9D, 0x5D, 0xAA, 0x94, 0x71, 0x2A, 0x17, 0x79)
VXL_COM_INTERFACE(IVXLRequestsQueue, 0xC5517734, 0x3F54, 0x44DB, 0xB4, 0xB3, 0x7E, 0x66, 0xBD, 0xD8, 0xCA, 0xA8)

VXL_COM_DISPATCH(IVXLComponent,
                 vxl::com::Member<&IVXLComponent::Initialize>(1, u"Initialize"),
                 vxl::com::Member<&IVXLComponent::ShutDown>(2, u"ShutDown"))
VXL_COM_DISPATCH(IVXLComponentsHost,
                 vxl::com::Member<&IVXLComponentsHost::ActivateComponent>(1, u"ActivateComponent"))
VXL_COM_DISPATCH(IVXLRequestsQueue,
                 vxl::com::Member<&IVXLRequestsQueue::PutRequest>(1, u"PutRequest"))

class IVXLComponentProxy : public vxl::com::ProxyBase<IVXLComponent> {
 public:
  using ProxyBase::ProxyBase;
  // The number passed to Call has to match the member number in the dispatch table above: 1 is
  // Initialize and 2 is ShutDown. The compiler does not link the two, so swapping them would shut
  // a component down when it should start.
  STDMETHODIMP Initialize() override { return Call(1); }
  STDMETHODIMP ShutDown() override { return Call(2); }
};
class IVXLComponentsHostProxy : public vxl::com::ProxyBase<IVXLComponentsHost> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP ActivateComponent(BSTR bstrCLSID, IVXLComponent** ppComponent) override {
    // Member numbers count per interface, so 1 means ActivateComponent here although it means
    // Initialize in the component proxy. The arguments keep their declared order.
    return Call(1, bstrCLSID, ppComponent);
  }
};
class IVXLRequestsQueueProxy : public vxl::com::ProxyBase<IVXLRequestsQueue> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP PutRequest(InvokeType itInvoke, RequestPriority rpPriority,
                          SAFEARRAY* psaRequest) override {
    // The enums and the array are forwarded as received, in the order of the interface method, and
    // the result of Call becomes the result for the caller.
    return Call(1, itInvoke, rpPriority, psaRequest);
  }
};
// These lines name the proxy classes, so they have to stay below the class definitions.
VXL_COM_PROXY(IVXLComponent, IVXLComponentProxy)
VXL_COM_PROXY(IVXLComponentsHost, IVXLComponentsHostProxy)
VXL_COM_PROXY(IVXLRequestsQueue, IVXLRequestsQueueProxy)

// Class VXLComponentsHost (local server) and its library.
inline constexpr CLSID CLSID_VXLComponentsHost = {0x75CF60B7, 0xCA48, 0x465C,
                                                  {0xAB, 0xEF, 0x78, 0x97, 0x15, 0x78, 0x2E, 0x18}};
// Being inline, these constants may sit in a header that many sources include and still have a
// single definition.
inline constexpr GUID LIBID_VXLComponentsHostLib = {0x6FB93ACB, 0x61D4, 0x46F0,
                                                    {0xA6, 0xFB, 0x67, 0x51, 0x89, 0xB4, 0x44, 0x09}};
// An APPID identifies the server application, separately from the CLSID of the class it hosts and
// the LIBID of its type library; the three are not interchangeable.
inline constexpr GUID APPID_VXLComponentsHost = {0x20B4CB2E, 0x2923, 0x445F,
                                                 {0x8F, 0x65, 0xA4, 0x95, 0x59, 0x46, 0x7C, 0x39}};
// Class VXLRequestsQueue (local server) and its library.
inline constexpr CLSID CLSID_VXLRequestsQueue = {0xAA5E1C0D, 0x90F2, 0x4FF7,
                                                 {0xAA, 0x64, 0x76, 0xAA, 0x48, 0xE0, 0x88, 0x5C}};
inline constexpr GUID LIBID_VXLRequestsQueueLib = {0x98444777, 0xBC05, 0x48F0,
                                                   {0xA0, 0xF9, 0x8F, 0x2C, 0x1D, 0x4E, 0x0D, 0xF1}};
inline constexpr GUID APPID_VXLRequestsQueue = {0xA2BBC810, 0xB71F, 0x4E68,
                                                {0x8F, 0x3E, 0xD6, 0x67, 0x5E, 0x83, 0xCB, 0xAA}};
