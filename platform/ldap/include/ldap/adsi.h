// The directory calls the components make, over libldap: the locator of a
// global catalog server (DsGetDcNameW), binds by ADsPath (ADsOpenObject) and
// the objects they give: IADs (one entry's attributes and GUID),
// IADsContainer (a server's root) and IDirectorySearch (subtree searches of
// one attribute below the root's naming contexts), as small objects on the COM
// layer's IUnknown.
//
// ADsPaths: "GC://server[:port]" or "LDAP://server[:port]", optionally
// followed by "/" and one distinguished name (a "/" inside it needs no
// escape) or "<GUID=g>" (32 hexadecimal digits in byte order, or the dashed
// form). GC:// uses port 3268 (VXL_GC_PORT), LDAP:// 389 (VXL_LDAP_PORT).
//
// Binds: an empty user binds anonymously. A password goes only over TLS
// (StartTLS, the server's certificate checked against libldap's
// LDAPTLS_CACERT); a user that is not a DN (UPN, DOMAIN\name, an account
// name) is first resolved to its entry's DN with the resolution account (see
// SetResolutionAccount). A user with an empty password is refused: servers
// take that as an unauthenticated bind.
//
// LDAP results come back as the HRESULT_FROM_WIN32 codes of the directory
// (server down 0x8007203A, invalid credentials 0x8007052E, no such object
// 0x80072030, ...).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "com/object.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "win/types.h"

// ---- locator ----

struct DOMAIN_CONTROLLER_INFOW {
  LPWSTR DomainControllerName;     // "\\server"
  LPWSTR DomainControllerAddress;  // "\\server" as well
  ULONG DomainControllerAddressType;
  GUID DomainGuid;
  LPWSTR DomainName;
  LPWSTR DnsForestName;
  ULONG Flags;
  LPWSTR DcSiteName;
  LPWSTR ClientSiteName;
};
typedef DOMAIN_CONTROLLER_INFOW* PDOMAIN_CONTROLLER_INFOW;

constexpr ULONG DS_GC_SERVER_REQUIRED = 0x40;
constexpr DWORD ERROR_NO_SUCH_DOMAIN = 1355;

// The server named by VXL_GC_SERVER, else the target of the DNS SRV record
// "_gc._tcp.<the host's domain>" (one try, 2 s). 0 and the block in *info
// (freed with NetApiBufferFree), or ERROR_NO_SUCH_DOMAIN. Computer, domain,
// GUID and site must be null; the flags must ask for a global catalog.
DWORD DsGetDcNameW(LPCWSTR computerName, LPCWSTR domainName, const GUID* domainGuid, LPCWSTR siteName, ULONG flags,
                   PDOMAIN_CONTROLLER_INFOW* info);
DWORD NetApiBufferFree(void* buffer);

// ---- binds and objects ----

constexpr DWORD ADS_SECURE_AUTHENTICATION = 1;

constexpr HRESULT S_ADS_NOMORE_ROWS = 0x00005012;
constexpr HRESULT E_ADS_BAD_PATHNAME = static_cast<HRESULT>(0x80005000L);
constexpr HRESULT E_ADS_CANT_CONVERT_DATATYPE = static_cast<HRESULT>(0x8000500CL);
constexpr HRESULT E_ADS_PROPERTY_NOT_FOUND = static_cast<HRESULT>(0x8000500DL);
constexpr HRESULT E_ADS_COLUMN_NOT_SET = static_cast<HRESULT>(0x80005011L);
constexpr HRESULT E_ADS_INVALID_SEARCH_HANDLE = static_cast<HRESULT>(0x80005008L);
constexpr HRESULT kDirServerDown = static_cast<HRESULT>(0x8007203AL);
constexpr HRESULT kDirLogonFailure = static_cast<HRESULT>(0x8007052EL);
constexpr HRESULT kDirNoSuchObject = static_cast<HRESULT>(0x80072030L);
constexpr HRESULT kDirStrongAuthRequired = static_cast<HRESULT>(0x80072028L);

enum ADSTYPEENUM : DWORD {
  ADSTYPE_INVALID = 0,
  ADSTYPE_DN_STRING = 1,
  ADSTYPE_CASE_EXACT_STRING = 2,
  ADSTYPE_CASE_IGNORE_STRING = 3,
  ADSTYPE_PRINTABLE_STRING = 4,
  ADSTYPE_NUMERIC_STRING = 5,
  ADSTYPE_BOOLEAN = 6,
  ADSTYPE_INTEGER = 7,
  ADSTYPE_OCTET_STRING = 8,
  ADSTYPE_UTC_TIME = 9,
  ADSTYPE_PROV_SPECIFIC = 11,
};

struct ADS_OCTET_STRING {
  DWORD dwLength;
  BYTE* lpValue;
};

