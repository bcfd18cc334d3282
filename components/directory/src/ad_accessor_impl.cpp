#include "ad_accessor_impl.h"

#include "filters.h"
#include "global_catalog.h"
#include "ldap/adsi.h"
#include "settings_storage.h"
#include "support/hrx.h"
#include "support/trace.h"

namespace {

const char16_t kSource[] = u"VXLADAccessorImpl";

std::u16string Text(BSTR b) { return vxlshell::WideFromBstr(b); }

BSTR NewBstr(const std::u16string& s) {
  BSTR b = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  if (!b) throw std::bad_alloc();
  return b;
}

std::u16string LowerAscii(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
  return s;
}

void Debug(int line, const std::u16string& text) {
  if (IsLogLevelEnabled3()) WriteLog3(kSource, line, text);
}

template <class I>
struct Released {
  I* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

}  // namespace

HRESULT CVXLADAccessorImpl::Initialize() {
  return state_.Initialize(
      dirlookup::kApplicationCode, kSource, u"CVXLADAccessorImpl::Initialize",
      [] {
        CMBAppSettingsStorage& s = help_utils::settings();
        (void)s.CacheDBPath();
        (void)s.CacheLibPath();
        (void)s.CacheResetTimeout();
        // Account names that are no DNs are resolved with the configured account.
        vxl::ldap::SetResolutionAccount([] {
          CMBAppSettingsStorage& st = help_utils::settings();
          return std::make_pair(st.AccountName(), st.AccountPassword());
        });
        help_utils::CGlobalCatalog::instance().enable();
      },
      &help_utils::settings());
}

void CVXLADAccessorImpl::ShutDown() {
  state_.ShutDown(kSource, [] { help_utils::CGlobalCatalog::instance().reset(); });
}

HRESULT CVXLADAccessorImpl::GetGroupList(BSTR* groups) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLADAccessorImpl::GetGroupList");
  try {
    if (!groups) return E_POINTER;
    std::u16string list;
    help_utils::multi_search(u"objectCategory=group", u"name", list);
    if (list.empty()) {
      Debug(__LINE__, u"Can not search group in AD.");
      return E_ABORT;
    }
    *groups = NewBstr(list);
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLADAccessorImpl::GetAttrByGUID(BSTR guidArg, BSTR attribute, VARIANT* value) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLADAccessorImpl::GetAttrByGUID");
  try {
    if (!value) return E_POINTER;
    std::u16string guid = Text(guidArg);
    if (!guid.empty() && guid.front() == u'{') guid.erase(0, 1);
    if (!guid.empty() && guid.back() == u'}') guid.pop_back();
    const std::u16string server = help_utils::CGlobalCatalog::instance().gc_name();
    Released<IADs> object;
    if (!help_utils::open_object(u"LDAP://" + server + u"/<GUID=" + guid + u">", &object.p)) {
      Debug(__LINE__, u"Can not open IADs object. Object GUID: " + Text(guidArg));
      return S_FALSE;
    }
    CComBSTR name(Text(attribute));
    const HRESULT hr = object.p->Get(name, value);
    return hr == E_ADS_PROPERTY_NOT_FOUND ? S_FALSE : hr;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLADAccessorImpl::SimpleResolve(const std::u16string& key, const std::u16string& attribute,
                                          std::u16string& value) {
  CTraceScope scope(kSource, __LINE__, u"CVXLADAccessorImpl::SimpleResolveObject");
  help_utils::search(dirlookup::KeyFilter(key), attribute, value);
  if (!value.empty()) return S_OK;
  Debug(__LINE__, u"Can not search in AD. Attribute: " + key);
  return E_ABORT;
}

HRESULT CVXLADAccessorImpl::SimpleResolveObject(BSTR key, BSTR attribute, BSTR* result) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  try {
    if (!result) return E_POINTER;
    std::u16string value;
    const HRESULT hr = SimpleResolve(Text(key), Text(attribute), value);
    if (hr != S_OK) return hr;
    *result = NewBstr(value);
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLADAccessorImpl::GetObjectGUID(BSTR keyArg, BSTR* guid) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLADAccessorImpl::GetObjectGUID");
  try {
    if (!guid) return E_POINTER;
    const std::u16string key = Text(keyArg);
    std::u16string dn;
    HRX hr = SimpleResolve(key, u"distinguishedName", dn);
    const std::u16string server = help_utils::CGlobalCatalog::instance().gc_name();
    Released<IADs> object;
    if (!help_utils::open_object(u"LDAP://" + server + u"/" + dn, &object.p)) {
      Debug(__LINE__, u"Can not open IADs object. Attribute: " + key);
      return S_FALSE;
    }
    hr = object.p->get_GUID(guid);
    return hr.Code();
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

void CVXLADAccessorImpl::IsInGroup(const std::u16string& key, const std::u16string& groupDn,
                                   std::set<std::u16string>& visited, VARIANT_BOOL* result) {
  CTraceScope scope(kSource, __LINE__, u"CVXLADAccessorImpl::IsObjectInGroup");
  *result = VARIANT_FALSE;
  std::u16string category;
  help_utils::search(dirlookup::MembershipFilter(key, groupDn), u"objectCategory", category);
  if (!category.empty()) {
    *result = VARIANT_TRUE;
    return;
  }
  // The direct subgroups, walked as the list of their DNs (a DN may hold ";").
  std::vector<std::u16string> subgroups;
  help_utils::multi_search_list(dirlookup::SubgroupFilter(groupDn), u"distinguishedName", subgroups);
  for (const std::u16string& sub : subgroups) {
    if (sub.empty() || !visited.insert(LowerAscii(sub)).second) continue;
    IsInGroup(key, sub, visited, result);
    if (*result == VARIANT_TRUE) return;
  }
}

HRESULT CVXLADAccessorImpl::IsObjectInGroup(BSTR key, BSTR groupDn, VARIANT_BOOL* result) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  try {
    if (!result) return E_POINTER;
    std::set<std::u16string> visited{LowerAscii(Text(groupDn))};
    IsInGroup(Text(key), Text(groupDn), visited, result);
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLADAccessorImpl::CheckLogin(BSTR userArg, BSTR passwordArg, VARIANT_BOOL* result) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLADAccessorImpl::CheckLogin");
  try {
    if (!result) return E_POINTER;
    *result = VARIANT_FALSE;
    const std::u16string user = Text(userArg), password = Text(passwordArg);
    // An empty password would be an unauthenticated bind, which servers accept.
    if (user.empty() || password.empty()) HRX hr = kDirLogonFailure;
    const std::u16string server = help_utils::CGlobalCatalog::instance().gc_name();
    const std::u16string path = u"GC://" + server;
    Released<IADsContainer> container;
    HRX hr = ADsOpenObject(path.c_str(), user.c_str(), password.c_str(), ADS_SECURE_AUTHENTICATION,
                           vxl::com::IidOf<IADsContainer>(), reinterpret_cast<void**>(&container.p));
    if (container.p) *result = VARIANT_TRUE;
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLADAccessorImpl::IsGCAccessible(VARIANT_BOOL* result) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLADAccessorImpl::IsGCAccessible");
  try {
    if (!result) return E_POINTER;
    *result = VARIANT_FALSE;
    Released<IADsContainer> container;
    if (help_utils::open_container(u"GC://" + help_utils::CGlobalCatalog::instance().gc_name(), &container.p))
      *result = VARIANT_TRUE;
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}
