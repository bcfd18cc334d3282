#include "support/com_security.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "registry/registry.h"

namespace {

struct WellKnown {
  const char* name;
  BYTE authority;
  std::vector<DWORD> subs;
};

// The local accounts the system names (and their usual spellings).
const std::vector<WellKnown>& Accounts() {
  static const std::vector<WellKnown> kAccounts = {
      {"NT AUTHORITY\\SYSTEM", 5, {18}},
      {"SYSTEM", 5, {18}},
      {"NT AUTHORITY\\LOCAL SERVICE", 5, {19}},
      {"NT AUTHORITY\\LOCALSERVICE", 5, {19}},
      {"NT AUTHORITY\\NETWORK SERVICE", 5, {20}},
      {"NT AUTHORITY\\NETWORKSERVICE", 5, {20}},
      {"NT AUTHORITY\\INTERACTIVE", 5, {4}},
      {"NT AUTHORITY\\Authenticated Users", 5, {11}},
      {"Everyone", 1, {0}},
      {"BUILTIN\\Administrators", 5, {32, 544}},
      {"BUILTIN\\Users", 5, {32, 545}},
  };
  return kAccounts;
}

bool SameName(const std::u16string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = a[i];
    char d = b[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 32);
    if (c != static_cast<unsigned char>(d)) return false;
  }
  return true;
}

DWORD SidSize(BYTE count) { return 8 + 4u * count; }

void WriteSid(BYTE* out, BYTE authority, const std::vector<DWORD>& subs) {
  out[0] = 1;
  out[1] = static_cast<BYTE>(subs.size());
  std::memset(out + 2, 0, 5);
  out[7] = authority;
  for (size_t i = 0; i < subs.size(); ++i) std::memcpy(out + 8 + 4 * i, &subs[i], 4);
}

// Looks a name up with the usual two calls: a SID size of 0 answers
// ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL LookupAccount(LPCWSTR name, PSID sid, DWORD* sid_size, WCHAR* domain, DWORD* domain_size) {
  if (!name || !sid_size || !domain_size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string n(name);
  for (const auto& a : Accounts()) {
    if (!SameName(n, a.name)) continue;
    DWORD need = SidSize(static_cast<BYTE>(a.subs.size()));
    std::string full(a.name);
    size_t slash = full.find('\\');
    std::u16string dom = vxl::reg::FromUtf8(slash == std::string::npos ? std::string() : full.substr(0, slash));
    if (*sid_size < need || !sid || *domain_size < dom.size() + 1 || !domain) {
      *sid_size = need;
      *domain_size = static_cast<DWORD>(dom.size() + 1);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    WriteSid(static_cast<BYTE*>(sid), a.authority, a.subs);
    std::memcpy(domain, dom.c_str(), (dom.size() + 1) * sizeof(WCHAR));
    *sid_size = need;
    *domain_size = static_cast<DWORD>(dom.size());
    return TRUE;
  }
  SetLastError(ERROR_NONE_MAPPED);
  return FALSE;
}

// Validates the list's header and entries against its size.
bool AclValid(PACL acl) {
  if (!acl || acl->AclRevision < 2 || acl->AclRevision > 4 || acl->AclSize < sizeof(ACL)) return false;
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  size_t off = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (off + sizeof(ACE_HEADER) > acl->AclSize) return false;
    ACE_HEADER h;
    std::memcpy(&h, base + off, sizeof h);
    if (h.AceSize < sizeof(ACE_HEADER) || off + h.AceSize > acl->AclSize) return false;
    off += h.AceSize;
  }
  return true;
}

size_t AclBytesInUse(PACL acl) {
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  size_t off = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + off, sizeof h);
    off += h.AceSize;
  }
  return off;
}

DWORD AddAceAtEnd(PACL target, const BYTE* ace, WORD size) {
  if (!AclValid(target)) return ERROR_INVALID_ACL;
  size_t used = AclBytesInUse(target);
  if (used + size > target->AclSize) return ERROR_ALLOTTED_SPACE_EXCEEDED;
  std::memcpy(reinterpret_cast<BYTE*>(target) + used, ace, size);
  target->AceCount++;
  return ERROR_SUCCESS;
}

