// rulecheck: the filter-rules component's COM object and module.
#include "filter_impl.h"
#include "rules/filter.h"

namespace {

class CVXLFilterObj : public vxlshell::CComponentObject<IVXLFilter, CVXLFilterImpl> {
 public:
  STDMETHODIMP IsFiltered(BSTR bstrApplicationName, BSTR bstrProfile, BSTR bstrDataInfo, BSTR bstrDetailDataInfo,
                          VARIANT_BOOL* pbResult) override {
    try {
      const std::string application = vxlshell::NarrowFromBstr(bstrApplicationName);
      const std::string profile = vxlshell::NarrowFromBstr(bstrProfile);
      VXLCORE::DetailDataInfo detail;
      VXLCORE::LoadDataInfoFromBSTR(bstrDetailDataInfo, detail);
      VXLCORE::ScanDataInfo scan;
      VXLCORE::LoadDataInfoFromBSTR(bstrDataInfo, scan);
      bool result = false;
      const HRESULT hr = impl().IsFiltered(application, profile, scan, detail, result);
      if (FAILED(hr)) return hr;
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
      const std::string application = vxlshell::NarrowFromBstr(bstrApplicationName);
      const std::string profile = vxlshell::NarrowFromBstr(bstrProfile);
      VXLCORE::DetailDataInfo detail;
      VXLCORE::LoadDataInfoFromBSTR(bstrDetailDataInfo, detail);
      VXLCORE::ScanDataInfo scan;
      VXLCORE::LoadDataInfoFromBSTR(bstrDataInfo, scan);
      std::string name;
      const HRESULT hr = impl().GetMatchedFilter(application, profile, scan, detail, name);
      if (FAILED(hr)) return hr;
      if (!pbstrFilter) return E_POINTER;
      *pbstrFilter = vxl::com::BstrFromString(vxlshell::WideFromUtf8(name));
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
};

const vxlshell::ComponentClass& FilterClass() {
  static const vxlshell::ComponentClass c{CLSID_VXLFilter,     APPID_VXLFilter,          u"rulecheck",
                                          u"VXLFilter Class",  u"VXLFilter.VXLFilter.1", u"VXLFilter.VXLFilter",
                                          LIBID_VXLFilterLib};
  return c;
}

}  // namespace

VXL_COMPONENT_MODULE(CVXLFilterObj, FilterClass)
