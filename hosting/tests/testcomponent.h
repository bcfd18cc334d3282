// A small in-process component for the tests of the host and the queue. It
// writes what happens to <root>/var/testcomponent.log, one line per event:
//   "<instance> init|shutdown|put <text> <n> <thread>|sleep <ms>"
#pragma once

#include "hosting/interfaces.h"

struct ITestComponent : public IDispatch {
  STDMETHOD(Put)(BSTR text, LONG n) = 0;
  STDMETHOD(Echo)(BSTR in, BSTR* out) = 0;
  STDMETHOD(Wait)(ULONG ms) = 0;
  STDMETHOD(GetInstance)(ULONG* id) = 0;
  STDMETHOD(Nop)() = 0;
};

VXL_COM_INTERFACE(ITestComponent, 0x3D1B6E2A, 0x44C1, 0x4F3B, 0x9A, 0x10, 0x6C, 0x2E, 0x71, 0x55, 0x0B, 0x3D)
VXL_COM_DISPATCH(ITestComponent, vxl::com::Member<&ITestComponent::Put>(1, u"Put"),
                 vxl::com::Member<&ITestComponent::Echo>(2, u"Echo"),
                 vxl::com::Member<&ITestComponent::Wait>(3, u"Wait"),
                 vxl::com::Member<&ITestComponent::GetInstance>(4, u"GetInstance"),
                 vxl::com::Member<&ITestComponent::Nop>(5, u"Nop"))

class ITestComponentProxy : public vxl::com::ProxyBase<ITestComponent> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP Put(BSTR text, LONG n) override { return Call(1, text, n); }
  STDMETHODIMP Echo(BSTR in, BSTR* out) override { return Call(2, in, out); }
  STDMETHODIMP Wait(ULONG ms) override { return Call(3, ms); }
  STDMETHODIMP GetInstance(ULONG* id) override { return Call(4, id); }
  STDMETHODIMP Nop() override { return Call(5); }
};
VXL_COM_PROXY(ITestComponent, ITestComponentProxy)

// A component of this product.
inline constexpr CLSID CLSID_TestComponent = {0x8A1C3F20, 0x1D2E, 0x4B5A, {0x9C, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
// Its Initialize fails while <root>/var/testcomponent.fail exists.
inline constexpr CLSID CLSID_TestFlaky = {0x8A1C3F21, 0x1D2E, 0x4B5A, {0x9C, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
// Registered, but not as a component of this product.
inline constexpr CLSID CLSID_TestForeign = {0x8A1C3F22, 0x1D2E, 0x4B5A, {0x9C, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
