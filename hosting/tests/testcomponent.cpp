/*
 * Implements a COM component that records most of its calls as lines in a log under the runtime
 * root, together with the module entry points that create and register it. DllGetClassObject picks
 * the class factory by CLSID: two ids share the ordinary class, and a third gets the variant whose
 * Initialize can be made to fail. Registration builds the entry that registering and unregistering
 * both use. Instances share the id counter and the log mutex.
 */
#include "testcomponent.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "win/runtime_root.h"

namespace {

std::atomic<ULONG> g_next_instance{1};
std::mutex g_log_mu;

// The file is opened for append and closed again for each line, so a reader in another process
// sees the line once the call returns. If the file cannot be opened the line is dropped.
void Log(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_log_mu);
  vxl::MakeDirs(vxl::RootPath("var"));
  FILE* f = std::fopen(vxl::RootPath("var/testcomponent.log").c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

std::string Narrow(BSTR b) {
  std::string out;
  for (UINT i = 0; b && i < SysStringLen(b); ++i) out += static_cast<char>(b[i] < 128 ? b[i] : '?');
  return out;
}

class TestComponent : public vxl::com::DualImpl<IVXLComponent>,
                      public vxl::com::DualImpl<ITestComponent> {
 public:
  explicit TestComponent(bool flaky = false) : flaky_(flaky) {}
  // IUnknown must give the same pointer on every query, as COM identity rests on it. IDispatch
  // goes to ITestComponent, so late-bound callers reach its methods.
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == vxl::com::IidOf<IVXLComponent>())
      return static_cast<IVXLComponent*>(this);
    if (riid == IID_IDispatch || riid == vxl::com::IidOf<ITestComponent>())
      return static_cast<ITestComponent*>(this);
    return nullptr;
  }
  STDMETHODIMP Initialize() override {
    // The file is looked up on each call, so creating or removing it changes the next Initialize
    // without a reload.
    if (flaky_ && ::access(vxl::RootPath("var/testcomponent.fail").c_str(), F_OK) == 0) {
      Log(std::to_string(id_) + " initfail");
      return E_ABORT;
    }
    Log(std::to_string(id_) + " init");
    return S_OK;
  }
  STDMETHODIMP ShutDown() override {
    Log(std::to_string(id_) + " shutdown");
    return S_OK;
  }
  STDMETHODIMP Put(BSTR text, LONG n) override {
    std::ostringstream s;
    // The last field is the length in bytes, not characters: "abc" is logged with 6.
    s << id_ << " put " << Narrow(text) << " " << n << " " << std::this_thread::get_id() << " "
      << (text ? SysStringByteLen(text) : 0);
    Log(s.str());
    return S_OK;
  }
  STDMETHODIMP Echo(BSTR in, BSTR* out) override {
    if (!out) return E_POINTER;
    *out = in ? SysAllocStringByteLen(reinterpret_cast<const char*>(in), SysStringByteLen(in)) : nullptr;
    Log(std::to_string(id_) + " echo " + std::to_string(in ? SysStringByteLen(in) : 0));
    return S_OK;
  }
  STDMETHODIMP Wait(ULONG ms) override {
    Log(std::to_string(id_) + " wait " + std::to_string(ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return S_OK;
  }
  STDMETHODIMP Nop() override { return S_OK; }
  STDMETHODIMP GetInstance(ULONG* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }

 private:
  bool flaky_;
  ULONG id_ = g_next_instance++;
};

class Flaky : public TestComponent {
 public:
  Flaky() : TestComponent(true) {}
};

std::string ModulePath() {
  Dl_info info{};
  // Looking up the function's own address finds the module this code was loaded from.
  if (!::dladdr(reinterpret_cast<void*>(&ModulePath), &info) || !info.dli_fname) return std::string();
  return info.dli_fname;
}

vxl::com::ClassRegistration Registration(const CLSID& clsid, bool component) {
  vxl::com::ClassRegistration r;
  r.clsid = clsid;
  r.description = u"Test component";
  std::string p = ModulePath();
  r.inproc_path = std::u16string(p.begin(), p.end());
  r.component = component;
  return r;
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* f = nullptr;
  if (clsid == CLSID_TestComponent || clsid == CLSID_TestForeign)
    f = vxl::com::ClassFactory<TestComponent>::Create();
  else if (clsid == CLSID_TestFlaky)
    f = vxl::com::ClassFactory<Flaky>::Create();
  else
    return CLASS_E_CLASSNOTAVAILABLE;
  HRESULT hr = f->QueryInterface(riid, ppv);
  // Drops the creation reference; after a successful query the caller's reference keeps the
  // factory alive.
  f->Release();
  return hr;
}

extern "C" HRESULT DllCanUnloadNow() { return vxl::com::ModuleCanUnload(); }

extern "C" HRESULT DllRegisterServer() {
  // Stops at the first failure and returns it; entries already written stay registered.
  HRESULT hr = vxl::com::RegisterClassEntry(Registration(CLSID_TestComponent, true));
  if (SUCCEEDED(hr)) hr = vxl::com::RegisterClassEntry(Registration(CLSID_TestFlaky, true));
  if (SUCCEEDED(hr)) hr = vxl::com::RegisterClassEntry(Registration(CLSID_TestForeign, false));
  return hr;
}

extern "C" HRESULT DllUnregisterServer() {
  vxl::com::UnregisterClassEntry(Registration(CLSID_TestComponent, true));
  vxl::com::UnregisterClassEntry(Registration(CLSID_TestFlaky, true));
  vxl::com::UnregisterClassEntry(Registration(CLSID_TestForeign, false));
  return S_OK;
}
