// The firewall's administration objects: the root object, the array that holds this
// server, its extensions and the collection of web filters. The configuration objects
// the root and the array also lead to (URL sets, cache rules, the server and its
// distribution status) are in firewall/fpcconfig.h.
#pragma once

#include "com/object.h"

// {6EB6B56F-AC96-4B2F-9DD6-678ECAD5789D}: the administration root.
inline constexpr CLSID CLSID_FWXAdminRoot = {
    0x6EB6B56F, 0xAC96, 0x4B2F, {0x9D, 0xD6, 0x67, 0x8E, 0xCA, 0xD5, 0x78, 0x9D}};

struct IFWXAdminArray;
struct IFWXAdminExtensions;
struct IFWXWebFilters;
struct IFWXWebFilter;
struct IFPCServer;
struct IFPCRuleElements;
struct IFPCCache;

// The root (IFPC).
struct IFPC : public IUnknown {
  STDMETHOD(GetContainingArray)(IFWXAdminArray** ppArray) = 0;
  // The server object of the local computer.
  STDMETHOD(GetLocalServer)(IFPCServer** ppServer) = 0;
};
using IFWXAdminRoot = IFPC;
struct IFWXAdminArray : public IUnknown {
  STDMETHOD(get_Extensions)(IFWXAdminExtensions** ppExtensions) = 0;
  STDMETHOD(get_RuleElements)(IFPCRuleElements** ppRuleElements) = 0;
  STDMETHOD(get_Cache)(IFPCCache** ppCache) = 0;
};
struct IFWXAdminExtensions : public IUnknown {
  STDMETHOD(get_WebFilters)(IFWXWebFilters** ppFilters) = 0;
};
// The list; changes take effect (and reach the registry) at Save.
struct IFWXWebFilters : public IUnknown {
  // 0x800700B7 when the id is listed already.
  STDMETHOD(Add)(BSTR Id, BSTR Name, BSTR RelativePath, LONG Priority, LONG Flags, IFWXWebFilter** ppFilter) = 0;
  // By id (VT_BSTR); 0x80070002 when not listed.
  STDMETHOD(Remove)(VARIANT Item) = 0;
  STDMETHOD(Save)(LONG ResetRequiredServices, LONG ReloadConfiguration) = 0;
  STDMETHOD(get_Count)(LONG* pCount) = 0;
};
struct IFWXWebFilter : public IUnknown {
  STDMETHOD(put_Description)(BSTR Value) = 0;
  STDMETHOD(put_Vendor)(BSTR Value) = 0;
  STDMETHOD(put_Version)(BSTR Value) = 0;
  STDMETHOD(put_Enabled)(VARIANT_BOOL Value) = 0;
};

// {77C180DA-AF0D-4314-8FA7-BA0C5B8C9E94}
VXL_COM_INTERFACE(IFPC, 0x77C180DA, 0xAF0D, 0x4314, 0x8F, 0xA7, 0xBA, 0x0C, 0x5B, 0x8C, 0x9E, 0x94)
VXL_COM_INTERFACE(IFWXAdminArray, 0x2B7E4C61, 0x5A0D, 0x4E2B, 0x9A, 0x33, 0x61, 0x0F, 0x2C, 0x8E, 0x41, 0x07)
VXL_COM_INTERFACE(IFWXAdminExtensions, 0x6C1D0F42, 0x8B37, 0x4D8E, 0xA1, 0x52, 0x0E, 0x93, 0x7B, 0x2D, 0x64, 0x1A)
VXL_COM_INTERFACE(IFWXWebFilters, 0x9E4A2B13, 0x0C6F, 0x47A1, 0xB8, 0x2D, 0x53, 0x7E, 0x91, 0x0A, 0xC4, 0x3F)
VXL_COM_INTERFACE(IFWXWebFilter, 0x4F8D3A27, 0x61B2, 0x4C09, 0x8E, 0x75, 0x2A, 0xD1, 0x0B, 0x6C, 0x93, 0x58)

namespace vxl {
namespace fwx {
// The web-filter list: HKLM, one key per id ("{...}") with Name, RelativePath (REG_SZ,
// below the folder that holds the install folders), Description, Vendor, Version (REG_SZ),
// Priority, Flags, Enabled (REG_DWORD).
inline constexpr char16_t kWebFiltersKey[] = u"SOFTWARE\\FirewallHost\\WebFilters";
}  // namespace fwx
}  // namespace vxl
