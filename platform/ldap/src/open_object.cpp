// Opening a directory object by its path.
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "connection.h"
#include "directory_object.h"
#include "entry.h"
#include "env_int.h"
#include "ldap/adsi.h"
#include "server_info.h"
#include "session.h"
#include "texts.h"
#include "user_resolution.h"

namespace vxl {
namespace ldap {

namespace {

HRESULT Open(const std::u16string& pathText, const std::u16string& userText, const std::u16string& passwordText,
             REFIID riid, void** object) {
  AdsPath path;
  if (!ParseAdsPath(pathText, &path)) return E_ADS_BAD_PATHNAME;
  Server server{path.host, path.port};
  if (server.port == 0)
    server.port = path.gc ? EnvInt("VXL_GC_PORT", 3268, 1, 65535) : EnvInt("VXL_LDAP_PORT", 389, 1, 65535);
  std::string user = Utf8(userText);
  std::string password = Utf8(passwordText);
  if (!user.empty() && password.empty()) return kDirLogonFailure;
  if (user.empty()) password.clear();
  if (!user.empty() && !IsDn(user)) {
    std::string dn;
    const HRESULT hr = ResolveUser(server, user, &dn);
    if (FAILED(hr)) return hr;
    user = dn;
  }
  LDAP* ld = nullptr;
  HRESULT hr = Connect(server, user, password, &ld);
  if (FAILED(hr)) return hr;
  auto session = std::make_shared<Session>(server, user, password);
  std::fill(password.begin(), password.end(), '\0');
  std::shared_ptr<const ServerInfo> info;
  hr = ServerInfoOf(ld, server, path.dn.empty() && !path.by_guid, &info);
  if (FAILED(hr)) {
    Unbind(ld);
    return hr;
  }
  std::vector<std::string> bases;
  Entry entry;
  char all[] = "*";
  char memberOf[] = "memberOf";
  char* attrs[] = {all, memberOf, nullptr};
  int rc = LDAP_SUCCESS;
  if (path.by_guid) {
    const std::string filter = "(objectGUID=" + EscapeFilterBytes(path.guid) + ")";
    std::vector<Entry> rows;
    for (const std::string& base : info->naming_contexts) {
      rc = Search(ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, &rows);
      if (ServerGone(rc)) break;
    }
    if (ServerGone(rc)) {
      Unbind(ld);
      return HresultFromLdap(rc);
    }
    if (rows.size() != 1) {
      Unbind(ld);
      return kDirNoSuchObject;
    }
    entry = std::move(rows[0]);
    bases = {entry.dn};
  } else if (!path.dn.empty()) {
    std::vector<Entry> rows;
    rc = Search(ld, path.dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, &rows);
    if (rc != LDAP_SUCCESS || rows.empty()) {
      Unbind(ld);
      return HresultFromLdap(rc == LDAP_SUCCESS ? LDAP_NO_SUCH_OBJECT : rc);
    }
    entry = std::move(rows[0]);
    bases = {entry.dn};
  } else {
    bases = info->naming_contexts;
    entry.attrs["namingcontexts"] = info->naming_contexts;
  }
  session->Adopt(ld);
  auto* obj = new (std::nothrow) DirectoryObject(session, info, std::move(bases), std::move(entry));
  if (!obj) return E_OUTOFMEMORY;
  hr = obj->QueryInterface(riid, object);
  obj->Release();
  return hr;
}

}  // namespace

}  // namespace ldap
}  // namespace vxl

HRESULT ADsOpenObject(LPCWSTR path, LPCWSTR user, LPCWSTR password, DWORD, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  try {
    return vxl::ldap::Open(vxl::ldap::FromPointer(path), vxl::ldap::FromPointer(user),
                           vxl::ldap::FromPointer(password), riid, object);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}
