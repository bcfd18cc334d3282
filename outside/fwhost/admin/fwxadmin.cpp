// libfwxadmin.so: the firewall's filter administration, an in-process class that
// keeps the installed application filters in the registry (HKLM, kFiltersKey).
#include <mutex>
#include <string>
#include <vector>

#include "com/activation.h"
#include "firewall/fwx.h"
#include "firewall/fwxadmin.h"
#include "firewall/fwxwebadmin.h"
#include "registry/registry.h"

using vxl::com::ComObject;

namespace {

// Parent key of the list. Each installed filter is one subkey, named by its class id, and the
// filter's data are values of that subkey.
const std::u16string kKey = vxl::fwx::kFiltersKey;

// Readers and writers build the path here, so both spell the class id in the same way. List goes
// the other way and parses the subkey names back into class ids.
std::u16string FilterKey(const CLSID& clsid) { return kKey + u"\\" + vxl::com::GuidToWString(clsid); }

// Wraps a registry status in the Win32 facility: ERROR_FILE_NOT_FOUND (2) comes out as 0x80070002.
HRESULT FromStatus(LSTATUS s) {
  return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(s));
}

// A null argument is stored as an empty string, so an installer may leave out any of the texts.
std::u16string Text(LPCOLESTR s) { return s ? std::u16string(s) : std::u16string(); }

// Serialises the read-modify-write steps of this process; the registry layer
// itself keeps each call atomic across processes.
std::mutex g_mu;

// Appends the filter's protocols to out. A missing value under an existing key is an empty list
// and a success, while a missing key is reported as not found.
HRESULT ReadProtocols(const CLSID& clsid, std::vector<GUID>* out) {
  std::vector<std::u16string> texts;
  LSTATUS s = vxl::reg::GetMultiString(HKEY_LOCAL_MACHINE, FilterKey(clsid), u"Protocols", &texts);
  if (s == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) && vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, FilterKey(clsid)))
    return S_OK;  // installed without protocols
  if (s != ERROR_SUCCESS) return FromStatus(s);
  for (const auto& t : texts) {
    GUID g{};
    // Text that does not parse is dropped, so counts and indexes run over the parsed entries: of
    // three texts with a malformed second one, index 1 gives the third.
    if (vxl::com::GuidFromString(t, &g)) out->push_back(g);
  }
  return S_OK;
}

// Gives the caller a new BSTR to free, or null together with an error code. A value that was never
// written reads as an empty string as long as the filter's key exists.
HRESULT OutString(const CLSID& clsid, const char16_t* name, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::u16string v;
  LSTATUS s = vxl::reg::GetString(HKEY_LOCAL_MACHINE, FilterKey(clsid), name, &v);
  // The same status stands for a missing value and a missing key, so the key is looked up to tell
  // an unset text from a filter that is not installed.
  if (s == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) && vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, FilterKey(clsid)))
    v.clear();
  else if (s != ERROR_SUCCESS)
    return FromStatus(s);
  *out = vxl::com::BstrFromString(v);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// A missing or unreadable value reads as 0, which lets the counters in Save and Refresh start at 1
// on their first call.
DWORD ReadDword(const CLSID& clsid, const char16_t* name) {
  DWORD v = 0;
  if (vxl::reg::GetDword(HKEY_LOCAL_MACHINE, FilterKey(clsid), name, &v) != ERROR_SUCCESS) v = 0;
  return v;
}

