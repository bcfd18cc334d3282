// reqqueue: the requests queue, a COM local server that runs as a service.
#include <malloc.h>

#include <cstdlib>

#include "com/guid.h"
#include "com/servicemodule.h"
#include "support/com_security.h"
#include "support/system_info.h"
#include "queue_obj.h"

namespace {

class CVXLRequestsQueueModule : public vxl::com::ServiceModule {
 public:
  using ServiceModule::ServiceModule;

 protected:
  HRESULT RegisterAppSecurity() override {
    return vxl::security::WriteLaunchPermission(vxl::com::GuidToWString(APPID_VXLRequestsQueue), CSystemInfo::Instance().OsKind(),
                                                per_user_registration());
  }
  HRESULT Run() override {
    auto& queue = tvk::singleton<impl::VXLRequestsQueueImpl>::instance();
    if (!queue.Initialize()) {
      SetServiceState(SERVICE_STOP_PENDING_STATE);
      LogEvent(u"Service aborted");
      queue.Disconnect();
      return E_ABORT;
    }
    HRESULT hr = ServiceModule::Run();
    queue.Disconnect();
    return hr;
  }

 private:
  static constexpr DWORD SERVICE_STOP_PENDING_STATE = 3;
};

vxl::com::ServiceModuleConfig Config() {
  vxl::com::ServiceModuleConfig c;
  c.service_name = u"Vexlor for QRS Requests Queue";
  c.app_id = APPID_VXLRequestsQueue;
  c.app_name = u"VXLRequestsQueue";
  c.description = u"Vexlor for QRS Requests Queue";
  vxl::com::ServerClassEntry e;
  e.registration.clsid = CLSID_VXLRequestsQueue;
  e.registration.description = u"VXLRequestsQueue Class";
  e.registration.prog_id = u"VXLRequestsQueue.VXLRequestsQueue.1";
  e.registration.version_independent_prog_id = u"VXLRequestsQueue.VXLRequestsQueue";
  e.registration.type_lib = vxl::com::GuidToWString(LIBID_VXLRequestsQueueLib);
  // A component of the product: the scanning service reaches it through the components host.
  e.registration.component = true;
  e.create_factory = &CreateRequestsQueueFactory;
  c.classes.push_back(e);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Every request runs on a thread of its own and each new thread would get an allocator
  // arena of its own (up to eight a core), each keeping the memory it freed at its top for
  // the next call: a few arenas serve them all.
  ::mallopt(M_ARENA_MAX, 4);
  // The connection attempts at start (default 22) and the pause before each
  // (default 1000 ms).
  int attempts = 22;
  unsigned delay_ms = 1000;
  if (const char* a = std::getenv("VXL_REQQUEUE_CONNECT_ATTEMPTS")) {
    const int n = std::atoi(a);
    if (n > 0 && n <= 1000) attempts = n;
  }
  if (const char* d = std::getenv("VXL_REQQUEUE_CONNECT_DELAY_MS")) {
    const long n = std::atol(d);
    if (n >= 0 && n <= 600000) delay_ms = static_cast<unsigned>(n);
  }
  tvk::singleton<impl::VXLRequestsQueueImpl>::instance().SetConnectRetry(attempts, delay_ms);
  static CVXLRequestsQueueModule module(Config());
  return module.WinMain(argc, argv);
}
