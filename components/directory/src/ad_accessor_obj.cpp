// dirlookup: the directory accessor's COM object and module.
#include "ad_accessor_impl.h"
#include "profiles/ad_accessor.h"

namespace {

inline constexpr GUID APPID_VXLADAccessor = {0xDDC09226, 0x7A1D, 0x4502, {0x8B, 0x2F, 0x43, 0x57, 0x5E, 0x3A, 0x4F, 0xD0}};
inline constexpr GUID LIBID_VXLADAccessorLib = {0x6E94DE31, 0xE2B5, 0x4954, {0xA3, 0x90, 0xB2, 0xE8, 0x57, 0x85, 0xE7, 0x52}};

class CVXLADAccessorObj : public vxlshell::CComponentObject<IVXLADAccessor, CVXLADAccessorImpl> {
 public:
  STDMETHODIMP GetGroupList(BSTR* pbstrGroups) override {
    return Guard([&] { return impl().GetGroupList(pbstrGroups); });
  }
  STDMETHODIMP GetAttrByGUID(BSTR bstrObjectGUID, BSTR bstrAttrName, VARIANT* pvrnRes) override {
    return Guard([&] { return impl().GetAttrByGUID(bstrObjectGUID, bstrAttrName, pvrnRes); });
  }
  STDMETHODIMP GetObjectGUID(BSTR bstrKeyAttrValue, BSTR* pbstrResult) override {
    return Guard([&] { return impl().GetObjectGUID(bstrKeyAttrValue, pbstrResult); });
  }
  STDMETHODIMP IsObjectInGroup(BSTR bstrObjectAttrValue, BSTR bstrGroupDistinguishedName,
                               VARIANT_BOOL* pbResult) override {
    return Guard([&] { return impl().IsObjectInGroup(bstrObjectAttrValue, bstrGroupDistinguishedName, pbResult); });
  }
  STDMETHODIMP SimpleResolveObject(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr, BSTR* pbstrResult) override {
    return Guard([&] { return impl().SimpleResolveObject(bstrKeyAttrValue, bstrRequiredAttr, pbstrResult); });
  }
  STDMETHODIMP CheckLogin(BSTR bstrUser, BSTR bstrPassword, VARIANT_BOOL* pbResult) override {
    return Guard([&] { return impl().CheckLogin(bstrUser, bstrPassword, pbResult); });
  }
  STDMETHODIMP IsGCAccessible(VARIANT_BOOL* pbResult) override {
    return Guard([&] { return impl().IsGCAccessible(pbResult); });
  }

 private:
  template <class F>
  static HRESULT Guard(F f) {
    try {
      return f();
    } catch (...) {
      return vxlshell::ClassifyCurrentException().result;
    }
  }
};

const vxlshell::ComponentClass& AccessorClass() {
  static const vxlshell::ComponentClass c{CLSID_VXLADAccessor,
                                          APPID_VXLADAccessor,
                                          u"VXLADAccessor",
                                          u"VXLADAccessor Class",
                                          u"VXLADAccessor.VXLADAccessor.1",
                                          u"VXLADAccessor.VXLADAccessor",
                                          LIBID_VXLADAccessorLib};
  return c;
}

}  // namespace

VXL_COMPONENT_MODULE(CVXLADAccessorObj, AccessorClass)
