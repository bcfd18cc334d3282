// libftpgate.so: the FTP application filter as an in-process COM server of the
// firewall. Exports DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer and DllInstall.
#include "framework/filter_module.h"
#include "framework/isa_filter.h"
#include "ftp_filters.h"
#include "ftpgate_settings.h"
#include "support/trace.h"

// {6A76859F-95EC-4844-92E4-885AD9D177AA}
extern "C" const CLSID CLSID_VexlorISAFilter = {0x6A76859F, 0x95EC, 0x4844,
                                               {0x92, 0xE4, 0x88, 0x5A, 0xD9, 0xD1, 0x77, 0xAA}};

namespace {

// fwx_Connect_Tcp, fwx_Udp_Destination, fwx_AcceptedConnection, fwxSourceWSP, fwxSourceNAT.
constexpr DWORD kGlobalEvents = 0xC0000023u;

// The keep-alive heartbeat runs while a filter object of the process has started.
struct TimerHooks {
  // StartTimer counts its callers, so each run of this hook adds one user that a later
  // OnFilterStopped has to take away again.
  static void OnFilterStarted() {
    ParserTimer().StartTimer();
    if (IsLogLevelEnabled2())
      WriteLog2(u"ISAFilterImpl", __LINE__, u"ParserTimer::instance().StartTimer() succeess.");
  }
  // Takes away one user; the heartbeat thread stops only with the last. With two filter objects
  // started, the first stop leaves it running for the other.
  static void OnFilterStopped() { ParserTimer().StopTimer(); }
  static constexpr const char16_t* kStartFailed = u"ParserTimer::instance().StartTimer() failed!";
};

using CFtpFilter =
    isa::CISAFilter<isa::CISASessionFilter<isa::CISADataFilter<CFTPDataFilterImpl>>, kGlobalEvents, TimerHooks>;

// The static is built on the first call and then shared, so registration, unregistration and
// install all work from the same description.
const isa::FilterModuleInfo& Module() {
  static const isa::FilterModuleInfo m{
      CLSID_VexlorISAFilter,
      // AppID {2551982C-D8B1-42E3-9780-6CA33C77EF99}
      {0x2551982C, 0xD8B1, 0x42E3, {0x97, 0x80, 0x6C, 0xA3, 0x3C, 0x77, 0xEF, 0x99}},
      // type library {35D98C97-1B0F-4FC7-8D88-BFFE5D24BFE3}
      {0x35D98C97, 0x1B0F, 0x4FC7, {0x8D, 0x88, 0xBF, 0xFE, 0x5D, 0x24, 0xBF, 0xE3}},
      u"ftpgate",
      u"VexlorISAFilter Class",
      u"ftpgate.VexlorISAFilter.1",
      u"ftpgate.VexlorISAFilter",
      u"ftpgateLib",
      u"Vexlor FTP Filter",
      u"Enables virus checking over FTP protocol",
      u"Vexlor, Ltd.",
      u"11.00",
      {FWX_PROTOCOL_FTP_OUTBOUND, FWX_PROTOCOL_FTP_PUBLISHED}};
  return m;
}

}  // namespace

// C linkage keeps the plain names a COM host looks up, and default visibility exports them even if
// the library is built with hidden symbols.
#define VXL_EXPORT extern "C" __attribute__((visibility("default")))

VXL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The out pointer is already null here, so a caller asking for another class never sees a stale
  // value.
  if (clsid != CLSID_VexlorISAFilter) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* f = vxl::com::ClassFactory<CFtpFilter>::Create();
  if (!f) return E_OUTOFMEMORY;
  HRESULT hr = f->QueryInterface(riid, ppv);
  // Drops this function's own reference. After a successful QueryInterface the caller's reference
  // keeps the factory alive; after a failed one nothing here holds on to it.
  f->Release();
  return hr;
}

VXL_EXPORT HRESULT DllCanUnloadNow() { return vxl::com::ModuleCanUnload(); }

// The command line is ignored, and any nonzero BOOL counts as an install.
VXL_EXPORT HRESULT DllInstall(BOOL install, LPCWSTR) { return isa::FilterInstall(Module(), install != FALSE); }

VXL_EXPORT HRESULT DllRegisterServer() {
  return isa::RegisterFilterModule(Module(), reinterpret_cast<const void*>(&Module));
}

VXL_EXPORT HRESULT DllUnregisterServer() {
  return isa::UnregisterFilterModule(Module(), reinterpret_cast<const void*>(&Module));
}
