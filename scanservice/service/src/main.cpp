// scansvc: the scanning service, a COM local server of the class
// VXLScanService that runs as a service. The scan agent starts after the
// class object is offered and before the service reports running; requests
// that come in meanwhile are answered E_ABORT by the objects' gate.
#include <malloc.h>

#include <cstdio>

#include "com/guid.h"
#include "com/servicemodule.h"
#include "engine_probe.h"
#include "events/events_services.h"
#include "service_objects.h"
#include "support/com_security.h"
#include "support/system_info.h"

namespace {

class CVXLScanServiceModule : public vxl::com::ServiceModule {
 public:
  using ServiceModule::ServiceModule;

 protected:
  HRESULT Run() override {
    if (running_as_service()) {
      // Connect-level authentication, identify-level impersonation; the
      // layer's uid check admits the peers.
      HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                        RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
      if (FAILED(hr)) return hr;
    }
    return ServiceModule::Run();
  }
  HRESULT StartImplementation() override {
    scanevents::InstallEventsServices();
    scansvc::InstallEngineLog();
    return impl_.Start() ? S_OK : E_FAIL;
  }
  void StopImplementation() override { impl_.Stop(); }
  HRESULT RegisterAppSecurity() override {
    return vxl::security::WriteLaunchPermission(vxl::com::GuidToWString(APPID_VXLScanService),
                                                CSystemInfo::Instance().OsKind(),
                                                per_user_registration());
  }

 private:
  impl::VXLScanServiceImpl impl_;
};

vxl::com::ServiceModuleConfig Config() {
  vxl::com::ServiceModuleConfig c;
  c.service_name = u"Vexlor for QRS Scanning Service";
  c.app_id = APPID_VXLScanService;
  c.app_name = u"VXLScanService";
  c.app_exe_name = u"VXLScanService.EXE";
  c.description = u"Vexlor Service for Kalemor";
  c.dependencies = {u"Vexlor KVD"};
  c.single_instance_switches = true;
  vxl::com::ServerClassEntry e;
  e.registration.clsid = CLSID_VXLScanService;
  e.registration.description = u"VXLScanService Class";
  e.registration.prog_id = u"VXLScanService.VXLScanService.1";
  e.registration.version_independent_prog_id = u"VXLScanService.VXLScanService";
  e.registration.type_lib = vxl::com::GuidToWString(LIBID_VXLScanServiceLib);
  // A component of the product: the filters reach it through the components host.
  e.registration.component = true;
  e.create_factory = &CreateScanServiceFactory;
  c.classes.push_back(e);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Every scan call runs on a thread of its own and each new thread would get an allocator
  // arena of its own (up to eight a core), each keeping the memory it freed at its top for
  // the next call: a few arenas serve them all.
  ::mallopt(M_ARENA_MAX, 4);
  static CVXLScanServiceModule module(Config());
  return module.WinMain(argc, argv);
}
