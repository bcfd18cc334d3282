// A client process of the scanning service for the tests of clients that go
// away: it creates a proceeded object and runs ProceedObjectSync with a
// callback object of its own, and its callback either ends the process at
// once ("die": the service's callback call meets a dead peer) or prints
// "in callback" and waits to be killed ("hang": the client goes away while
// its call runs).
//   scansvc_testclient die|hang host|direct
// "host" reaches the class through the components host, "direct" activates
// it as a plain local server.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "component_fixture.h"
#include "records/data_info.h"
#include "scanservice/scan_service.h"

namespace {

bool g_die = true;

class Callback : public vxl::com::DualImpl<IVXLProceedAsyncClient> {
 public:
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == vxl::com::IidOf<IVXLProceedAsyncClient>())
      return static_cast<IVXLProceedAsyncClient*>(this);
    return nullptr;
  }
  STDMETHODIMP OnProceedComplete(IVXLProceededObject*) override { return Leave(); }
  STDMETHODIMP OnProceedError(HRESULT) override { return Leave(); }

 private:
  static HRESULT Leave() {
    if (g_die) ::_exit(0);
    std::printf("in callback\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
};

int Fail(const char* what, HRESULT hr) {
  std::printf("%s: 0x%08x\n", what, static_cast<unsigned>(hr));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  g_die = std::strcmp(argv[1], "die") == 0;
  const bool viaHost = std::strcmp(argv[2], "host") == 0;
  componenttest::ComThread com;
  vxl::com::ComPtr<IVXLScanService> svc;
  HRESULT hr;
  vxl::com::ComPtr<IVXLComponentsHost> host;
  if (viaHost) {
    host = componenttest::CreateHost(&hr);
    if (!host) return Fail("host", hr);
    hr = componenttest::Activate(host.Get(), CLSID_VXLScanService, &svc);
  } else {
    hr = CoCreateInstance(CLSID_VXLScanService, nullptr, CLSCTX_LOCAL_SERVER, vxl::com::IidOf<IVXLScanService>(),
                          svc.PutVoid());
  }
  if (FAILED(hr)) return Fail("activation", hr);
  VXLCORE::ScanDataInfo info;
  info.SetValue<VXLCORE::sdpDataType>(static_cast<VXLCORE::DataTypeValue>(1));
  info.SetValue<VXLCORE::sdpDataSource>(std::u16string(u"carol"));
  info.SetValue<VXLCORE::sdpDataDestination>(std::u16string(u"carol"));
  info.SetValue<VXLCORE::sdpTransProtocolName>(std::u16string(u"SMTP"));
  info.SetValue<VXLCORE::sdpDataScanningType>(static_cast<VXLCORE::DataScanningTypeValue>(8));
  VXLCORE::DetailDataInfo details;
  details.SetValue<VXLCORE::ddpFileName>(std::u16string(u"note.txt"));
  details.SetValue<VXLCORE::ddpUrlIsUnicode>(false);
  vxl::com::ComPtr<IVXLProceededObject> obj;
  // The service may still turn calls away while it starts.
  for (int i = 0; i < 600; ++i) {
    hr = svc->CreateProceededObjectFromBuff(componenttest::Bytes("just some harmless text"),
                                            componenttest::RecordBytes(info), componenttest::RecordBytes(details),
                                            obj.Put());
    if (hr != E_ABORT) break;
    ::usleep(100000);
  }
  if (FAILED(hr) || !obj) return Fail("object", hr);
  auto* callback = vxl::com::ComObject<Callback>::Create();
  hr = svc->ProceedObjectSync(obj.Get(), callback, VARIANT_TRUE);
  // Not reached: the callback ends the process or waits to be killed.
  return Fail("ProceedObjectSync returned", hr);
}
