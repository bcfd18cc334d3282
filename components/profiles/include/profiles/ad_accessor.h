// IVXLADAccessor: the directory accessor component (dirlookup), reached
// through the components host by its class id. Declared once here, where its
// first client (the profile resolver's directory-group checker) needs it.
#pragma once

#include "hosting/interfaces.h"

// The order of these methods is the binary layout that clients call through, so moving or
// inserting one breaks callers built against the earlier order. Results come back through the last
// pointer, while the HRESULT tells success, failure or, with S_FALSE, a call that worked but has
// no answer to give.
struct IVXLADAccessor : public IDispatch {
  STDMETHOD(GetGroupList)(BSTR* pbstrGroups) = 0;
  // The caller initialises the VARIANT before the call and clears it afterwards; the
  // directory-group checker does so on its failure paths too.
  STDMETHOD(GetAttrByGUID)(BSTR bstrObjectGUID, BSTR bstrAttrName, VARIANT* pvrnRes) = 0;
  // The returned BSTR passes to the caller, who frees it. The directory-group checker reads
  // S_FALSE or a null string as "no such object".
  STDMETHOD(GetObjectGUID)(BSTR bstrKeyAttrValue, BSTR* pbstrResult) = 0;
  // The group is named by its distinguished name, not its GUID, so a client holding a GUID first
  // asks GetAttrByGUID for "distinguishedName". The answer is a VARIANT_BOOL, where true is -1.
  STDMETHOD(IsObjectInGroup)(BSTR bstrObjectAttrValue, BSTR bstrGroupDistinguishedName, VARIANT_BOOL* pbResult) = 0;
  STDMETHOD(SimpleResolveObject)(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr, BSTR* pbstrResult) = 0;
  STDMETHOD(CheckLogin)(BSTR bstrUser, BSTR bstrPassword, VARIANT_BOOL* pbResult) = 0;
  STDMETHOD(IsGCAccessible)(VARIANT_BOOL* pbResult) = 0;
};

// The numbers 1 to 7 given to the members below are the same ones the proxy passes to Call. A
// method added or renumbered must change in both places, or a call reaches another method.
VXL_COM_INTERFACE(IVXLADAccessor, 0x2A18C47C, 0x5D29, 0x4241, 0x98, 0xC8, 0x9F, 0xFA, 0x63, 0x32, 0x3E, 0x8C)
VXL_COM_DISPATCH(IVXLADAccessor,
                 vxl::com::Member<&IVXLADAccessor::GetGroupList>(1, u"GetGroupList"),
                 vxl::com::Member<&IVXLADAccessor::GetAttrByGUID>(2, u"GetAttrByGUID"),
                 vxl::com::Member<&IVXLADAccessor::GetObjectGUID>(3, u"GetObjectGUID"),
                 vxl::com::Member<&IVXLADAccessor::IsObjectInGroup>(4, u"IsObjectInGroup"),
                 vxl::com::Member<&IVXLADAccessor::SimpleResolveObject>(5, u"SimpleResolveObject"),
                 vxl::com::Member<&IVXLADAccessor::CheckLogin>(6, u"CheckLogin"),
                 vxl::com::Member<&IVXLADAccessor::IsGCAccessible>(7, u"IsGCAccessible"))

class IVXLADAccessorProxy : public vxl::com::ProxyBase<IVXLADAccessor> {
 public:
  using ProxyBase::ProxyBase;
  // Like the other overrides, this only forwards: the member's number first, then the arguments in
  // their declared order.
  STDMETHODIMP GetGroupList(BSTR* pbstrGroups) override { return Call(1, pbstrGroups); }
  STDMETHODIMP GetAttrByGUID(BSTR bstrObjectGUID, BSTR bstrAttrName, VARIANT* pvrnRes) override {
    return Call(2, bstrObjectGUID, bstrAttrName, pvrnRes);
  }
  STDMETHODIMP GetObjectGUID(BSTR bstrKeyAttrValue, BSTR* pbstrResult) override {
    return Call(3, bstrKeyAttrValue, pbstrResult);
  }
  STDMETHODIMP IsObjectInGroup(BSTR bstrObjectAttrValue, BSTR bstrGroupDistinguishedName,
                               VARIANT_BOOL* pbResult) override {
    // The group name can be null here: the directory-group checker passes null when the attribute
    // it read is not a string.
    return Call(4, bstrObjectAttrValue, bstrGroupDistinguishedName, pbResult);
  }
  STDMETHODIMP SimpleResolveObject(BSTR bstrKeyAttrValue, BSTR bstrRequiredAttr, BSTR* pbstrResult) override {
    return Call(5, bstrKeyAttrValue, bstrRequiredAttr, pbstrResult);
  }
  STDMETHODIMP CheckLogin(BSTR bstrUser, BSTR bstrPassword, VARIANT_BOOL* pbResult) override {
    return Call(6, bstrUser, bstrPassword, pbResult);
  }
  STDMETHODIMP IsGCAccessible(VARIANT_BOOL* pbResult) override { return Call(7, pbResult); }
};
VXL_COM_PROXY(IVXLADAccessor, IVXLADAccessorProxy)

// Class VXLADAccessor (in-process, threading model "Free").
inline constexpr CLSID CLSID_VXLADAccessor = {0x6FA4E284, 0xB0D2, 0x4D22, {0xB7, 0x5B, 0x1C, 0x5C, 0x05, 0xC5, 0xEA, 0x7D}};
