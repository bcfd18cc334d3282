// A connection to a directory server, bound as one user.
#pragma once

#include <sys/time.h>

#include <memory>
#include <string>

#define LDAP_DEPRECATED 0
#include <ldap.h>

#include "win/types.h"

namespace vxl {
namespace ldap {

struct Server {
  std::string host;
  int port = 0;
};

struct LdapMessageFree {
  void operator()(LDAPMessage* m) const {
    if (m) ldap_msgfree(m);
  }
};
using Message = std::unique_ptr<LDAPMessage, LdapMessageFree>;

void Unbind(LDAP* ld);
// The bound of connects and of each operation.
timeval OperationTimeout();
bool IsDn(const std::string& name);
// A connection bound as userDn (empty: anonymously). A password goes only
// over TLS.
HRESULT Connect(const Server& server, const std::string& userDn, const std::string& password, LDAP** out);
// True when the server closed the (idle) connection.
bool SocketClosed(LDAP* ld);
// True for the results of a connection that lost its server.
bool ServerGone(int rc);

}  // namespace ldap
}  // namespace vxl
