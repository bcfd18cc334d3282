// A plain local server for the tests of calls between processes. Built twice,
// as comtestsrv1 and comtestsrv2, each serving its own class.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "com/servicemodule.h"
#include "test_obj.h"

namespace {

HRESULT Factory(IUnknown** f) {
  *f = vxl::com::ClassFactory<TestObj>::Create();
  return *f ? S_OK : E_OUTOFMEMORY;
}

bool Exists(const char* path) { return ::access(path, F_OK) == 0; }

// With VXL_TEST_REVOKE_GATE, the end after the classes are revoked waits (still holding
// the instance lock) until the test makes that file, at most a minute.
class GatedModule : public vxl::com::ServiceModule {
 public:
  using ServiceModule::ServiceModule;
  HRESULT PostMessageLoop() override {
    HRESULT hr = ServiceModule::PostMessageLoop();
    if (const char* gate = std::getenv("VXL_TEST_REVOKE_GATE")) {
      for (int i = 0; i < 6000 && !Exists(gate); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return hr;
  }
};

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
  // VXL_TEST_STARTED_MARK: the file is made as the copy starts, before it looks for another.
  if (const char* mark = std::getenv("VXL_TEST_STARTED_MARK")) {
    if (FILE* f = std::fopen(mark, "a")) std::fclose(f);
  }
  static GatedModule module(c);
  return module.WinMain(argc, argv);
}
