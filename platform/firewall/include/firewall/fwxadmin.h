// The firewall's filter administration: the in-process class through which a
// filter module installs itself as an application filter (and removes itself),
// and the object of one installed filter. The firewall host loads the installed
// filters at start.
#pragma once

#include "com/object.h"

// {EC7DD7CF-D037-420A-AFEC-E5BCDD68DC6D}: the administration class.
inline constexpr CLSID CLSID_FWXFilterAdmin = {
    0xEC7DD7CF, 0xD037, 0x420A, {0xAF, 0xEC, 0xE5, 0xBC, 0xDD, 0x68, 0xDC, 0x6D}};

struct IFWXInstalledFilter;

// {52B0BF15-962F-4937-8C37-E4C640C27E8F}
struct IFWXFilterAdmin : public IUnknown {
  // 1: installs a filter. Reserved must be 0. FWX_E_ALREADY_INSTALLED (0x800700B7)
  // when the class is installed already.
  STDMETHOD(InstallFilter)(REFCLSID clsid, LPCOLESTR Name, LPCOLESTR Description,
                           LPCOLESTR Vendor, LPCOLESTR Version, DWORD Reserved,
                           const GUID* Protocols, ULONG ProtocolCount) = 0;
  // 2: removes a filter; a filter that is not installed is no error.
  STDMETHOD(UninstallFilter)(REFCLSID clsid) = 0;
  // 3-7: the installed filters and their protocols.
  STDMETHOD(GetFilterCount)(ULONG* pCount) = 0;
  STDMETHOD(GetFilterClassId)(ULONG Index, CLSID* pClsid) = 0;
  STDMETHOD(IsFilterInstalled)(REFCLSID clsid, BOOL* pInstalled) = 0;
  STDMETHOD(GetProtocolCount)(REFCLSID clsid, ULONG* pCount) = 0;
  STDMETHOD(GetProtocol)(REFCLSID clsid, ULONG Index, GUID* pProtocol) = 0;
  // 8: the object of an installed filter; 0x80070002 when it is not installed.
  STDMETHOD(GetFilter)(REFCLSID clsid, IFWXInstalledFilter** ppFilter) = 0;
};

// One installed filter (slot numbers count from QueryInterface as 0).
struct IFWXInstalledFilter : public IUnknown {
  STDMETHOD(get_ClassId)(CLSID* pClsid) = 0;            // 3
  STDMETHOD(get_Name)(BSTR* pName) = 0;                 // 4
  STDMETHOD(get_Description)(BSTR* pDescription) = 0;   // 5
  STDMETHOD(get_Vendor)(BSTR* pVendor) = 0;             // 6
  STDMETHOD(get_Version)(BSTR* pVersion) = 0;           // 7
  STDMETHOD(get_ProtocolCount)(ULONG* pCount) = 0;      // 8
  STDMETHOD(GetProtocol)(ULONG Index, GUID* pProtocol) = 0;  // 9
  STDMETHOD(get_Reserved)(DWORD* pReserved) = 0;        // 10: the value given at install
  // 11: the arguments of the last Save and how often it was called.
  STDMETHOD(GetLastSave)(LONG* pResetRequiredServices, LONG* pReloadConfiguration,
                         ULONG* pSaveCount) = 0;
  STDMETHOD(get_RefreshCount)(ULONG* pCount) = 0;       // 12
  // 13: commits the filter's registration; the arguments are recorded.
  STDMETHOD(Save)(LONG ResetRequiredServices, LONG ReloadConfiguration) = 0;
  // 14: re-reads the registration; the call is recorded.
  STDMETHOD(Refresh)() = 0;
};

VXL_COM_INTERFACE(IFWXFilterAdmin, 0x52B0BF15, 0x962F, 0x4937, 0x8C, 0x37, 0xE4, 0xC6, 0x40, 0xC2, 0x7E, 0x8F)
// {F7AD0443-1F23-4B74-9C36-A7F4D39F9CB4}
VXL_COM_INTERFACE(IFWXInstalledFilter, 0xF7AD0443, 0x1F23, 0x4B74, 0x9C, 0x36, 0xA7, 0xF4, 0xD3, 0x9F, 0x9C, 0xB4)

namespace vxl {
namespace fwx {

// Where the administration class keeps the installed filters: HKLM, one key per
// class id ("{...}") with the values Name, Description, Vendor, Version (REG_SZ),
// Protocols (REG_MULTI_SZ of braced GUIDs), Reserved (REG_DWORD), and the records
// of Save (SaveResetRequiredServices, SaveReloadConfiguration, SaveCount) and
// Refresh (RefreshCount).
inline constexpr char16_t kFiltersKey[] = u"SOFTWARE\\FirewallHost\\ApplicationFilters";

}  // namespace fwx
}  // namespace vxl