struct ADSVALUE {
  ADSTYPEENUM dwType;
  union {
    LPWSTR DNString;
    LPWSTR CaseExactString;
    LPWSTR CaseIgnoreString;
    LPWSTR PrintableString;
    LPWSTR NumericString;
    DWORD Boolean;
    DWORD Integer;
    ADS_OCTET_STRING OctetString;
  };
};

struct ADS_SEARCH_COLUMN {
  LPWSTR pszAttrName;
  ADSTYPEENUM dwADsType;
  ADSVALUE* pADsValues;
  DWORD dwNumValues;
  void* hReserved;
};

typedef void* ADS_SEARCH_HANDLE;
typedef ADS_SEARCH_HANDLE* PADS_SEARCH_HANDLE;

// One directory entry.
struct IADs : public IUnknown {
  // The entry's objectGUID as 32 lower-case hexadecimal digits in byte order.
  STDMETHOD(get_GUID)(BSTR* retval) = 0;
  // One value: VT_BSTR; several: VT_ARRAY|VT_VARIANT of VT_BSTR; none:
  // E_ADS_PROPERTY_NOT_FOUND. An octet string: E_ADS_CANT_CONVERT_DATATYPE.
  STDMETHOD(Get)(BSTR name, VARIANT* value) = 0;
};

// A server's root (the object a "GC://server" path binds).
struct IADsContainer : public IUnknown {
  // The naming contexts of the root DSE, joined by ";".
  STDMETHOD(get_NamingContexts)(BSTR* retval) = 0;
};

// Searches of the subtree below the object (the root: below each naming
// context). One search object serves any number of threads at once.
struct IDirectorySearch : public IUnknown {
  STDMETHOD(ExecuteSearch)(LPWSTR filter, LPWSTR* attributeNames, DWORD numberAttributes,
                           PADS_SEARCH_HANDLE handle) = 0;
  STDMETHOD(GetNextRow)(ADS_SEARCH_HANDLE handle) = 0;
  STDMETHOD(GetColumn)(ADS_SEARCH_HANDLE handle, LPWSTR columnName, ADS_SEARCH_COLUMN* column) = 0;
  STDMETHOD(FreeColumn)(ADS_SEARCH_COLUMN* column) = 0;
  STDMETHOD(CloseSearchHandle)(ADS_SEARCH_HANDLE handle) = 0;
};

VXL_COM_INTERFACE(IADs, 0xFD8256D0, 0xFD15, 0x11CE, 0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53)
VXL_COM_INTERFACE(IADsContainer, 0x001677D0, 0xFD16, 0x11CE, 0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53)
VXL_COM_INTERFACE(IDirectorySearch, 0x109BA8EC, 0x92F0, 0x11D0, 0xA7, 0x90, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0xA8)

// Binds the path with the user and password (null or empty: none) and
// answers the interface asked for. Asking a search object for GUID_NULL
// answers E_NOINTERFACE while its connections live and kDirServerDown once
// one of them failed or was closed by the server.
HRESULT ADsOpenObject(LPCWSTR path, LPCWSTR user, LPCWSTR password, DWORD reserved, REFIID riid, void** object);

namespace vxl {
namespace ldap {

// The account with which user names that are not DNs are resolved before a
// bind (called at each resolution; an empty user: anonymously).
using AccountSource = std::function<std::pair<std::u16string, std::u16string>()>;
void SetResolutionAccount(AccountSource source);

// ---- the pieces, for tests and the filter builder ----

struct AdsPath {
  bool gc = false;         // GC:// (else LDAP://)
  std::string host;        // as written
  int port = 0;            // 0: the scheme's port
  std::string dn;          // empty: the server's root
  bool by_guid = false;    // "<GUID=...>"
  std::string guid;        // 16 bytes when by_guid
};
// False for anything but the forms above; a malformed GUID is false too.
bool ParseAdsPath(const std::u16string& path, AdsPath* out);
// 32 hexadecimal digits in byte order, or 8-4-4-4-12 with dashes (the first
// three groups little-endian, as GUID text is written), optionally in
// braces. False for any other text.
bool GuidTextToBytes(const std::string& text, std::string* bytes);
// 32 lower-case hexadecimal digits in byte order.
std::string GuidBytesToText(const std::string& bytes);
// The value escaped for a filter's assertion (RFC 4515, lower-case hex):
// "*", "(", ")", "\" and NUL become "\2a", "\28", "\29", "\5c", "\00".
std::u16string EscapeFilterValue(const std::u16string& value);
// Every byte as "\xx" (octet-string assertions).
std::string EscapeFilterBytes(const std::string& bytes);
// The HRESULT of an LDAP result code.
HRESULT HresultFromLdap(int code);

}  // namespace ldap
}  // namespace vxl
