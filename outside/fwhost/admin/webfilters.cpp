// The administration objects of the web-filter list (root, array, extensions, the
// collection and one filter), kept in the registry layer beside the application filters.
#include <mutex>
#include <string>

#include "com/activation.h"
#include "config_objects.h"
#include "firewall/fwxwebadmin.h"
#include "registry/registry.h"

using vxl::com::ComObject;

namespace {

// Each subkey is one web filter. The save counter and the last save's arguments are values of this
// key itself.
const std::u16string kKey = vxl::fwx::kWebFiltersKey;
// Held by Add, Remove and Save of the collection. It is separate from the mutex of the application
// filters, as the two lists share no keys here.
std::mutex g_web_mu;

HRESULT FromStatus(LSTATUS s) { return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(s)); }
// Takes the length from the BSTR itself, so embedded nulls are kept. A null BSTR is an empty
// string.
std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

// An id as the list keeps it: a braced GUID, upper case.
bool KeyOf(BSTR id, std::u16string* key) {
  // Parsing the id and formatting it again gives one key name per GUID, so different spellings
  // that parse to the same GUID reach the same filter. On failure key is left untouched.
  GUID g{};
  if (!id || !vxl::com::GuidFromString(Text(id), &g)) return false;
  *key = kKey + u"\\" + vxl::com::GuidToWString(g);
  return true;
}

// Handle to one stored filter, holding only its key path. The setters write straight to the
// registry, so their values are stored before the collection's Save is called.
class WebFilter : public IFWXWebFilter {
 public:
  explicit WebFilter(std::u16string key) : key_(std::move(key)) {}
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == vxl::com::IidOf<IFWXWebFilter>()) ? static_cast<IFWXWebFilter*>(this)
                                                                                : nullptr;
  }
  STDMETHODIMP put_Description(BSTR v) override { return Put(u"Description", v); }
  STDMETHODIMP put_Vendor(BSTR v) override { return Put(u"Vendor", v); }
  STDMETHODIMP put_Version(BSTR v) override { return Put(u"Version", v); }
  STDMETHODIMP put_Enabled(VARIANT_BOOL v) override {
    // VARIANT_TRUE is -1. Mapping it to 1 keeps 0xFFFFFFFF out of the registry.
    return FromStatus(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key_, u"Enabled", v ? 1 : 0));
  }

 private:
  HRESULT Put(const char16_t* name, BSTR v) {
    // Writing a value would create a missing key, so without this check a setter called after
    // Remove would leave a nameless filter in the list.
    if (!vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key_)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return FromStatus(vxl::reg::SetString(HKEY_LOCAL_MACHINE, key_, name, Text(v)));
  }
  std::u16string key_;
};

