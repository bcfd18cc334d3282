// The configuration objects of the administration root: URL sets and cache rules of
// the array (each object keeps its changes until its Save), the local server and its
// distribution status. Kept in the registry layer (fwconfig.h).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config_objects.h"
#include "firewall/fpcconfig.h"
#include "fwconfig.h"
#include "registry/registry.h"

using vxl::com::ComObject;
namespace cfg = fwhost::config;

namespace {

const std::u16string kSets = std::u16string(vxl::fwx::kConfigKey) + u"\\URLSets";
const std::u16string kRules = std::u16string(vxl::fwx::kConfigKey) + u"\\CacheRules";
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kExists = static_cast<HRESULT>(0x800700B7u);
std::mutex g_mu;

HRESULT FromStatus(LSTATUS s) { return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(s)); }
std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }
bool NameOf(const VARIANT& v, std::u16string* name) {
  if (v.vt != VT_BSTR) return false;
  *name = Text(v.bstrVal);
  return cfg::ValidName(*name);
}
bool Exists(const std::u16string& folder, const std::u16string& name) {
  return vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, folder + u"\\" + name);
}
HRESULT Done(HRESULT hr, VARIANT_BOOL reload) {
  if (SUCCEEDED(hr) && reload != VARIANT_FALSE) hr = cfg::RaiseGeneration();
  return hr;
}
HRESULT Out(const std::u16string& s, BSTR* p) {
  if (!p) return E_POINTER;
  *p = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  return *p ? S_OK : E_OUTOFMEMORY;
}

#define FPC_FAIL_IF(op)                                   \
  do {                                                    \
    const HRESULT injected_ = cfg::InjectedFailure(op);   \
    if (FAILED(injected_)) return injected_;              \
  } while (0)

template <class I, class T>
void* Cast(T* self, REFIID riid) {
  return riid == IID_IUnknown || riid == vxl::com::IidOf<I>() ? static_cast<I*>(self) : nullptr;
}

// A URL set: its URLs as stored when the object was made, with the additions since.
class URLSet : public IFPCURLSet {
 public:
  explicit URLSet(std::u16string name) : name_(std::move(name)) {
    vxl::reg::GetMultiString(HKEY_LOCAL_MACHINE, kSets + u"\\" + name_, u"URLs", &urls_);
  }
  void* CastTo(REFIID riid) { return Cast<IFPCURLSet>(this, riid); }
  STDMETHODIMP Add(BSTR url) override {
    FPC_FAIL_IF("URLSet.Add");
    const std::u16string u = Text(url);
    if (!cfg::ValidUrlEntry(u)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(mu_);
    urls_.push_back(u);
    return S_OK;
  }
  STDMETHODIMP Save(VARIANT_BOOL, VARIANT_BOOL reload) override {
    FPC_FAIL_IF("URLSet.Save");
    std::lock_guard<std::mutex> g(g_mu);
    if (!Exists(kSets, name_)) return kNotFound;
    std::lock_guard<std::mutex> lk(mu_);
    return Done(FromStatus(vxl::reg::SetMultiString(HKEY_LOCAL_MACHINE, kSets + u"\\" + name_, u"URLs", urls_)),
                reload);
  }
  STDMETHODIMP get_Count(LONG* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> lk(mu_);
    *p = static_cast<LONG>(urls_.size());
    return S_OK;
  }
  STDMETHODIMP get_Item(LONG i, BSTR* p) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (i < 1 || static_cast<std::size_t>(i) > urls_.size()) return E_INVALIDARG;
    return Out(urls_[static_cast<std::size_t>(i) - 1], p);
  }

 private:
  const std::u16string name_;
  std::mutex mu_;
  std::vector<std::u16string> urls_;
};