// A view of one installed filter that holds nothing but the class id. Every getter reads the
// registry again, so changes made through other objects show at once. The object can outlive the
// filter's key, and the string and protocol getters then return the not-found error.
class InstalledFilter : public IFWXInstalledFilter {
 public:
  explicit InstalledFilter(const CLSID& clsid) : clsid_(clsid) {}
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == vxl::com::IidOf<IFWXInstalledFilter>())
               ? static_cast<IFWXInstalledFilter*>(this) : nullptr;
  }
  STDMETHODIMP get_ClassId(CLSID* p) override {
    if (!p) return E_POINTER;
    *p = clsid_;
    return S_OK;
  }
  STDMETHODIMP get_Name(BSTR* p) override { return OutString(clsid_, u"Name", p); }
  STDMETHODIMP get_Description(BSTR* p) override { return OutString(clsid_, u"Description", p); }
  STDMETHODIMP get_Vendor(BSTR* p) override { return OutString(clsid_, u"Vendor", p); }
  STDMETHODIMP get_Version(BSTR* p) override { return OutString(clsid_, u"Version", p); }
  STDMETHODIMP get_ProtocolCount(ULONG* p) override {
    if (!p) return E_POINTER;
    std::vector<GUID> g;
    HRESULT hr = ReadProtocols(clsid_, &g);
    *p = SUCCEEDED(hr) ? static_cast<ULONG>(g.size()) : 0;
    return hr;
  }
  // The index is zero-based and checked against a fresh read of the list, so a count fetched
  // earlier may no longer fit if the filter was installed anew in between.
  STDMETHODIMP GetProtocol(ULONG index, GUID* p) override {
    if (!p) return E_POINTER;
    std::vector<GUID> g;
    HRESULT hr = ReadProtocols(clsid_, &g);
    if (FAILED(hr)) return hr;
    if (index >= g.size()) return E_INVALIDARG;
    *p = g[index];
    return S_OK;
  }
  STDMETHODIMP get_Reserved(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = ReadDword(clsid_, u"Reserved");
    return S_OK;
  }
  // Returns the two arguments of the last recorded Save and the number of saves, all 0 before the
  // first one. All three pointers are required.
  STDMETHODIMP GetLastSave(LONG* reset, LONG* reload, ULONG* count) override {
    if (!reset || !reload || !count) return E_POINTER;
    *reset = static_cast<LONG>(ReadDword(clsid_, u"SaveResetRequiredServices"));
    *reload = static_cast<LONG>(ReadDword(clsid_, u"SaveReloadConfiguration"));
    *count = ReadDword(clsid_, u"SaveCount");
    return S_OK;
  }
  STDMETHODIMP get_RefreshCount(ULONG* p) override {
    if (!p) return E_POINTER;
    *p = ReadDword(clsid_, u"RefreshCount");
    return S_OK;
  }
  // Stores no filter settings, since InstallFilter has already written them. It records its two
  // arguments and then raises SaveCount, stopping at the first failure, so the count goes up only
  // once both arguments are stored.
  STDMETHODIMP Save(LONG reset, LONG reload) override {
    std::lock_guard<std::mutex> lk(g_mu);
    const std::u16string key = FilterKey(clsid_);
    // The setters create a key that is not there, as InstallFilter relies on. Without this check,
    // saving an uninstalled filter would bring back a key holding nothing but save values.
    if (!vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    LSTATUS s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"SaveResetRequiredServices", static_cast<DWORD>(reset));
    if (s == ERROR_SUCCESS)
      s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"SaveReloadConfiguration", static_cast<DWORD>(reload));
    if (s == ERROR_SUCCESS)
      s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"SaveCount", ReadDword(clsid_, u"SaveCount") + 1);
    return FromStatus(s);
  }
  STDMETHODIMP Refresh() override {
    // Covers the read and the write of the counter. Without it two threads could both read 4 and
    // both write 5, losing one refresh.
    std::lock_guard<std::mutex> lk(g_mu);
    const std::u16string key = FilterKey(clsid_);
    if (!vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return FromStatus(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"RefreshCount",
                                         ReadDword(clsid_, u"RefreshCount") + 1));
  }

 private:
  CLSID clsid_;
};

