#include "user_resolution.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "entry.h"
#include "ldap/adsi.h"
#include "server_info.h"
#include "texts.h"

namespace vxl {
namespace ldap {

namespace {

std::mutex g_account_lock;
AccountSource g_account;

std::pair<std::u16string, std::u16string> ResolutionAccount() {
  AccountSource source;
  {
    std::lock_guard<std::mutex> lk(g_account_lock);
    source = g_account;
  }
  if (!source) return {};
  return source();
}

// The DN of the one entry an account name denotes: DOMAIN\\name and bare
// names by sAMAccountName, names with "@" by userPrincipalName.
HRESULT FindAccount(const Server& server, LDAP* ld, const std::u16string& name, std::string* dn) {
  std::shared_ptr<const ServerInfo> info;
  HRESULT hr = ServerInfoOf(ld, server, false, &info);
  if (FAILED(hr)) return hr;
  std::u16string key = name;
  std::u16string attr = u"sAMAccountName";
  const size_t slash = name.find(u'\\');
  if (slash != std::u16string::npos)
    key = name.substr(slash + 1);
  else if (name.find(u'@') != std::u16string::npos)
    attr = u"userPrincipalName";
  const std::string filter = "(" + Utf8(attr) + "=" + Utf8(EscapeFilterValue(key)) + ")";
  char none[] = "1.1";
  char* attrs[] = {none, nullptr};
  std::vector<Entry> rows;
  for (const std::string& base : info->naming_contexts) {
    const int rc = Search(ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, &rows);
    if (ServerGone(rc)) return HresultFromLdap(rc);
  }
  if (rows.size() != 1) return kDirLogonFailure;
  *dn = rows[0].dn;
  return S_OK;
}

}  // namespace

void SetResolutionAccount(AccountSource source) {
  std::lock_guard<std::mutex> lk(g_account_lock);
  g_account = std::move(source);
}

// The DN of a user name that is no DN, found with the resolution account
// (whose own name, when it is no DN, is found anonymously).
HRESULT ResolveUser(const Server& server, const std::string& user, std::string* dn) {
  const auto account = ResolutionAccount();
  std::string accountDn = Utf8(account.first);
  std::string accountPassword = Utf8(account.second);
  if (accountDn.empty()) accountPassword.clear();
  if (!accountDn.empty() && !IsDn(accountDn)) {
    LDAP* anon = nullptr;
    HRESULT hr = Connect(server, std::string(), std::string(), &anon);
    if (FAILED(hr)) return hr;
    std::unique_ptr<LDAP, void (*)(LDAP*)> holder(anon, Unbind);
    std::string resolved;
    hr = FindAccount(server, anon, account.first, &resolved);
    if (FAILED(hr)) return hr;
    accountDn = resolved;
  }
  LDAP* ld = nullptr;
  HRESULT hr = Connect(server, accountDn, accountPassword, &ld);
  std::fill(accountPassword.begin(), accountPassword.end(), '\0');
  if (FAILED(hr)) return hr;
  std::unique_ptr<LDAP, void (*)(LDAP*)> holder(ld, Unbind);
  return FindAccount(server, ld, Utf16Lossy(user), dn);
}

}  // namespace ldap
}  // namespace vxl
