// The firewall's configuration objects reached from the administration root
// (firewall/fwxwebadmin.h): URL sets and cache rules of the array, the server of the
// local computer and its configuration distribution status.
//
// Collections look an item up by name (a VT_BSTR VARIANT; 0x80070002 when there is
// none), add one by name (0x800700B7 when it exists) and remove one by name. Every
// object keeps its changes until its Save(reset services, reload); a Save with reload
// raises the configuration's generation, which the running firewall then applies.
#pragma once

#include "com/object.h"

struct IFPCURLSets;
struct IFPCURLSet;
struct IFPCCacheConfiguration;
struct IFPCCacheRules;
struct IFPCCacheRule;
struct IFPCRefs;
struct IFPCEEDistributionStatus;

struct IFPCRuleElements : public IUnknown {
  STDMETHOD(get_URLSets)(IFPCURLSets** ppURLSets) = 0;
};
struct IFPCURLSets : public IUnknown {
  STDMETHOD(Item)(VARIANT Index, IFPCURLSet** ppURLSet) = 0;
  STDMETHOD(Add)(BSTR Name, IFPCURLSet** ppURLSet) = 0;
  STDMETHOD(Remove)(VARIANT Index) = 0;
  STDMETHOD(Save)(VARIANT_BOOL ResetRequiredServices, VARIANT_BOOL ReloadConfiguration) = 0;
  STDMETHOD(get_Count)(LONG* pCount) = 0;
};
// A set of URLs ("http://host[:port]/path", a final "*" for any rest), in order.
struct IFPCURLSet : public IUnknown {
  STDMETHOD(Add)(BSTR URL) = 0;
  STDMETHOD(Save)(VARIANT_BOOL ResetRequiredServices, VARIANT_BOOL ReloadConfiguration) = 0;
  STDMETHOD(get_Count)(LONG* pCount) = 0;
  // 1-based.
  STDMETHOD(get_Item)(LONG Index, BSTR* pURL) = 0;
};
struct IFPCCache : public IUnknown {
  STDMETHOD(get_CacheConfiguration)(IFPCCacheConfiguration** ppConfiguration) = 0;
};
struct IFPCCacheConfiguration : public IUnknown {
  STDMETHOD(get_CacheRules)(IFPCCacheRules** ppRules) = 0;
};
struct IFPCCacheRules : public IUnknown {
  STDMETHOD(Item)(VARIANT Index, IFPCCacheRule** ppRule) = 0;
  STDMETHOD(Add)(BSTR Name, IFPCCacheRule** ppRule) = 0;
  STDMETHOD(Remove)(VARIANT Index) = 0;
  STDMETHOD(Save)(VARIANT_BOOL ResetRequiredServices, VARIANT_BOOL ReloadConfiguration) = 0;
  STDMETHOD(get_Count)(LONG* pCount) = 0;
};
// A cache rule: the URL sets it applies to, and whether their responses are never
// stored and never served from the cache.
struct IFPCCacheRule : public IUnknown {
  STDMETHOD(get_AppliesToURLSets)(IFPCRefs** ppRefs) = 0;
  STDMETHOD(put_Name)(BSTR Name) = 0;
  STDMETHOD(get_Name)(BSTR* pName) = 0;
  STDMETHOD(put_Description)(BSTR Description) = 0;
  STDMETHOD(get_Description)(BSTR* pDescription) = 0;
  STDMETHOD(put_NeverStore)(VARIANT_BOOL Value) = 0;
  STDMETHOD(get_NeverStore)(VARIANT_BOOL* pValue) = 0;
  STDMETHOD(put_NeverServeFromCache)(VARIANT_BOOL Value) = 0;
  STDMETHOD(get_NeverServeFromCache)(VARIANT_BOOL* pValue) = 0;
  STDMETHOD(Save)(VARIANT_BOOL ResetRequiredServices, VARIANT_BOOL ReloadConfiguration) = 0;
};
// References by name (the rule's URL sets); kept with the rule's Save.
struct IFPCRefs : public IUnknown {
  STDMETHOD(Add)(BSTR Name, LONG Type) = 0;
  STDMETHOD(get_Count)(LONG* pCount) = 0;
  STDMETHOD(get_Item)(LONG Index, BSTR* pName) = 0;  // 1-based
};
struct IFPCServer : public IUnknown {};
// The server of an edition with configuration distribution.
struct IFPCEEServer : public IUnknown {
  // 0xC0040329 on the Standard Edition, which has none.
  STDMETHOD(get_DistributionStatus)(IFPCEEDistributionStatus** ppStatus) = 0;
};
// 0 not synced (the firewall does not run, or has not applied the latest
// configuration), 1 updating, 2 synced, 3 error (the latest could not be applied).
struct IFPCEEDistributionStatus : public IUnknown {
  STDMETHOD(get_Status)(LONG* pStatus) = 0;
};

