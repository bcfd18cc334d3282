/*
 * Opens, probes and closes OpenLDAP connections for the rest of the library. Connect sets every
 * option before the first network traffic, switches to TLS when there is a password, then binds,
 * and hands the handle over only after the bind succeeds. SocketClosed and ServerGone recognise a
 * lost server from the socket and from a result code.
 */
#include "connection.h"

#include <poll.h>

#include <cstdlib>

#include "env_int.h"
#include "ldap/adsi.h"
#include "no_sigpipe.h"

namespace vxl {
namespace ldap {

void Unbind(LDAP* ld) {
  NoSigpipe guard;
  if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

timeval OperationTimeout() {
  const int ms = EnvInt("VXL_LDAP_TIMEOUT_MS", 30000, 1, 3600000);
  // 1500 ms becomes 1 s and 500000 µs, so tv_usec stays below one million.
  return timeval{ms / 1000, (ms % 1000) * 1000};
}

bool IsDn(const std::string& name) {
  // The parser accepts an empty string as an empty DN; this test turns it down first.
  if (name.find('=') == std::string::npos) return false;
  LDAPDN dn = nullptr;
  const int rc = ldap_str2dn(name.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3);
  if (dn) ldap_dnfree(dn);
  return rc == LDAP_SUCCESS;
}

// A connection bound as userDn (empty: anonymously). A password goes only
// over TLS.
HRESULT Connect(const Server& server, const std::string& userDn, const std::string& password, LDAP** out) {
  NoSigpipe guard;
  *out = nullptr;
  const std::string url = "ldap://" + server.host + ":" + std::to_string(server.port);
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, url.c_str());
  if (rc != LDAP_SUCCESS || !ld) return HresultFromLdap(rc == LDAP_SUCCESS ? LDAP_PARAM_ERROR : rc);
  // From here every early return unbinds the handle; only release() at the end passes it to the
  // caller.
  std::unique_ptr<LDAP, void (*)(LDAP*)> holder(ld, Unbind);
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
  const timeval tv = OperationTimeout();
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
  const bool secret = !password.empty();
  if (!userDn.empty() && !secret) return kDirLogonFailure;  // an unauthenticated bind is no login
  if (secret) {
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (const char* ca = std::getenv("LDAPTLS_CACERT")) {
      if (*ca) ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca);
    }
    const int server_side = 0;
    // The new TLS context takes up the options set above, so this call has to follow them.
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server_side);
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      // A lost server keeps its own code; any other StartTLS failure ends here, before the
      // password is sent.
      if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT) return HresultFromLdap(rc);
      return kDirStrongAuthRequired;
    }
  }
  berval cred{};
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  rc = ldap_sasl_bind_s(ld, userDn.empty() ? nullptr : userDn.c_str(), LDAP_SASL_SIMPLE, &cred,
                        nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return HresultFromLdap(rc);
  *out = holder.release();
  return S_OK;
}

bool SocketClosed(LDAP* ld) {
  int fd = -1;
  if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return true;
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  // The zero timeout makes poll return at once.
  const int n = ::poll(&p, 1, 0);
  if (n < 0) return true;
  // An idle connection has nothing to read: data is a notice of disconnection.
  return n > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

bool ServerGone(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT; }

}  // namespace ldap
}  // namespace vxl