void InitAcl(PACL acl, WORD size) {
  std::memset(acl, 0, size);
  acl->AclRevision = ACL_REVISION;
  acl->AclSize = size;
}

}  // namespace

namespace vxl {
namespace security {

DWORD SidLength(PSID sid) { return sid ? SidSize(static_cast<const BYTE*>(sid)[1]) : 0; }

bool SidValid(PSID sid, size_t available) {
  if (!sid || available < 8) return false;
  const BYTE* p = static_cast<const BYTE*>(sid);
  return p[0] == 1 && p[1] <= 15 && SidSize(p[1]) <= available;
}

std::string SidToString(PSID sid) {
  if (!SidValid(sid, SidLength(sid))) return std::string();
  const BYTE* p = static_cast<const BYTE*>(sid);
  unsigned long long auth = 0;
  for (int i = 2; i < 8; ++i) auth = (auth << 8) | p[i];
  std::string out = "S-1-" + std::to_string(auth);
  for (BYTE i = 0; i < p[1]; ++i) {
    DWORD v;
    std::memcpy(&v, p + 8 + 4 * i, 4);
    out += "-" + std::to_string(v);
  }
  return out;
}

PSID ProcessUserSid() {
  uid_t uid = geteuid();
  std::vector<DWORD> subs = uid == 0 ? std::vector<DWORD>{18} : std::vector<DWORD>{1, static_cast<DWORD>(uid)};
  BYTE authority = uid == 0 ? 5 : 22;
  BYTE* sid = static_cast<BYTE*>(std::malloc(SidSize(static_cast<BYTE>(subs.size()))));
  if (sid) WriteSid(sid, authority, subs);
  return sid;
}

HRESULT WriteLaunchPermission(const std::u16string& appid, int os_kind, bool per_user) {
  if (appid.empty() || appid.find(u'\\') != std::u16string::npos) return E_INVALIDARG;
  CComSecurity sec;
  DWORD rc = sec.AllowAccount(u"NT AUTHORITY\\SYSTEM");
  if (rc == ERROR_SUCCESS && os_kind >= 20) rc = sec.AllowAccount(u"NT AUTHORITY\\NETWORKSERVICE");
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  BYTE* sd = nullptr;
  DWORD len = 0;
  HRESULT hr = CComSecurity::BuildSelfRelativeSD(sec.Dacl(), &sd, &len);
  if (SUCCEEDED(hr)) {
    std::vector<BYTE> blob(sd, sd + len);
    LSTATUS ls = per_user ? vxl::reg::SetBinary(HKEY_CURRENT_USER, u"Software\\Classes\\AppID\\" + appid,
                                                 u"LaunchPermission", blob)
                          : vxl::reg::SetBinary(HKEY_CLASSES_ROOT, u"AppID\\" + appid, u"LaunchPermission", blob);
    if (ls != ERROR_SUCCESS) hr = HRESULT_FROM_WIN32(static_cast<DWORD>(ls));
  }
  std::free(sd);
  return hr;
}

}  // namespace security
}  // namespace vxl

CComSecurity::CComSecurity() {
  dacl_ = static_cast<PACL>(std::malloc(sizeof(ACL)));
  if (dacl_) InitAcl(dacl_, sizeof(ACL));
}

CComSecurity::~CComSecurity() { std::free(dacl_); }

DWORD CComSecurity::GetPrincipalSid(LPCWSTR account, PSID* sid) {
  if (!sid) return ERROR_INVALID_PARAMETER;
  DWORD sid_size = 0;
  WCHAR domain[256];
  DWORD domain_size = 255;
  if (LookupAccount(account, nullptr, &sid_size, domain, &domain_size)) return ERROR_SUCCESS;
  DWORD err = GetLastError();
  if (err != ERROR_INSUFFICIENT_BUFFER) return err;
  *sid = std::malloc(sid_size);
  if (!*sid) return ERROR_OUTOFMEMORY;
  domain_size = 255;
  if (!LookupAccount(account, *sid, &sid_size, domain, &domain_size)) {
    err = GetLastError();
    std::free(*sid);
    *sid = nullptr;
    return err ? err : ERROR_GEN_FAILURE;
  }
  return ERROR_SUCCESS;
}

