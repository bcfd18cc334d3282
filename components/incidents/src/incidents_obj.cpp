// incidentlog: the incidents registrator's COM object and module.
#include <string>

#include "incidents/interfaces.h"
#include "incidents_impl.h"
#include "shell/requests_queue.h"

namespace {

// The Sync method's answer: a failure passes, anything else (87 included) is S_OK.
HRESULT SyncResult(HRESULT hr) { return FAILED(hr) ? hr : S_OK; }

// Adapts the COM strings to the implementation's wide strings. The Sync method calls the
// implementation directly, and the Async method leaves the work to the requests queue.
class CVXLIncidentsRegistratorObj
    : public vxlshell::CComponentObject<IVXLIncidentsRegistrator, CVXLIncidentsRegistratorImpl> {
 public:
  STDMETHODIMP RegisterIncidentSync(BSTR bstrApplicationName, BSTR bstrProfile, BSTR bstrShowName,
                                    BSTR bstrDataSource, BSTR bstrDataDestination, BSTR bstrProtocolName,
                                    BSTR bstrThreat, ULONG uiScanAction, BSTR bstrDateTime) override {
    try {
      // The first two BSTRs hold bytes, which are read as UTF-8 and widened; passing wide text
      // there would misread it. The action is written in unsigned decimal, so 4294967295 does not
      // turn into -1. The implementation's 87 is a positive HRESULT, which FAILED does not count
      // as a failure, so SyncResult makes it S_OK.
      return SyncResult(impl().RegisterIncident(
          vxlshell::WideFromUtf8(vxlshell::NarrowFromBstr(bstrApplicationName)),
          vxlshell::WideFromUtf8(vxlshell::NarrowFromBstr(bstrProfile)), vxlshell::WideFromBstr(bstrShowName),
          vxlshell::WideFromBstr(bstrDataSource), vxlshell::WideFromBstr(bstrDataDestination),
          vxlshell::WideFromBstr(bstrProtocolName), vxlshell::WideFromBstr(bstrThreat),
          vxlshell::WideFromUtf8(std::to_string(uiScanAction)), vxlshell::WideFromBstr(bstrDateTime)));
    } catch (...) {
      // Covers the conversions and allocations made before the implementation's own handler is
      // reached; no exception may cross a COM method.
      return E_FAIL;
    }
  }

  // Queued on the ordered thread, so incidents are written one at a time in order.
  STDMETHODIMP RegisterIncidentAsync(BSTR bstrApplicationName, BSTR bstrProfile, BSTR bstrShowName,
                                     BSTR bstrDataSource, BSTR bstrDataDestination, BSTR bstrProtocolName,
                                     BSTR bstrThreat, ULONG uiScanAction, BSTR bstrDateTime) override {
    using namespace vxlshell;
    try {
      // The list follows the parameter order of RegisterIncidentSync, and the argument helpers
      // carry the types: UI4Arg keeps the action unsigned. The byte strings are passed on as they
      // are, since the Sync method does the UTF-8 conversion; converting here as well would garble
      // them.
      QueueSyncCall(queue_, CLSID_VXLIncidentsRegistrator, itInQueue, rpNormal,
                    {BstrArg(bstrApplicationName), BstrArg(bstrProfile), BstrArg(bstrShowName),
                     BstrArg(bstrDataSource), BstrArg(bstrDataDestination), BstrArg(bstrProtocolName),
                     BstrArg(bstrThreat), UI4Arg(uiScanAction), BstrArg(bstrDateTime)});
      // Reached once the call is queued. A store failure afterwards is not reported to this
      // caller.
      return S_OK;
    } catch (...) {
      return vxlshell::LogCurrentException(u".\\VXLIncidentsRegistrator.cpp", __LINE__);
    }
  }

 private:
  // Belongs to this object and is used by the Async method alone; direct Sync calls do not pass
  // through it, so they are not ordered against queued incidents.
  vxlshell::CRequestsQueueHolder queue_;
};

// The description is built on the first call and lives until the program ends, so the returned
// reference stays valid and does not depend on the order of static initialisation.
const vxlshell::ComponentClass& IncidentsClass() {
  static const vxlshell::ComponentClass c{CLSID_VXLIncidentsRegistrator,
                                          APPID_VXLIncidentsRegistrator,
                                          u"incidentlog",
                                          u"VXLIncidentsRegistrator Class",
                                          u"VXLIncidentsRegistrator.VXLIncidentsR.1",
                                          u"VXLIncidentsRegistrator.VXLIncidentsReg",
                                          LIBID_VXLIncidentsRegistratorLib};
  return c;
}

}  // namespace

// Takes the function, not its result, together with the object class, so both must be defined
// above.
VXL_COMPONENT_MODULE(CVXLIncidentsRegistratorObj, IncidentsClass)