// A collection of named keys (URL sets or cache rules): additions and removals wait
// for its Save.
template <class Iface, class ItemT, class ItemIface>
class Collection : public Iface {
 public:
  Collection(std::u16string folder, std::string op) : folder_(std::move(folder)), op_(std::move(op)) {}
  void* CastTo(REFIID riid) { return Cast<Iface>(this, riid); }
  STDMETHODIMP Item(VARIANT index, ItemIface** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    FPC_FAIL_IF((op_ + ".Item").c_str());
    std::u16string name;
    if (!NameOf(index, &name)) return E_INVALIDARG;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!Present(name)) return kNotFound;
    }
    *pp = ComObject<ItemT>::Create(name);
    return *pp ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP Add(BSTR n, ItemIface** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    FPC_FAIL_IF((op_ + ".Add").c_str());
    const std::u16string name = Text(n);
    if (!cfg::ValidName(name)) return E_INVALIDARG;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (Present(name)) return kExists;
      added_.push_back(name);
      Erase(removed_, name);
    }
    *pp = ComObject<ItemT>::Create(name);
    return *pp ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP Remove(VARIANT index) override {
    FPC_FAIL_IF((op_ + ".Remove").c_str());
    std::u16string name;
    if (!NameOf(index, &name)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(mu_);
    if (!Present(name)) return kNotFound;
    if (!Erase(added_, name)) removed_.push_back(name);
    return S_OK;
  }
  STDMETHODIMP Save(VARIANT_BOOL, VARIANT_BOOL reload) override {
    FPC_FAIL_IF((op_ + ".Save").c_str());
    std::lock_guard<std::mutex> g(g_mu);
    std::lock_guard<std::mutex> lk(mu_);
    HRESULT hr = S_OK;
    for (const std::u16string& n : removed_)
      if (SUCCEEDED(hr)) {
        LSTATUS s = vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, folder_ + u"\\" + n);
        if (s != ERROR_SUCCESS && s != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) hr = FromStatus(s);
      }
    for (const std::u16string& n : added_)
      if (SUCCEEDED(hr)) hr = FromStatus(vxl::reg::CreateKey(HKEY_LOCAL_MACHINE, folder_ + u"\\" + n));
    if (FAILED(hr)) return hr;
    added_.clear();
    removed_.clear();
    return Done(S_OK, reload);
  }
  STDMETHODIMP get_Count(LONG* p) override {
    if (!p) return E_POINTER;
    std::vector<std::u16string> names;
    vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, folder_, &names);
    std::lock_guard<std::mutex> lk(mu_);
    LONG n = 0;
    for (const std::u16string& k : names)
      if (!Contains(removed_, k)) ++n;
    *p = n + static_cast<LONG>(added_.size());
    return S_OK;
  }

 private:
  static bool Same(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char16_t x = a[i], y = b[i];
      if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
      if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
      if (x != y) return false;
    }
    return true;
  }
  static bool Contains(const std::vector<std::u16string>& v, const std::u16string& n) {
    for (const auto& x : v)
      if (Same(x, n)) return true;
    return false;
  }
  static bool Erase(std::vector<std::u16string>& v, const std::u16string& n) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (Same(*it, n)) {
        v.erase(it);
        return true;
      }
    return false;
  }
  bool Present(const std::u16string& name) {
    if (Contains(added_, name)) return true;
    return Exists(folder_, name) && !Contains(removed_, name);
  }

  const std::u16string folder_;
  const std::string op_;
  std::mutex mu_;
  std::vector<std::u16string> added_, removed_;
};

