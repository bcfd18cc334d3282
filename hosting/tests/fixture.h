// Shared set-up of the hosting tests: a runtime root with the test component
// and the servers registered, readers of the component's log, and the store
// program the servers join (the store fixture of testkit/store.h).
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hosting/interfaces.h"
#include "service/service.h"
#include "testcomponent.h"
#include "store_setup.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

namespace hostingtest {

inline const std::u16string kHostService = u"Vexlor for QRS Components Host";
inline const std::u16string kQueueService = u"Vexlor for QRS Requests Queue";

inline std::u16string ClsidText(const CLSID& c) { return vxl::com::GuidToWString(c); }

inline std::u16string Lower(std::u16string s) {
  // Folds A to Z only; other letters, accented ones included, stay as they are.
  for (auto& ch : s)
    if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch + 32);
  return s;
}

inline std::vector<std::string> LogLines() {
  std::vector<std::string> out;
  std::string all = testkit::ReadFile(vxl::RootPath("var/testcomponent.log"));
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    // Text after the last newline is left out, as the line may still be in the middle of being
    // written: "a", a newline and "b" yield just "a".
    if (nl == std::string::npos) break;
    out.push_back(all.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The needle matches anywhere in a line, so "run 1" also counts a line with "run 10".
inline size_t CountLines(const std::string& needle) {
  size_t n = 0;
  for (auto& l : LogLines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

// Counts over the whole log, so matching lines written before the call count toward n. A test that
// waits for new ones must add the earlier count.
inline bool WaitLines(const std::string& needle, size_t n,
                      std::chrono::milliseconds t = std::chrono::seconds(20)) {
  return testkit::WaitFor([&] { return CountLines(needle) >= n; }, t);
}

// Registers the test component in this root (through its own DllRegisterServer).
inline void RegisterTestComponent() {
  void* h = ::dlopen(testkit::BuildFile("libvxltestcomponent.so").c_str(), RTLD_NOW);
  // A failed ASSERT only returns from this function; the calling test goes on unless it checks for
  // fatal failures itself.
  ASSERT_NE(h, nullptr) << ::dlerror();
  auto reg = reinterpret_cast<HRESULT (*)()>(::dlsym(h, "DllRegisterServer"));
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(reg(), S_OK);
}

// Runs "<program> -RegServer": the class and the service are registered.
inline void RegisterServer(const std::string& program) {
  testkit::Process p(testkit::BuildFile(program), {{"-RegServer"}, {}, "", ""});
  ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
}

inline void StopServiceIfRunning(const std::u16string& name) { vxl::svc::StopService(name, 10000); }

inline pid_t ServicePid(const std::u16string& name) {
  // A result of 0 means no pid and must be checked before kill, since kill(0, sig) signals the
  // caller's own process group.
  std::string s = testkit::ReadFile(vxl::svc::PidFilePath(name));
  return s.empty() ? 0 : static_cast<pid_t>(std::atoi(s.c_str()));
}

// Declare it before any ComPtr in the same scope: locals are destroyed in reverse order, so the
// pointers are released before CoUninitialize.
class ComThread {
 public:
  ComThread() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComThread() { CoUninitialize(); }
};

// Reports no test failure of its own, so a test can expect an error and read it through hr_out.
inline vxl::com::ComPtr<IVXLComponentsHost> CreateHost(HRESULT* hr_out = nullptr) {
  vxl::com::ComPtr<IVXLComponentsHost> host;
  HRESULT hr = CoCreateInstance(CLSID_VXLComponentsHost, nullptr, CLSCTX_LOCAL_SERVER,
                                vxl::com::IidOf<IVXLComponentsHost>(), host.PutVoid());
  if (hr_out) *hr_out = hr;
  return host;
}

inline HRESULT Activate(IVXLComponentsHost* host, const std::u16string& clsid,
                        vxl::com::ComPtr<ITestComponent>* out) {
  CComBSTR b(clsid);
  vxl::com::ComPtr<IVXLComponent> c;
  HRESULT hr = host->ActivateComponent(b, c.Put());
  if (FAILED(hr)) return hr;
  if (!c) return E_POINTER;
  // The caller's pointer gets its own reference here; the one held by c is dropped on return.
  return c->QueryInterface(vxl::com::IidOf<ITestComponent>(), out->PutVoid());
}

inline ULONG InstanceOf(ITestComponent* c) {
  ULONG id = 0;
  EXPECT_EQ(c->GetInstance(&id), S_OK);
  return id;
}

// Request elements and containers for PutRequest.
// A request container from VARIANTs (copied).
inline SAFEARRAY* Container(std::vector<VARIANT> items) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    SafeArrayPutElement(sa, &i, &items[i]);
    // The vector is a copy, but its VARIANTs share their strings with the caller's. Clearing them
    // here uses the caller's values up, so pass each to one container only.
    VariantClear(&items[i]);
  }
  return sa;
}
inline VARIANT Str(const std::u16string& s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = vxl::com::BstrFromString(s);
  return v;
}
inline VARIANT Bytes(const std::string& s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = vxl::com::BstrFromBytes(s);
  return v;
}
// Gives the type CQueueTask demands for element 1, the method number; a value from I4 is refused
// there.
inline VARIANT UI4(ULONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = x;
  return v;
}
inline VARIANT I4(LONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = x;
  return v;
}

}  // namespace hostingtest
