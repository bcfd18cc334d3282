// CComSecurity: builds a discretionary access list for named accounts and a
// self-relative security descriptor owned by the process's user, as stored in the
// "LaunchPermission" value of a COM application id.
#pragma once

#include <string>

#include "win/types.h"

// Security identifier: revision 1, sub-authority count, 6-byte authority (big-endian),
// then the 32-bit sub-authorities.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  BYTE IdentifierAuthority[6];
  DWORD SubAuthority[1];
};
typedef void* PSID;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
typedef ACL* PACL;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
};

// The self-relative form: this header, then the DACL, the owner and the group.
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};

constexpr BYTE ACL_REVISION = 2;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr DWORD COM_RIGHTS_EXECUTE = 1;
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_SELF_RELATIVE = 0x8000;
constexpr DWORD ERROR_NONE_MAPPED = 1332;
constexpr DWORD ERROR_INVALID_ACL = 1336;
constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;

class CComSecurity {
 public:
  CComSecurity();  // an empty 8-byte DACL
  ~CComSecurity();
  CComSecurity(const CComSecurity&) = delete;
  CComSecurity& operator=(const CComSecurity&) = delete;

  // Looks up a well-known local account ("NT AUTHORITY\SYSTEM", "NT AUTHORITY\NETWORKSERVICE",
  // "BUILTIN\Administrators", "Everyone", ...; without case). *sid receives a buffer of the
  // C allocator (freed by the caller with free). Answers 0 or a Win32 error code.
  static DWORD GetPrincipalSid(LPCWSTR account, PSID* sid);
  // Appends every entry of source to target, in order.
  static DWORD CopyAcl(PACL source, PACL target);
  // Adds an execute entry for the account to the list.
  DWORD AllowAccount(LPCWSTR account);
  // Builds the self-relative descriptor (owner and group = the process's user, the given
  // DACL) into *buffer, grown with realloc as needed; *length gets its size.
  static HRESULT BuildSelfRelativeSD(PACL dacl, BYTE** buffer, DWORD* length);

  PACL Dacl() const { return dacl_; }

 private:
  PACL dacl_ = nullptr;
};

namespace vxl {
namespace security {

DWORD SidLength(PSID sid);
bool SidValid(PSID sid, size_t available);
// "S-1-5-18" and so on.
std::string SidToString(PSID sid);
// The SID of this process's user: S-1-5-18 for root, S-1-22-1-<uid> otherwise.
// A buffer of the C allocator.
PSID ProcessUserSid();
// Writes the launch permission of a COM application id (HKCR "AppID\<appid>"): execute for
// "NT AUTHORITY\SYSTEM", and for "NT AUTHORITY\NETWORKSERVICE" when the OS kind is 20 or more.
// For the current user only, the key is HKCU "Software\Classes\AppID\<appid>".
HRESULT WriteLaunchPermission(const std::u16string& appid, int os_kind, bool per_user = false);

}  // namespace security
}  // namespace vxl
