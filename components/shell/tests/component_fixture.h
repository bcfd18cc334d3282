// Shared set-up of the tests of components hosted by the components host: the
// host registered as a local server in the test's runtime root, component
// modules registered through their exports (vxlregmodule), activation by
// class id, and narrow texts and records in BSTRs.
#pragma once

#include <string>
#include <vector>

#include "com/activation.h"
#include "gtest/gtest.h"
#include "hosting/interfaces.h"
#include "records/data_info.h"
#include "service/service.h"
#include "testkit/testkit.h"

namespace componenttest {

inline const std::u16string kHostService = u"Vexlor for QRS Components Host";

// Runs "<program> -RegServer" from the build.
inline void RegisterServer(const std::string& program) {
  testkit::Process::Options o;
  o.args = {"-RegServer"};
  testkit::Process p(testkit::BuildFile(program), o);
  ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
}

// Registers component modules of the build with vxlregmodule.
inline void RegisterModules(const std::vector<std::string>& modules) {
  testkit::Process::Options o;
  for (auto& m : modules) o.args.push_back(testkit::BuildFile(m));
  testkit::Process p(testkit::BuildFile("vxlregmodule"), o);
  ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
}

class ComThread {
 public:
  ComThread() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComThread() { CoUninitialize(); }
};

inline vxl::com::ComPtr<IVXLComponentsHost> CreateHost(HRESULT* hrOut = nullptr) {
  vxl::com::ComPtr<IVXLComponentsHost> host;
  HRESULT hr = CoCreateInstance(CLSID_VXLComponentsHost, nullptr, CLSCTX_LOCAL_SERVER,
                                vxl::com::IidOf<IVXLComponentsHost>(), host.PutVoid());
  if (hrOut) *hrOut = hr;
  return host;
}

// Activates the class through the host and asks it for I.
template <class I>
HRESULT Activate(IVXLComponentsHost* host, const CLSID& clsid, vxl::com::ComPtr<I>* out) {
  CComBSTR b(vxl::com::GuidToWString(clsid));
  vxl::com::ComPtr<IVXLComponent> c;
  HRESULT hr = host->ActivateComponent(b, c.Put());
  if (FAILED(hr)) return hr;
  if (!c) return E_POINTER;
  return c->QueryInterface(vxl::com::IidOf<I>(), out->PutVoid());
}

// Stops the host's service at the end of a test.
inline void StopHost() { vxl::svc::StopService(kHostService, 20000); }

// A BSTR holding bytes (narrow texts, record archives).
inline CComBSTR Bytes(const std::string& bytes) {
  CComBSTR b;
  b.Attach(SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size())));
  return b;
}
inline CComBSTR Wide(const std::u16string& s) { return CComBSTR(s); }

template <class Record>
CComBSTR RecordBytes(const Record& r) {
  std::string bytes;
  r.Save(bytes);
  return Bytes(bytes);
}

}  // namespace componenttest
