// A test interface and object shared by the test server programs and the tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "com/activation.h"
#include "com/object.h"
#include "com/remote.h"

// Defines a COM interface, its proxy and an implementation that let a caller exercise value
// passing, object passing and lifetime across a process boundary. The dispatch table gives each
// method a number, and the proxy sends a call on under that number with its arguments. TestObj
// does the work wherever the object lives, so the process id, proxy count and live count it
// reports belong to that process. An object can keep one reference to another and call through it,
// which may lead back out through a proxy.
struct ITestObj : public IDispatch {
  STDMETHOD(Echo)(BSTR in, BSTR* out) = 0;
  STDMETHOD(EchoVariant)(VARIANT in, VARIANT* out) = 0;
  STDMETHOD(MakeChild)(ITestObj** child) = 0;
  STDMETHOD(Hold)(ITestObj* other) = 0;
  STDMETHOD(HeldPid)(ULONG* pid) = 0;
  STDMETHOD(Drop)() = 0;
  STDMETHOD(CallBack)(ITestObj* cb, BSTR in, BSTR* out) = 0;
  STDMETHOD(LiveObjects)(ULONG* n) = 0;
  STDMETHOD(Pid)(ULONG* pid) = 0;
  STDMETHOD(Sleep)(ULONG ms) = 0;
  STDMETHOD(Proxies)(ULONG* n) = 0;
  STDMETHOD(Repeat)(BSTR in, ULONG times, BSTR* out) = 0;
};

VXL_COM_INTERFACE(ITestObj, 0x6B0E5D11, 0x2F3A, 0x4C8E, 0xA1, 0x7D, 0x0E, 0x55, 0x3B, 0x9C, 0x42, 0x17)
VXL_COM_DISPATCH(ITestObj, vxl::com::Member<&ITestObj::Echo>(1, u"Echo"),
                 vxl::com::Member<&ITestObj::EchoVariant>(2, u"EchoVariant"),
                 vxl::com::Member<&ITestObj::MakeChild>(3, u"MakeChild"),
                 vxl::com::Member<&ITestObj::Hold>(4, u"Hold"),
                 vxl::com::Member<&ITestObj::HeldPid>(5, u"HeldPid"),
                 vxl::com::Member<&ITestObj::Drop>(6, u"Drop"),
                 vxl::com::Member<&ITestObj::CallBack>(7, u"CallBack"),
                 vxl::com::Member<&ITestObj::LiveObjects>(8, u"LiveObjects"),
                 vxl::com::Member<&ITestObj::Pid>(9, u"Pid"),
                 vxl::com::Member<&ITestObj::Sleep>(10, u"Sleep"),
                 vxl::com::Member<&ITestObj::Proxies>(11, u"Proxies"),
                 vxl::com::Member<&ITestObj::Repeat>(12, u"Repeat"))

class ITestObjProxy : public vxl::com::ProxyBase<ITestObj> {
 public:
  using ProxyBase::ProxyBase;
  // The first argument to Call must equal the number given to the same method in VXL_COM_DISPATCH;
  // Echo is 1 in both places, Repeat 12. Renumber the two together.
  STDMETHODIMP Echo(BSTR in, BSTR* out) override { return Call(1, in, out); }
  STDMETHODIMP EchoVariant(VARIANT in, VARIANT* out) override { return Call(2, in, out); }
  STDMETHODIMP MakeChild(ITestObj** child) override { return Call(3, child); }
  STDMETHODIMP Hold(ITestObj* other) override { return Call(4, other); }
  STDMETHODIMP HeldPid(ULONG* pid) override { return Call(5, pid); }
  STDMETHODIMP Drop() override { return Call(6); }
  STDMETHODIMP CallBack(ITestObj* cb, BSTR in, BSTR* out) override { return Call(7, cb, in, out); }
  STDMETHODIMP LiveObjects(ULONG* n) override { return Call(8, n); }
  STDMETHODIMP Pid(ULONG* pid) override { return Call(9, pid); }
  STDMETHODIMP Sleep(ULONG ms) override { return Call(10, ms); }
  STDMETHODIMP Proxies(ULONG* n) override { return Call(11, n); }
  STDMETHODIMP Repeat(BSTR in, ULONG times, BSTR* out) override { return Call(12, in, times, out); }
};
VXL_COM_PROXY(ITestObj, ITestObjProxy)

