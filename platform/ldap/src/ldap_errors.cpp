#include "ldap/adsi.h"

#define LDAP_DEPRECATED 0
#include <ldap.h>

namespace vxl {
namespace ldap {

HRESULT HresultFromLdap(int code) {
  auto win32 = [](DWORD e) { return HRESULT_FROM_WIN32(e); };
  switch (code) {
    case LDAP_SUCCESS: return S_OK;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_UNAVAILABLE: return kDirServerDown;
    case LDAP_INVALID_CREDENTIALS: return kDirLogonFailure;
    case LDAP_NO_SUCH_OBJECT: return kDirNoSuchObject;
    case LDAP_STRONG_AUTH_REQUIRED: return kDirStrongAuthRequired;
    case LDAP_CONFIDENTIALITY_REQUIRED: return win32(8237);
    case LDAP_INSUFFICIENT_ACCESS: return win32(8344);
    case LDAP_UNWILLING_TO_PERFORM: return win32(8245);
    case LDAP_BUSY: return win32(8206);
    case LDAP_FILTER_ERROR: return win32(8254);
    case LDAP_INVALID_DN_SYNTAX: return win32(8242);
    case LDAP_SIZELIMIT_EXCEEDED: return win32(8227);
    case LDAP_TIMELIMIT_EXCEEDED: return win32(8226);
    case LDAP_TIMEOUT: return win32(1460);
    case LDAP_AUTH_UNKNOWN:
    case LDAP_AUTH_METHOD_NOT_SUPPORTED: return win32(8231);
    case LDAP_NO_MEMORY: return E_OUTOFMEMORY;
    case LDAP_PARAM_ERROR: return E_INVALIDARG;
    case LDAP_NO_SUCH_ATTRIBUTE: return win32(8205);
    case LDAP_OPERATIONS_ERROR: return win32(8224);
    case LDAP_PROTOCOL_ERROR: return win32(8225);
    default: return win32(8341);
  }
}

}  // namespace ldap
}  // namespace vxl
