// A plain local server for the tests of calls between processes. Built twice,
// as comtestsrv1 and comtestsrv2, each serving its own class.
#include <cstdlib>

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
  // The tests stretch the pause after the classes are revoked, and shorten the
  // wait of a second copy for the first.
  const char* pause = std::getenv("VXL_TEST_REVOKE_PAUSE_MS");
  c.revoke_pause_ms = pause ? static_cast<unsigned>(std::atoi(pause)) : 0;
  if (const char* wait = std::getenv("VXL_TEST_INSTANCE_WAIT_MS")) c.instance_wait_ms = static_cast<unsigned>(std::atoi(wait));
  vxl::com::ServerClassEntry e;
  e.registration.clsid = SERVER_INDEX == 1 ? CLSID_TestServer1 : CLSID_TestServer2;
  e.registration.description = u"Test server";
  e.create_factory = &Factory;
  c.classes.push_back(e);
  static vxl::com::ServiceModule module(c);
  return module.WinMain(argc, argv);
}
