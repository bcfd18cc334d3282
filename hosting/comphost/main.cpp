// comphost: the components host, a COM local server that runs as a service.
#include <malloc.h>

#include "com/guid.h"
#include "com/servicemodule.h"
#include "support/com_security.h"
#include "support/system_info.h"
#include "host_obj.h"

namespace {

class CVXLComponentsHostModule : public vxl::com::ServiceModule {
 public:
  using ServiceModule::ServiceModule;

 protected:
  HRESULT RegisterAppSecurity() override {
    return vxl::security::WriteLaunchPermission(vxl::com::GuidToWString(APPID_VXLComponentsHost), CSystemInfo::Instance().OsKind(),
                                                per_user_registration());
  }
  HRESULT Run() override {
    auto& host = tvk::singleton<impl::CVXLComponentsHostImpl>::instance();
    host.Initialize();  // a failed connection is retried by each activation
    HRESULT hr = ServiceModule::Run();
    host.ShutDownAllComponents();
    host.Disconnect();
    return hr;
  }
};

vxl::com::ServiceModuleConfig Config() {
  vxl::com::ServiceModuleConfig c;
  c.service_name = u"Vexlor for QRS Components Host";
  c.app_id = APPID_VXLComponentsHost;
  c.app_name = u"VXLComponentsHost";
  c.description = u"Vexlor for QRS Components Host";
  vxl::com::ServerClassEntry e;
  e.registration.clsid = CLSID_VXLComponentsHost;
  e.registration.description = u"VXLComponentsHost Class";
  e.registration.prog_id = u"VXLComponentsHost.VXLComponentsHost.1";
  e.registration.version_independent_prog_id = u"VXLComponentsHost.VXLComponentsHost";
  e.registration.type_lib = vxl::com::GuidToWString(LIBID_VXLComponentsHostLib);
  e.create_factory = &CreateComponentsHostFactory;
  c.classes.push_back(e);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Every call runs on a thread of its own and each new thread would get an allocator
  // arena of its own (up to eight a core), each keeping the memory it freed at its top for
  // the next call: a few arenas serve them all.
  ::mallopt(M_ARENA_MAX, 4);
  static CVXLComponentsHostModule module(Config());
  return module.WinMain(argc, argv);
}