DWORD CComSecurity::CopyAcl(PACL source, PACL target) {
  if (!AclValid(source) || !AclValid(target)) return ERROR_INVALID_ACL;
  const BYTE* base = reinterpret_cast<const BYTE*>(source);
  size_t off = sizeof(ACL);
  for (WORD i = 0; i < source->AceCount; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + off, sizeof h);
    DWORD rc = AddAceAtEnd(target, base + off, h.AceSize);
    if (rc != ERROR_SUCCESS) return rc;
    off += h.AceSize;
  }
  return ERROR_SUCCESS;
}

DWORD CComSecurity::AllowAccount(LPCWSTR account) {
  if (!dacl_) return ERROR_OUTOFMEMORY;
  PSID sid = nullptr;
  DWORD rc = GetPrincipalSid(account, &sid);
  if (rc != ERROR_SUCCESS) {
    std::free(sid);
    return rc;
  }
  DWORD sid_len = vxl::security::SidLength(sid);
  size_t new_size = AclBytesInUse(dacl_) + sid_len + 16;
  if (new_size > 0xFFFF) {
    std::free(sid);
    return ERROR_ALLOTTED_SPACE_EXCEEDED;
  }
  PACL acl = static_cast<PACL>(std::malloc(new_size));
  if (!acl) {
    std::free(sid);
    return ERROR_OUTOFMEMORY;
  }
  InitAcl(acl, static_cast<WORD>(new_size));
  rc = CopyAcl(dacl_, acl);
  if (rc == ERROR_SUCCESS) {
    std::vector<BYTE> ace(8 + sid_len);
    ACE_HEADER h{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(ace.size())};
    DWORD mask = COM_RIGHTS_EXECUTE;
    std::memcpy(ace.data(), &h, 4);
    std::memcpy(ace.data() + 4, &mask, 4);
    std::memcpy(ace.data() + 8, sid, sid_len);
    rc = AddAceAtEnd(acl, ace.data(), static_cast<WORD>(ace.size()));
  }
  std::free(sid);
  if (rc != ERROR_SUCCESS) {
    std::free(acl);
    return rc;
  }
  std::free(dacl_);
  dacl_ = acl;
  return ERROR_SUCCESS;
}

HRESULT CComSecurity::BuildSelfRelativeSD(PACL dacl, BYTE** buffer, DWORD* length) {
  if (!buffer) return E_INVALIDARG;
  if (dacl && !AclValid(dacl)) return HRESULT_FROM_WIN32(ERROR_INVALID_ACL);
  PSID owner = vxl::security::ProcessUserSid();
  PSID group = vxl::security::ProcessUserSid();
  if (!owner || !group) {
    std::free(owner);
    std::free(group);
    return E_OUTOFMEMORY;
  }
  DWORD owner_len = vxl::security::SidLength(owner), group_len = vxl::security::SidLength(group);
  DWORD dacl_len = dacl ? dacl->AclSize : 0;
  DWORD total = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + dacl_len + owner_len + group_len;
  BYTE* out = static_cast<BYTE*>(std::realloc(*buffer, total));
  if (!out) {
    std::free(owner);
    std::free(group);
    return E_OUTOFMEMORY;
  }
  *buffer = out;
  SECURITY_DESCRIPTOR_RELATIVE h{};
  h.Revision = 1;
  h.Control = SE_SELF_RELATIVE | SE_DACL_PRESENT;
  DWORD off = sizeof h;
  if (dacl) {
    h.Dacl = off;
    std::memcpy(out + off, dacl, dacl_len);
    off += dacl_len;
  }
  h.Owner = off;
  std::memcpy(out + off, owner, owner_len);
  off += owner_len;
  h.Group = off;
  std::memcpy(out + off, group, group_len);
  off += group_len;
  std::memcpy(out, &h, sizeof h);
  if (length) *length = off;
  std::free(owner);
  std::free(group);
  return S_OK;
}