inline constexpr CLSID CLSID_TestServer1 = {0x2C5F0A01, 0x7E6B, 0x4D2A, {0x8B, 0x33, 0x90, 0x1A, 0x2B, 0x3C, 0x4D, 0x01}};
inline constexpr CLSID CLSID_TestServer2 = {0x2C5F0A02, 0x7E6B, 0x4D2A, {0x8B, 0x33, 0x90, 0x1A, 0x2B, 0x3C, 0x4D, 0x02}};

// The static sits inside an inline function, so all source files of a program share one counter.
inline std::atomic<ULONG>& LiveTestObjects() {
  static std::atomic<ULONG> n{0};
  return n;
}

class TestObj : public vxl::com::DualImpl<ITestObj> {
 public:
  TestObj() { ++LiveTestObjects(); }
  virtual ~TestObj() {
    // Drops the reference taken in Hold. If it was the last one on a TestObj in this process, that
    // object's destructor lowers the count as well.
    if (held_) held_->Release();
    --LiveTestObjects();
  }
  void* CastTo(REFIID riid) {
    // All three ids yield the same ITestObj pointer, and no reference is added here.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == vxl::com::IidOf<ITestObj>())
      return static_cast<ITestObj*>(this);
    return nullptr;
  }
  STDMETHODIMP Echo(BSTR in, BSTR* out) override {
    // Counted before the pointer check, so a call that returns E_POINTER is included.
    ++calls;
    if (!out) return E_POINTER;
    *out = in ? SysAllocStringByteLen(reinterpret_cast<const char*>(in), SysStringByteLen(in)) : nullptr;
    return S_OK;
  }
  STDMETHODIMP EchoVariant(VARIANT in, VARIANT* out) override {
    if (!out) return E_POINTER;
    // VariantCopy clears its destination first, so the caller's uninitialised VARIANT must be made
    // empty beforehand.
    VariantInit(out);
    return VariantCopy(out, &in);
  }
  STDMETHODIMP MakeChild(ITestObj** child) override {
    if (!child) return E_POINTER;
    *child = vxl::com::ComObject<TestObj>::Create();
    return *child ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP Hold(ITestObj* other) override {
    // AddRef comes before Release so that passing the object already held is harmless: a count of
    // 1 goes to 2 and back to 1, where the reverse order would destroy it.
    if (other) other->AddRef();
    if (held_) held_->Release();
    held_ = other;
    return S_OK;
  }
  STDMETHODIMP HeldPid(ULONG* pid) override {
    if (!held_) return E_UNEXPECTED;
    // Asks the held object itself, so a held proxy gives the id of the process where its target
    // runs.
    return held_->Pid(pid);
  }
  // Hold with null releases and clears the reference, and succeeds even when nothing is held.
  STDMETHODIMP Drop() override { return Hold(nullptr); }
  STDMETHODIMP CallBack(ITestObj* cb, BSTR in, BSTR* out) override {
    if (!cb) return E_POINTER;
    // The null check on out is left to Echo, whose result is returned unchanged.
    return cb->Echo(in, out);
  }
  STDMETHODIMP LiveObjects(ULONG* n) override {
    if (!n) return E_POINTER;
    *n = LiveTestObjects().load();
    return S_OK;
  }
  STDMETHODIMP Pid(ULONG* pid) override {
    if (!pid) return E_POINTER;
    *pid = static_cast<ULONG>(::getpid());
    return S_OK;
  }
  STDMETHODIMP Sleep(ULONG ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return S_OK;
  }
  STDMETHODIMP Proxies(ULONG* n) override {
    if (!n) return E_POINTER;
    *n = static_cast<ULONG>(vxl::com::GetRemoteStats().proxies);
    return S_OK;
  }
  // The text given, `times` times over.
  STDMETHODIMP Repeat(BSTR in, ULONG times, BSTR* out) override {
    if (!out) return E_POINTER;
    // Lengths are in bytes, not characters: u"ab" is 4 bytes, so three repeats allocate 12 and
    // copy to offsets 0, 4 and 8. Zero repeats give an empty string, not null.
    const UINT n = SysStringByteLen(in);
    *out = SysAllocStringByteLen(nullptr, n * times);
    if (!*out) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < times; ++i)
      std::memcpy(reinterpret_cast<char*>(*out) + static_cast<size_t>(i) * n, in, n);
    return S_OK;
  }
  // Counts Echo calls only, including those arriving through another object's CallBack.
  std::atomic<int> calls{0};

 private:
  // Null, or a pointer on which this object owns one reference.
  ITestObj* held_ = nullptr;
};
