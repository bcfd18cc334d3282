// A plain local server for the tests of calls between processes. Built twice,
// as comtestsrv1 and comtestsrv2, each serving its own class.
#include "com/servicemodule.h"
#include "test_obj.h"

namespace {

HRESULT Factory(IUnknown** f) {
  *f = vxl::com::ClassFactory<TestObj>::Create();
  return *f ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

int main(int argc, char** argv) {
  vxl::com::ServiceModuleConfig c;
  c.service_name = SERVER_INDEX == 1 ? u"VXL COM Test Server 1" : u"VXL COM Test Server 2";
  c.idle_shutdown_ms = 1500;
  c.revoke_pause_ms = 0;
  vxl::com::ServerClassEntry e;
  e.registration.clsid = SERVER_INDEX == 1 ? CLSID_TestServer1 : CLSID_TestServer2;
  e.registration.description = u"Test server";
  e.create_factory = &Factory;
  c.classes.push_back(e);
  static vxl::com::ServiceModule module(c);
  return module.WinMain(argc, argv);
}