// Keeps no list in memory. Each method goes to the registry, so all instances show the same
// filters.
class WebFilters : public IFWXWebFilters {
 public:
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == vxl::com::IidOf<IFWXWebFilters>()) ? static_cast<IFWXWebFilters*>(this)
                                                                                 : nullptr;
  }
  // Checks the id and path before taking the lock, refuses an id already in the list, then writes
  // the values and hands back an object for the rest. Description, vendor, version and the enabled
  // state are not written here and stay absent until their setters are called.
  STDMETHODIMP Add(BSTR id, BSTR name, BSTR path, LONG priority, LONG flags, IFWXWebFilter** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    std::u16string key;
    if (!KeyOf(id, &key)) return E_INVALIDARG;
    const std::u16string rel = Text(path);
    // The test looks for two dots anywhere, so it refuses a name such as a..b.so as well as a step
    // to a parent folder.
    if (rel.empty() || rel.find(u"..") != std::u16string::npos) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(g_web_mu);
    // Also what makes the cleanup below right: the key deleted after a failed write is one that
    // this call created.
    if (vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    LSTATUS s = vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"Name", Text(name));
    if (s == ERROR_SUCCESS) s = vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"RelativePath", rel);
    // The cast keeps the bits, so a priority of -1 is stored as 0xFFFFFFFF and reads back as -1
    // when cast to LONG.
    if (s == ERROR_SUCCESS) s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Priority", static_cast<DWORD>(priority));
    if (s == ERROR_SUCCESS) s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Flags", static_cast<DWORD>(flags));
    if (s != ERROR_SUCCESS) {
      vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, key);
      return FromStatus(s);
    }
    auto* f = ComObject<WebFilter>::Create(key);
    if (!f) return E_OUTOFMEMORY;
    *pp = f;
    return S_OK;
  }
  STDMETHODIMP Remove(VARIANT item) override {
    // Only an id in a BSTR names a filter here. A numeric index, which many COM collections
    // accept, is refused.
    if (item.vt != VT_BSTR) return E_INVALIDARG;
    std::u16string key;
    if (!KeyOf(item.bstrVal, &key)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(g_web_mu);
    // Removing an unknown filter is an error, unlike UninstallFilter for the application filters,
    // which reports success.
    if (!vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return FromStatus(vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, key));
  }
  // The filters themselves are already stored by Add and the setters. This records on the list key
  // that a save took place, first the raised count and then the two arguments.
  STDMETHODIMP Save(LONG reset, LONG reload) override {
    std::lock_guard<std::mutex> lk(g_web_mu);
    DWORD count = 0;
    vxl::reg::GetDword(HKEY_LOCAL_MACHINE, kKey, u"SaveCount", &count);
    LSTATUS s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, kKey, u"SaveCount", count + 1);
    if (s == ERROR_SUCCESS)
      s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, kKey, u"SaveResetRequiredServices", static_cast<DWORD>(reset));
    if (s == ERROR_SUCCESS)
      s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, kKey, u"SaveReloadConfiguration", static_cast<DWORD>(reload));
    return FromStatus(s);
  }
  STDMETHODIMP get_Count(LONG* p) override {
    if (!p) return E_POINTER;
    std::vector<std::u16string> names;
    LSTATUS s = vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, kKey, &names);
    *p = s == ERROR_SUCCESS ? static_cast<LONG>(names.size()) : 0;
    // A list key that does not exist yet is an empty list, so it gives 0 and success. Other errors
    // give 0 and the error code.
    return s == ERROR_SUCCESS || s == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) ? S_OK : FromStatus(s);
  }
};

// A link between the array and the web filters. Each call makes a new collection, which shows the
// same filters as earlier ones because the data lives in the registry.
class Extensions : public IFWXAdminExtensions {
 public:
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == vxl::com::IidOf<IFWXAdminExtensions>())
               ? static_cast<IFWXAdminExtensions*>(this)
               : nullptr;
  }
  STDMETHODIMP get_WebFilters(IFWXWebFilters** pp) override {
    if (!pp) return E_POINTER;
    *pp = ComObject<WebFilters>::Create();
    return *pp ? S_OK : E_OUTOFMEMORY;
  }
};

// Leads to the extensions and to the rule elements and cache, which come from the creators
// declared in config_objects.h.
class AdminArray : public IFWXAdminArray {
 public:
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == vxl::com::IidOf<IFWXAdminArray>()) ? static_cast<IFWXAdminArray*>(this)
                                                                                 : nullptr;
  }
  STDMETHODIMP get_Extensions(IFWXAdminExtensions** pp) override {
    if (!pp) return E_POINTER;
    *pp = ComObject<Extensions>::Create();
    return *pp ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP get_RuleElements(IFPCRuleElements** pp) override { return CreateRuleElements(pp); }
  STDMETHODIMP get_Cache(IFPCCache** pp) override { return CreateCache(pp); }
};

// Where a client starts: GetContainingArray, then get_Extensions, then get_WebFilters leads to the
// collection. The caller owns a reference to each object on the way and releases it.
class AdminRoot : public IFWXAdminRoot {
 public:
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == vxl::com::IidOf<IFWXAdminRoot>()) ? static_cast<IFWXAdminRoot*>(this)
                                                                                : nullptr;
  }
  STDMETHODIMP GetContainingArray(IFWXAdminArray** pp) override {
    if (!pp) return E_POINTER;
    *pp = ComObject<AdminArray>::Create();
    return *pp ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP GetLocalServer(IFPCServer** pp) override { return CreateLocalServer(pp); }
};

}  // namespace

// The class object of the administration root (DllGetClassObject of this module).
HRESULT WebAdminClassObject(REFIID riid, void** ppv) {
  // Relies on DllGetClassObject to have checked ppv and set it to null. The local reference is
  // dropped once QueryInterface has taken the caller's.
  auto* f = vxl::com::ClassFactory<AdminRoot>::Create();
  if (!f) return E_OUTOFMEMORY;
  HRESULT hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}