class Refs : public IFPCRefs {
 public:
  explicit Refs(std::shared_ptr<std::vector<std::u16string>> names, std::shared_ptr<std::mutex> mu)
      : names_(std::move(names)), mu_(std::move(mu)) {}
  void* CastTo(REFIID riid) { return Cast<IFPCRefs>(this, riid); }
  STDMETHODIMP Add(BSTR n, LONG) override {
    FPC_FAIL_IF("Refs.Add");
    const std::u16string name = Text(n);
    if (!cfg::ValidName(name)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(*mu_);
    for (const auto& x : *names_)
      if (x == name) return kExists;
    names_->push_back(name);
    return S_OK;
  }
  STDMETHODIMP get_Count(LONG* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> lk(*mu_);
    *p = static_cast<LONG>(names_->size());
    return S_OK;
  }
  STDMETHODIMP get_Item(LONG i, BSTR* p) override {
    std::lock_guard<std::mutex> lk(*mu_);
    if (i < 1 || static_cast<std::size_t>(i) > names_->size()) return E_INVALIDARG;
    return Out((*names_)[static_cast<std::size_t>(i) - 1], p);
  }

 private:
  std::shared_ptr<std::vector<std::u16string>> names_;
  std::shared_ptr<std::mutex> mu_;
};

class CacheRule : public IFPCCacheRule {
 public:
  explicit CacheRule(std::u16string name) : key_name_(name), name_(std::move(name)) {
    const std::u16string key = kRules + u"\\" + key_name_;
    vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Description", &description_);
    DWORD v = 0;
    if (vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"NeverStore", &v) == ERROR_SUCCESS) never_store_ = v != 0;
    v = 0;
    if (vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"NeverServeFromCache", &v) == ERROR_SUCCESS) never_serve_ = v != 0;
    vxl::reg::GetMultiString(HKEY_LOCAL_MACHINE, key, u"URLSets", refs_.get());
  }
  void* CastTo(REFIID riid) { return Cast<IFPCCacheRule>(this, riid); }
  STDMETHODIMP get_AppliesToURLSets(IFPCRefs** pp) override {
    if (!pp) return E_POINTER;
    *pp = ComObject<Refs>::Create(refs_, mu_);
    return *pp ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP put_Name(BSTR v) override {
    const std::u16string n = Text(v);
    if (!cfg::ValidName(n)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(*mu_);
    name_ = n;
    return S_OK;
  }
  STDMETHODIMP get_Name(BSTR* p) override {
    std::lock_guard<std::mutex> lk(*mu_);
    return Out(name_, p);
  }
  STDMETHODIMP put_Description(BSTR v) override {
    std::lock_guard<std::mutex> lk(*mu_);
    description_ = Text(v);
    return S_OK;
  }
  STDMETHODIMP get_Description(BSTR* p) override {
    std::lock_guard<std::mutex> lk(*mu_);
    return Out(description_, p);
  }
  STDMETHODIMP put_NeverStore(VARIANT_BOOL v) override { return Set(&never_store_, v); }
  STDMETHODIMP get_NeverStore(VARIANT_BOOL* p) override { return Get(never_store_, p); }
  STDMETHODIMP put_NeverServeFromCache(VARIANT_BOOL v) override { return Set(&never_serve_, v); }
  STDMETHODIMP get_NeverServeFromCache(VARIANT_BOOL* p) override { return Get(never_serve_, p); }
  STDMETHODIMP Save(VARIANT_BOOL, VARIANT_BOOL reload) override {
    FPC_FAIL_IF("CacheRule.Save");
    std::lock_guard<std::mutex> g(g_mu);
    std::lock_guard<std::mutex> lk(*mu_);
    if (!Exists(kRules, key_name_)) return kNotFound;
    const bool renamed = name_ != key_name_;
    if (renamed && Exists(kRules, name_) && !SameKey(name_, key_name_)) return kExists;
    const std::u16string key = kRules + u"\\" + name_;
    if (renamed) vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, kRules + u"\\" + key_name_);
    LSTATUS s = vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"Description", description_);
    if (s == ERROR_SUCCESS) s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"NeverStore", never_store_ ? 1 : 0);
    if (s == ERROR_SUCCESS)
      s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"NeverServeFromCache", never_serve_ ? 1 : 0);
    if (s == ERROR_SUCCESS) s = vxl::reg::SetMultiString(HKEY_LOCAL_MACHINE, key, u"URLSets", *refs_);
    if (s == ERROR_SUCCESS) key_name_ = name_;
    return Done(FromStatus(s), reload);
  }

 private:
  static bool SameKey(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char16_t x = a[i], y = b[i];
      if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
      if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
      if (x != y) return false;
    }
    return true;
  }
  HRESULT Set(bool* f, VARIANT_BOOL v) {
    std::lock_guard<std::mutex> lk(*mu_);
    *f = v != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT Get(bool f, VARIANT_BOOL* p) {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> lk(*mu_);
    *p = f ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  std::u16string key_name_, name_, description_;
  bool never_store_ = false, never_serve_ = false;
  std::shared_ptr<std::vector<std::u16string>> refs_ = std::make_shared<std::vector<std::u16string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

using URLSets = Collection<IFPCURLSets, URLSet, IFPCURLSet>;
using CacheRules = Collection<IFPCCacheRules, CacheRule, IFPCCacheRule>;

class RuleElements : public IFPCRuleElements {
 public:
  void* CastTo(REFIID riid) { return Cast<IFPCRuleElements>(this, riid); }
  STDMETHODIMP get_URLSets(IFPCURLSets** pp) override {
    if (!pp) return E_POINTER;
    *pp = ComObject<URLSets>::Create(kSets, std::string("URLSets"));
    return *pp ? S_OK : E_OUTOFMEMORY;
  }
};

class CacheConfiguration : public IFPCCacheConfiguration {
 public:
  void* CastTo(REFIID riid) { return Cast<IFPCCacheConfiguration>(this, riid); }
  STDMETHODIMP get_CacheRules(IFPCCacheRules** pp) override {
    if (!pp) return E_POINTER;
    *pp = ComObject<CacheRules>::Create(kRules, std::string("CacheRules"));
    return *pp ? S_OK : E_OUTOFMEMORY;
  }
};

class Cache : public IFPCCache {
 public:
  void* CastTo(REFIID riid) { return Cast<IFPCCache>(this, riid); }
  STDMETHODIMP get_CacheConfiguration(IFPCCacheConfiguration** pp) override {
    if (!pp) return E_POINTER;
    *pp = ComObject<CacheConfiguration>::Create();
    return *pp ? S_OK : E_OUTOFMEMORY;
  }
};

class DistributionStatus : public IFPCEEDistributionStatus {
 public:
  void* CastTo(REFIID riid) { return Cast<IFPCEEDistributionStatus>(this, riid); }
  STDMETHODIMP get_Status(LONG* p) override {
    if (!p) return E_POINTER;
    FPC_FAIL_IF("DistributionStatus.Status");
    *p = cfg::DistributionStatus();
    return S_OK;
  }
};

class Server : public IFPCServer, public IFPCEEServer {
 public:
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == vxl::com::IidOf<IFPCServer>()) return static_cast<IFPCServer*>(this);
    if (riid == vxl::com::IidOf<IFPCEEServer>()) return static_cast<IFPCEEServer*>(this);
    return nullptr;
  }
  STDMETHODIMP get_DistributionStatus(IFPCEEDistributionStatus** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (cfg::StandardEdition()) return FPC_E_NO_DISTRIBUTION;
    FPC_FAIL_IF("Server.DistributionStatus");
    *pp = ComObject<DistributionStatus>::Create();
    return *pp ? S_OK : E_OUTOFMEMORY;
  }
};

}  // namespace

HRESULT CreateRuleElements(IFPCRuleElements** pp) {
  if (!pp) return E_POINTER;
  *pp = ComObject<RuleElements>::Create();
  return *pp ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateCache(IFPCCache** pp) {
  if (!pp) return E_POINTER;
  *pp = ComObject<Cache>::Create();
  return *pp ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateLocalServer(IFPCServer** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  FPC_FAIL_IF("Root.LocalServer");
  auto* s = ComObject<Server>::Create();
  if (!s) return E_OUTOFMEMORY;
  *pp = static_cast<IFPCServer*>(s);
  return S_OK;
}