// Has no state of its own: each call works on the registry, so separate instances show the same
// list and share g_mu for their changes.
class FilterAdmin : public IFWXFilterAdmin {
 public:
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == vxl::com::IidOf<IFWXFilterAdmin>())
               ? static_cast<IFWXFilterAdmin*>(this) : nullptr;
  }

  // Creates the filter's key and writes its values one by one. Protocols may be null only when
  // count is 0, and a class id that already has a key is refused rather than overwritten.
  STDMETHODIMP InstallFilter(REFCLSID clsid, LPCOLESTR name, LPCOLESTR description, LPCOLESTR vendor,
                             LPCOLESTR version, DWORD reserved, const GUID* protocols,
                             ULONG count) override {
    if (count && !protocols) return E_POINTER;
    if (clsid == GUID_NULL) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(g_mu);
    const std::u16string key = FilterKey(clsid);
    // Must come before the first write and under the lock. The cleanup below deletes the whole
    // key, which is right only because the key did not exist when this call began.
    if (vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key)) return FWX_E_ALREADY_INSTALLED;
    std::vector<std::u16string> texts;
    // Stored as text in the caller's order, in the form ReadProtocols parses.
    for (ULONG i = 0; i < count; ++i) texts.push_back(vxl::com::GuidToWString(protocols[i]));
    using vxl::reg::SetString;
    LSTATUS s = SetString(HKEY_LOCAL_MACHINE, key, u"Name", Text(name));
    if (s == ERROR_SUCCESS) s = SetString(HKEY_LOCAL_MACHINE, key, u"Description", Text(description));
    if (s == ERROR_SUCCESS) s = SetString(HKEY_LOCAL_MACHINE, key, u"Vendor", Text(vendor));
    if (s == ERROR_SUCCESS) s = SetString(HKEY_LOCAL_MACHINE, key, u"Version", Text(version));
    if (s == ERROR_SUCCESS) s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Reserved", reserved);
    if (s == ERROR_SUCCESS) s = vxl::reg::SetMultiString(HKEY_LOCAL_MACHINE, key, u"Protocols", texts);
    if (s != ERROR_SUCCESS) {
      vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, key);  // no half-written filter stays
      return FromStatus(s);
    }
    return S_OK;
  }

  // Removes the key with everything below it. A filter that is not installed counts as success, so
  // the call can be repeated.
  STDMETHODIMP UninstallFilter(REFCLSID clsid) override {
    std::lock_guard<std::mutex> lk(g_mu);
    LSTATUS s = vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, FilterKey(clsid));
    if (s == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return S_OK;
    return FromStatus(s);
  }

  STDMETHODIMP GetFilterCount(ULONG* p) override {
    if (!p) return E_POINTER;
    std::vector<CLSID> all;
    // List adds nothing when it fails, so the count is then 0 beside the error code.
    HRESULT hr = List(&all);
    *p = static_cast<ULONG>(all.size());
    return hr;
  }

  // Lists the filters anew on each call, so an install or uninstall between two calls can shift
  // the indexes of an enumeration.
  STDMETHODIMP GetFilterClassId(ULONG index, CLSID* p) override {
    if (!p) return E_POINTER;
    std::vector<CLSID> all;
    HRESULT hr = List(&all);
    if (FAILED(hr)) return hr;
    if (index >= all.size()) return E_INVALIDARG;
    *p = all[index];
    return S_OK;
  }

  STDMETHODIMP IsFilterInstalled(REFCLSID clsid, BOOL* p) override {
    if (!p) return E_POINTER;
    *p = vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, FilterKey(clsid)) ? TRUE : FALSE;
    return S_OK;
  }

  STDMETHODIMP GetProtocolCount(REFCLSID clsid, ULONG* p) override {
    if (!p) return E_POINTER;
    *p = 0;
    std::vector<GUID> g;
    HRESULT hr = ReadProtocols(clsid, &g);
    if (SUCCEEDED(hr)) *p = static_cast<ULONG>(g.size());
    return hr;
  }

  STDMETHODIMP GetProtocol(REFCLSID clsid, ULONG index, GUID* p) override {
    if (!p) return E_POINTER;
    std::vector<GUID> g;
    HRESULT hr = ReadProtocols(clsid, &g);
    if (FAILED(hr)) return hr;
    if (index >= g.size()) return E_INVALIDARG;
    *p = g[index];
    return S_OK;
  }

  STDMETHODIMP GetFilter(REFCLSID clsid, IFWXInstalledFilter** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (!vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, FilterKey(clsid)))
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // The pointer goes out without a further AddRef, so the reference from Create becomes the
    // caller's to release.
    auto* f = ComObject<InstalledFilter>::Create(clsid);
    if (!f) return E_OUTOFMEMORY;
    *pp = f;
    return S_OK;
  }

 private:
  static HRESULT List(std::vector<CLSID>* out) {
    std::vector<std::u16string> names;
    LSTATUS s = vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, kKey, &names);
    // The parent key appears with the first installed filter, so its absence means an empty list
    // and not an error.
    if (s == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return S_OK;
    if (s != ERROR_SUCCESS) return FromStatus(s);
    for (const auto& n : names) {
      CLSID c{};
      // Subkeys whose names are not GUIDs are passed over, in the count as well as in the indexes.
      if (vxl::com::GuidFromString(n, &c)) out->push_back(c);
    }
    return S_OK;
  }
};

}  // namespace

// Defined in webfilters.cpp, which is built into the same library.
HRESULT WebAdminClassObject(REFIID riid, void** ppv);

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                            void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid == CLSID_FWXAdminRoot) return WebAdminClassObject(riid, ppv);
  if (rclsid != CLSID_FWXFilterAdmin) return CLASS_E_CLASSNOTAVAILABLE;
  // The factory starts with a reference held here. Releasing it after QueryInterface leaves the
  // caller's as the only one, or frees the factory when the interface is not supported.
  auto* f = vxl::com::ClassFactory<FilterAdmin>::Create();
  if (!f) return E_OUTOFMEMORY;
  HRESULT hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return vxl::com::ModuleCanUnload();
}
