// profilemap: the profile-resolver component's COM object and module.
#include "profiles/profile_resolver.h"
#include "resolver_impl.h"

namespace {

// Adapts the engine to COM: converts the strings both ways and turns exceptions into E_FAIL, so
// that none crosses the interface.
class CVXLProfileResolverObj : public vxlshell::CComponentObject<IVXLProfileResolver, CVXLProfileResolverImpl> {
 public:
  STDMETHODIMP ResolveProfile(BSTR bstrApplicationName, BSTR bstrDataEndPoint, BSTR* pbstrProfile) override {
    try {
      const std::string application = vxlshell::NarrowFromBstr(bstrApplicationName);
      const std::u16string endpoint = vxlshell::WideFromBstr(bstrDataEndPoint);
      std::string profile;
      const HRESULT hr = impl().ResolveProfile(application, endpoint, profile);
      // The engine's not-running code is 87, a positive HRESULT, so it passes this test: the
      // caller gets S_OK and an empty profile.
      if (FAILED(hr)) return hr;
      // Checked only after resolving, so a failed resolution reports its own code even when the
      // out pointer is null.
      if (!pbstrProfile) return E_POINTER;
      *pbstrProfile = vxlshell::BstrFromNarrow(profile);
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
};

// The static is built on the first call and lives on, so the returned reference stays valid.
const vxlshell::ComponentClass& ResolverClass() {
  static const vxlshell::ComponentClass c{CLSID_VXLProfileResolver,
                                          APPID_VXLProfileResolver,
                                          u"profilemap",
                                          u"VXLProfileResolver Class",
                                          u"VXLProfileResolver.VXLProfileResolver.1",
                                          u"VXLProfileResolver.VXLProfileResolver",
                                          LIBID_VXLProfileResolverLib};
  return c;
}

}  // namespace

VXL_COMPONENT_MODULE(CVXLProfileResolverObj, ResolverClass)
