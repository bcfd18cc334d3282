// rulecheck: the filter-rules component's COM object and module.
#include "filter_impl.h"
#include "rules/filter.h"

namespace {

// What both calls take: the application and profile names and the two records of the object.
struct Request {
  // Copies everything out of the BSTR arguments, so the engine works on plain strings and records
  // and does not see COM types.
  Request(BSTR applicationName, BSTR profileName, BSTR dataInfo, BSTR detailDataInfo)
      : application(vxlshell::NarrowFromBstr(applicationName)), profile(vxlshell::NarrowFromBstr(profileName)) {
    VXLCORE::LoadDataInfoFromBSTR(detailDataInfo, detail);
    VXLCORE::LoadDataInfoFromBSTR(dataInfo, scan);
  }
  std::string application, profile;
  VXLCORE::DetailDataInfo detail;
  VXLCORE::ScanDataInfo scan;
};

// Both methods have the same shape: unpack the arguments into a Request, call the engine, then
// convert the answer for COM. The out parameter is written only after the engine call has passed
// the FAILED test.
class CVXLFilterObj : public vxlshell::CComponentObject<IVXLFilter, CVXLFilterImpl> {
 public:
  STDMETHODIMP IsFiltered(BSTR bstrApplicationName, BSTR bstrProfile, BSTR bstrDataInfo, BSTR bstrDetailDataInfo,
                          VARIANT_BOOL* pbResult) override {
    try {
      // Built inside the try block, so an exception from unpacking becomes E_FAIL and does not
      // cross the COM boundary.
      const Request r(bstrApplicationName, bstrProfile, bstrDataInfo, bstrDetailDataInfo);
      bool result = false;
      const HRESULT hr = impl().IsFiltered(r.application, r.profile, r.scan, r.detail, result);
      if (FAILED(hr)) return hr;
      // Tested after the check, so a failure of the engine takes precedence over E_POINTER.
      if (!pbResult) return E_POINTER;
      *pbResult = result ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
  STDMETHODIMP GetMatchedFilter(BSTR bstrApplicationName, BSTR bstrProfile, BSTR bstrDataInfo,
                                BSTR bstrDetailDataInfo, BSTR* pbstrFilter) override {
    try {
      const Request r(bstrApplicationName, bstrProfile, bstrDataInfo, bstrDetailDataInfo);
      std::string name;
      const HRESULT hr = impl().GetMatchedFilter(r.application, r.profile, r.scan, r.detail, name);
      if (FAILED(hr)) return hr;
      // The text is allocated only once there is a place to put it; by COM convention the caller
      // then frees it.
      if (!pbstrFilter) return E_POINTER;
      *pbstrFilter = vxl::com::BstrFromString(vxlshell::WideFromUtf8(name));
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
};

const vxlshell::ComponentClass& FilterClass() {
  // A function-local static is initialized once, on the first call, even when threads race for it.
  static const vxlshell::ComponentClass c{CLSID_VXLFilter,     APPID_VXLFilter,          u"rulecheck",
                                          u"VXLFilter Class",  u"VXLFilter.VXLFilter.1", u"VXLFilter.VXLFilter",
                                          LIBID_VXLFilterLib};
  return c;
}

}  // namespace

VXL_COMPONENT_MODULE(CVXLFilterObj, FilterClass)
