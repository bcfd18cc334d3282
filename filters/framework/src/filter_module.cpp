/*
 * Registers a filter module as a COM class and installs it with the firewall's filter
 * administration, or undoes both. RegisterFilterModule writes the class entry, then the type
 * library's key, then calls FilterInstall; UnregisterFilterModule starts with FilterInstall, so
 * the filter is uninstalled while its class is still registered. A registration that fails midway
 * leaves what it had already written.
 */
#include "framework/filter_module.h"

#include <dlfcn.h>

#include "com/activation.h"
#include "firewall/fwx.h"
#include "firewall/fwxadmin.h"
#include "registry/registry.h"

namespace isa {

namespace {

// The path of the loaded module that contains `address`, which must therefore lie inside the
// module to be registered; empty when the loader finds none.
std::u16string PathOf(const void* address) {
  Dl_info info{};
  if (!::dladdr(address, &info) || !info.dli_fname) return std::u16string();
  return vxl::reg::FromUtf8(info.dli_fname);
}

vxl::com::ClassRegistration EntryOf(const FilterModuleInfo& m, const void* address) {
  vxl::com::ClassRegistration r;
  r.clsid = m.clsid;
  r.description = m.class_name;
  r.prog_id = m.prog_id;
  r.version_independent_prog_id = m.version_independent_prog_id;
  r.app_id = m.app_id;
  r.app_name = m.project;
  r.type_lib = vxl::com::GuidToWString(m.type_lib);
  r.inproc_path = PathOf(address);
  r.threading_model = u"Free";
  return r;
}

// Keeps the low 16 bits of a Win32 error: 2 (file not found) becomes 0x80070002.
HRESULT FromStatus(LSTATUS s) {
  return s == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(0x80070000u | (static_cast<DWORD>(s) & 0xFFFF));
}

// Joins the multithreaded apartment for one call when the caller has not.
struct Apartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~Apartment() {
    // S_FALSE (already joined) is a success and must be balanced too; RPC_E_CHANGED_MODE is a
    // failure and must not be.
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

}  // namespace

HRESULT RegisterFilterModule(const FilterModuleInfo& m, const void* address) {
  const vxl::com::ClassRegistration r = EntryOf(m, address);
  if (r.inproc_path.empty()) return E_FAIL;
  HRESULT hr = vxl::com::RegisterClassEntry(r);
  if (FAILED(hr)) return hr;
  // The type library's key (there is no type-library file to register).
  const std::u16string lib = u"TypeLib\\" + r.type_lib + u"\\1.0";
  hr = FromStatus(vxl::reg::SetString(HKEY_CLASSES_ROOT, lib, u"", m.type_lib_help));
  if (FAILED(hr)) return hr;
  return FilterInstall(m, true);
}

HRESULT UnregisterFilterModule(const FilterModuleInfo& m, const void* address) {
  HRESULT hr = FilterInstall(m, false);
  if (FAILED(hr)) return hr;
  const vxl::com::ClassRegistration r = EntryOf(m, address);
  hr = vxl::com::UnregisterClassEntry(r);
  const LSTATUS s = vxl::reg::DeleteTree(HKEY_CLASSES_ROOT, u"TypeLib\\" + r.type_lib);
  // A failure to remove the class entry outweighs one here, and a key already gone counts as
  // removed.
  if (SUCCEEDED(hr) && s != ERROR_SUCCESS && s != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) hr = FromStatus(s);
  return hr;
}

HRESULT FilterInstall(const FilterModuleInfo& m, bool install) {
  // Declared before the interface pointers, so that it is destroyed after them.
  Apartment apartment;
  vxl::com::ComPtr<IFWXFilterAdmin> admin;
  HRESULT hr = CoCreateInstance(CLSID_FWXFilterAdmin, nullptr, CLSCTX_INPROC_SERVER,
                                vxl::com::IidOf<IFWXFilterAdmin>(), admin.PutVoid());
  if (FAILED(hr)) return install ? E_UNEXPECTED : hr;
  if (!install) return admin->UninstallFilter(m.clsid);
  hr = admin->InstallFilter(m.clsid, m.display_name.c_str(), m.description.c_str(), m.vendor.c_str(),
                            m.version.c_str(), 0, m.protocols.data(), static_cast<ULONG>(m.protocols.size()));
  // A filter already installed is still saved and refreshed, so registering twice is no failure.
  if (FAILED(hr) && hr != FWX_E_ALREADY_INSTALLED) return E_UNEXPECTED;
  vxl::com::ComPtr<IFWXInstalledFilter> filter;
  hr = admin->GetFilter(m.clsid, filter.Put());
  if (FAILED(hr)) return hr;
  if (!filter) return E_POINTER;
  hr = filter->Save(0, -1);
  if (FAILED(hr)) return hr;
  hr = filter->Refresh();
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace isa