inline constexpr HRESULT FPC_E_NO_DISTRIBUTION = static_cast<HRESULT>(0xC0040329u);

VXL_COM_INTERFACE(IFPCRuleElements, 0x3D6A1E52, 0x7C04, 0x4B9E, 0x91, 0x2F, 0x4E, 0x08, 0x6B, 0xD3, 0x15, 0xA7)
VXL_COM_INTERFACE(IFPCURLSets, 0x8A2F4C19, 0x0E63, 0x4D71, 0xB5, 0x4A, 0x2C, 0x99, 0x1E, 0x07, 0x6D, 0x3B)
VXL_COM_INTERFACE(IFPCURLSet, 0x51C7E0B4, 0x93A2, 0x4F18, 0x86, 0x0D, 0x7A, 0x3E, 0x52, 0xC1, 0x09, 0xF4)
VXL_COM_INTERFACE(IFPCCache, 0x0B94D7A3, 0x2E5F, 0x4C6A, 0x9F, 0x18, 0x6D, 0x40, 0xA2, 0x7B, 0x3C, 0x85)
VXL_COM_INTERFACE(IFPCCacheConfiguration, 0x6E3B19D0, 0x4A7C, 0x4E25, 0xA3, 0x61, 0x0F, 0xB8, 0x24, 0x9D, 0x57, 0x1E)
VXL_COM_INTERFACE(IFPCCacheRules, 0xC42A8E71, 0x5B09, 0x4A3F, 0x8D, 0x26, 0x91, 0x3C, 0x07, 0xE5, 0x4B, 0x62)
VXL_COM_INTERFACE(IFPCCacheRule, 0x27F05B3C, 0xD81E, 0x4936, 0xB0, 0x7A, 0x5E, 0x14, 0xC9, 0x63, 0x2D, 0x98)
VXL_COM_INTERFACE(IFPCRefs, 0x9B61C4E8, 0x3F27, 0x4D0A, 0x84, 0x5C, 0x1A, 0x7D, 0x36, 0xE2, 0x90, 0x4B)
VXL_COM_INTERFACE(IFPCServer, 0x4C8E2A95, 0x6D13, 0x4F7B, 0x92, 0x0E, 0x3B, 0x58, 0xA4, 0x1F, 0x67, 0xD2)
// {87EC966B-04E2-4CA3-9300-1F533F8E537C}
VXL_COM_INTERFACE(IFPCEEServer, 0x87EC966B, 0x04E2, 0x4CA3, 0x93, 0x00, 0x1F, 0x53, 0x3F, 0x8E, 0x53, 0x7C)
VXL_COM_INTERFACE(IFPCEEDistributionStatus, 0xE1A7306F, 0x28B4, 0x4C59, 0xAF, 0x43, 0x0D, 0x6E, 0x95, 0x2B, 0x81, 0x3A)

namespace vxl {
namespace fwx {
// The stored configuration (HKLM):
//   <kConfigKey>                     Generation (raised by a Save with reload),
//                                    State ("updating", "synced", "error"), StateGeneration,
//                                    AppliedGeneration (written by the running firewall);
//                                    FailOperation + FailResult: one operation answers that
//                                    HRESULT (for tests; e.g. "CacheRules.Save")
//   <kConfigKey>\URLSets\<name>      URLs (REG_MULTI_SZ, in order)
//   <kConfigKey>\CacheRules\<name>   Description, NeverStore, NeverServeFromCache (REG_DWORD),
//                                    URLSets (REG_MULTI_SZ)
//   SOFTWARE\FirewallHost            Edition ("Standard" has no distribution)
inline constexpr char16_t kConfigKey[] = u"SOFTWARE\\FirewallHost\\Configuration";
inline constexpr char16_t kHostKey[] = u"SOFTWARE\\FirewallHost";
}  // namespace fwx
}  // namespace vxl
