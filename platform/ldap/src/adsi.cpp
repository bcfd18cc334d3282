// The directory calls over libldap: paths, binds, a small pool of
// connections per bound object, the root DSE and subschema of each server,
// entries and subtree searches.
#include "ldap/adsi.h"
#include "win/env_number.h"

#define LDAP_DEPRECATED 0
#include <arpa/nameser.h>
#include <ldap.h>
#include <ldap_schema.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <resolv.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "win/utf8.h"

namespace vxl {
namespace ldap {

namespace {

// ---- texts ----

std::string Utf8(const std::u16string& s) { return vxl::ToUtf8(s); }

// False for bytes that are no UTF-8.
bool Utf16(const std::string& s, std::u16string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      n = 4;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end, such as a
    // lone E2, fails instead of reading past the text.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    // The bit pattern alone is not enough: C0 80 has a valid shape but decodes to 0, which needs
    // one byte, and ED A0 80 decodes to the surrogate D800. Both are refused, as is anything above
    // 10FFFF.
    if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return false;
    if (c >= 0x10000) {
      // Values above FFFF become a surrogate pair. 1F600 less 10000 is F600; its top ten bits, 3D,
      // give D83D and its low ten, 200, give DE00.
      c -= 0x10000;
      *out += static_cast<char16_t>(0xD800 + (c >> 10));
      *out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *out += static_cast<char16_t>(c);
    }
    i += n;
  }
  return true;
}

// For callers that need some text whatever the bytes are: what is not UTF-8 is widened char by
// char. The assign replaces the part that Utf16 had already written.
std::u16string Utf16Lossy(const std::string& s) {
  std::u16string out;
  if (!Utf16(s, &out)) out.assign(s.begin(), s.end());
  return out;
}

std::u16string FromPointer(LPCWSTR p) { return p ? std::u16string(p) : std::u16string(); }

// Folds ASCII letters only and ignores the locale, so UTF-8 bytes above 7F pass unchanged.
// Attribute names and server keys are stored in this form; a lookup must fold its key the same
// way.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int EnvInt(const char* name, int fallback, int low, int high) {
  return static_cast<int>(vxl::EnvNumber(name, fallback, low, high));
}

// Writes to a connection the server closed must not raise SIGPIPE in the
// process that hosts us: the signal is blocked on this thread for the call,
// and one raised by it is taken before the old mask returns.
class NoSigpipe {
 public:
  // Records whether SIGPIPE was already pending before blocking it. Such a signal was not raised
  // by our call, and the destructor must leave it to the host. Guards may nest: Unbind makes one
  // while Connect still holds its own, and the inner one then leaves a signal raised earlier to
  // the outer one.
  NoSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~NoSigpipe() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// ---- the resolution account ----

std::mutex g_account_lock;
AccountSource g_account;

// Copies the callback under the lock and calls it after the lock is gone, so a slow source blocks
// no one and a source may itself call SetResolutionAccount. No source gives an empty pair, which
// means an anonymous lookup.
std::pair<std::u16string, std::u16string> ResolutionAccount() {
  AccountSource source;
  {
    std::lock_guard<std::mutex> lk(g_account_lock);
    source = g_account;
  }
  if (!source) return {};
  return source();
}

// ---- connections ----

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

void Unbind(LDAP* ld) {
  NoSigpipe guard;
  if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

// One limit for connecting and for each operation, read from the environment at each call. 2500 ms
// is split into 2 s and 500000 microseconds, since tv_usec must stay below a million.
timeval OperationTimeout() {
  const int ms = EnvInt("VXL_LDAP_TIMEOUT_MS", 30000, 1, 3600000);
  return timeval{ms / 1000, (ms % 1000) * 1000};
}

// Decides whether a user name can be bound as it stands. cn=svc,dc=example parses as a DN;
// DOMAIN\svc has no "=" and goes through ResolveUser.
bool IsDn(const std::string& name) {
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
  // Owns the handle until the bind succeeds, so each early return closes it. The release at the
  // end passes it to the caller, who must Unbind it or give it to a Session.
  std::unique_ptr<LDAP, void (*)(LDAP*)> holder(ld, Unbind);
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Referrals are not followed; a search that ends with LDAP_REFERRAL is left to the caller, and
  // ExecuteSearch passes over it.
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
    // The new context is built from the TLS options set so far, so this call has to follow them
    // and come before StartTLS.
    const int server_side = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server_side);
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      // A lost or silent server keeps its own code. Any other TLS failure ends here, before the
      // bind, so the password is not sent over a plain connection.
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

// Looks at a connection without waiting, as the poll timeout is 0. A handle without a descriptor
// and a failed poll both count as closed. Meant only for connections nobody is using: on a leased
// one, readable data is an ordinary answer.
bool SocketClosed(LDAP* ld) {
  int fd = -1;
  if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return true;
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  const int n = ::poll(&p, 1, 0);
  if (n < 0) return true;
  // An idle connection has nothing to read: data is a notice of disconnection.
  return n > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// A timeout counts too: the answer may still arrive later, so the connection must not be used for
// another request.
bool ServerGone(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT; }

// ---- entries ----

// Attribute values by lower-cased name, with the entry's DN.
struct Entry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attrs;
};

// Copies everything out of the message, which the caller frees afterwards. Values are taken by
// length, so zero bytes in an octet string survive. An attribute that came without values leaves
// an empty list, which callers treat like a missing one.
void ReadEntry(LDAP* ld, LDAPMessage* e, Entry* out) {
  char* dn = ldap_get_dn(ld, e);
  if (dn) {
    out->dn = dn;
    ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
    berval** vals = ldap_get_values_len(ld, e, a);
    auto& list = out->attrs[Lower(a)];
    if (vals) {
      for (berval** v = vals; *v; ++v) list.emplace_back((*v)->bv_val, (*v)->bv_len);
      ldap_value_free_len(vals);
    }
    ldap_memfree(a);
  }
  if (ber) ber_free(ber, 0);
}

// The entry's values of the attribute; "distinguishedName" and "name" that
// the entry does not store are its DN and the value of its first RDN.
std::vector<std::string> Values(const Entry& e, const std::string& name) {
  // A stored attribute wins over the derived ones. For cn=Ops,dc=example without a stored "name",
  // the answer is Ops; an RDN of several parts gives its first part.
  const std::string key = Lower(name);
  auto it = e.attrs.find(key);
  if (it != e.attrs.end()) return it->second;
  if (key == "distinguishedname" && !e.dn.empty()) return {e.dn};
  if (key == "name" && !e.dn.empty()) {
    LDAPDN dn = nullptr;
    std::vector<std::string> r;
    if (ldap_str2dn(e.dn.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && dn && dn[0] && dn[0][0])
      r.emplace_back(dn[0][0]->la_value.bv_val, dn[0][0]->la_value.bv_len);
    if (dn) ldap_dnfree(dn);
    return r;
  }
  return {};
}

// Runs one search and collects its entries. A size or time limit keeps the
// entries that came (as a directory answers); the result code is returned.
int Search(LDAP* ld, const std::string& base, int scope, const std::string& filter, char** attrs,
           std::vector<Entry>* rows) {
  // Appends to rows and never clears them, which lets callers gather the entries of several bases
  // in one list. Entries are read even when the code is an error, so the caller has to look at the
  // code as well. An empty filter is passed as null, and libldap then matches every object.
  NoSigpipe guard;
  LDAPMessage* raw = nullptr;
  timeval tv = OperationTimeout();
  const int rc = ldap_search_ext_s(ld, base.c_str(), scope, filter.empty() ? nullptr : filter.c_str(), attrs, 0,
                                   nullptr, nullptr, &tv, LDAP_NO_LIMIT, &raw);
  Message res(raw);
  if (res) {
    for (LDAPMessage* e = ldap_first_entry(ld, res.get()); e; e = ldap_next_entry(ld, e)) {
      rows->emplace_back();
      ReadEntry(ld, e, &rows->back());
    }
  }
  return rc;
}

bool Acceptable(int rc) {
  return rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_TIMELIMIT_EXCEEDED ||
         rc == LDAP_ADMINLIMIT_EXCEEDED;
}

// ---- what is known of a server: naming contexts and attribute types ----

struct ServerInfo {
  std::vector<std::string> naming_contexts;
  std::map<std::string, ADSTYPEENUM> types;  // lower-cased attribute name
};

// Maps a syntax OID to the type a column gets. A length bound is cut first:
// 1.3.6.1.4.1.1466.115.121.1.15{64} becomes "15", a text type whose case rule comes from the
// equality rule: caseExactMatch gives CASE_EXACT, caseIgnoreMatch or none gives CASE_IGNORE. OIDs
// outside the prefix are PROV_SPECIFIC.
ADSTYPEENUM TypeOfSyntax(const std::string& syntax, const std::string& equality) {
  const std::string prefix = "1.3.6.1.4.1.1466.115.121.1.";
  std::string s = syntax;
  const size_t brace = s.find('{');
  if (brace != std::string::npos) s.resize(brace);
  if (s.compare(0, prefix.size(), prefix) != 0) return ADSTYPE_PROV_SPECIFIC;
  const std::string n = s.substr(prefix.size());
  if (n == "12") return ADSTYPE_DN_STRING;
  if (n == "40" || n == "5" || n == "28" || n == "8" || n == "9" || n == "10") return ADSTYPE_OCTET_STRING;
  if (n == "44") return ADSTYPE_PRINTABLE_STRING;
  if (n == "36") return ADSTYPE_NUMERIC_STRING;
  if (n == "27") return ADSTYPE_INTEGER;
  if (n == "7") return ADSTYPE_BOOLEAN;
  if (n == "24" || n == "53") return ADSTYPE_UTC_TIME;
  if (n == "15" || n == "26" || n == "38" || n == "50" || n == "11" || n == "34" || n == "39") {
    if (Lower(equality).find("caseexact") != std::string::npos) return ADSTYPE_CASE_EXACT_STRING;
    return ADSTYPE_CASE_IGNORE_STRING;
  }
  return ADSTYPE_PROV_SPECIFIC;
}

// Works in two passes because a definition may name a parent that comes later in the list. The
// first parses each one and files it under its OID and all its names; the second fills in
// inherited parts and records the type under each of these names. Definitions that do not parse
// are skipped.
void ParseSchema(const std::vector<std::string>& definitions, ServerInfo* info) {
  struct Def {
    std::vector<std::string> names;
    std::string sup, syntax, equality;
  };
  std::map<std::string, Def> byName;  // names and OID, lower-cased
  std::vector<Def> defs;
  for (const std::string& d : definitions) {
    int code = 0;
    const char* err = nullptr;
    LDAPAttributeType* at = ldap_str2attributetype(d.c_str(), &code, &err, LDAP_SCHEMA_ALLOW_ALL);
    if (!at) continue;
    Def def;
    if (at->at_oid) def.names.push_back(Lower(at->at_oid));
    for (char** n = at->at_names; n && *n; ++n) def.names.push_back(Lower(*n));
    if (at->at_sup_oid) def.sup = Lower(at->at_sup_oid);
    if (at->at_syntax_oid) def.syntax = at->at_syntax_oid;
    if (at->at_equality_oid) def.equality = at->at_equality_oid;
    ldap_attributetype_free(at);
    for (auto& n : def.names) byName[n] = def;
    defs.push_back(def);
  }
  for (const Def& def : defs) {
    std::string syntax = def.syntax, equality = def.equality, sup = def.sup;
    // Walks up the parents until both parts are known. What is already set is kept, so the nearest
    // definition wins: an attribute without a syntax whose parent has "15" takes "15". The bound
    // of 16 ends the walk when parents form a circle.
    for (int depth = 0; (syntax.empty() || equality.empty()) && !sup.empty() && depth < 16; ++depth) {
      auto it = byName.find(sup);
      if (it == byName.end()) break;
      if (syntax.empty()) syntax = it->second.syntax;
      if (equality.empty()) equality = it->second.equality;
      sup = it->second.sup;
    }
    const ADSTYPEENUM t = TypeOfSyntax(syntax, equality);
    for (size_t i = 0; i < def.names.size(); ++i) info->types[def.names[i]] = t;
  }
}

// Reads the root DSE, then the subschema entry it points to. Only the first is required: if the
// schema cannot be read, types stays empty, the result is still S_OK and TypeOf falls back to
// CASE_IGNORE for each attribute.
HRESULT ReadServerInfo(LDAP* ld, ServerInfo* info) {
  std::vector<Entry> rows;
  char contexts[] = "namingContexts";
  char subschema[] = "subschemaSubentry";
  char* attrs[] = {contexts, subschema, nullptr};
  int rc = Search(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, &rows);
  if (rc != LDAP_SUCCESS || rows.empty()) return HresultFromLdap(rc == LDAP_SUCCESS ? LDAP_NO_SUCH_OBJECT : rc);
  info->naming_contexts = Values(rows[0], "namingContexts");
  const std::vector<std::string> sub = Values(rows[0], "subschemaSubentry");
  if (!sub.empty()) {
    std::vector<Entry> schema;
    char types[] = "attributeTypes";
    char* schemaAttrs[] = {types, nullptr};
    rc = Search(ld, sub[0], LDAP_SCOPE_BASE, "(objectClass=subschema)", schemaAttrs, &schema);
    if (rc == LDAP_SUCCESS && !schema.empty()) ParseSchema(Values(schema[0], "attributeTypes"), info);
  }
  return S_OK;
}

// What is known of each server, read when its root is bound (or first needed).
std::mutex g_servers_lock;
std::map<std::string, std::shared_ptr<const ServerInfo>> g_servers;

std::string ServerKey(const Server& s) { return Lower(s.host) + ":" + std::to_string(s.port); }

// Gives the cached facts of a server, or reads them anew if refresh is set or none are cached. The
// reads run without the lock, so two threads may both fetch, and the later one to store wins. The
// snapshots are shared and const: objects holding an older one keep it unchanged after a
// replacement.
HRESULT ServerInfoOf(LDAP* ld, const Server& s, bool refresh, std::shared_ptr<const ServerInfo>* out) {
  const std::string key = ServerKey(s);
  if (!refresh) {
    std::lock_guard<std::mutex> lk(g_servers_lock);
    auto it = g_servers.find(key);
    if (it != g_servers.end()) {
      *out = it->second;
      return S_OK;
    }
  }
  auto info = std::make_shared<ServerInfo>();
  const HRESULT hr = ReadServerInfo(ld, info.get());
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lk(g_servers_lock);
  g_servers[key] = info;
  *out = info;
  return S_OK;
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
  // Escaping keeps the name a plain value; a "*" in it would otherwise match other accounts.
  const std::string filter = "(" + Utf8(attr) + "=" + Utf8(EscapeFilterValue(key)) + ")";
  char none[] = "1.1";
  char* attrs[] = {none, nullptr};
  std::vector<Entry> rows;
  for (const std::string& base : info->naming_contexts) {
    const int rc = Search(ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, &rows);
    if (ServerGone(rc)) return HresultFromLdap(rc);
  }
  // Matches are counted over all contexts. None and several both end as a logon failure, since the
  // bind needs exactly one DN.
  if (rows.size() != 1) return kDirLogonFailure;
  *dn = rows[0].dn;
  return S_OK;
}

// The DN of a user name that is no DN, found with the resolution account
// (whose own name, when it is no DN, is found anonymously).
HRESULT ResolveUser(const Server& server, const std::string& user, std::string* dn) {
  const auto account = ResolutionAccount();
  std::string accountDn = Utf8(account.first);
  std::string accountPassword = Utf8(account.second);
  // Connect takes any password as a reason for TLS and sends it in the bind, so an anonymous
  // lookup must not carry one.
  if (accountDn.empty()) accountPassword.clear();
  // An account given by name needs a lookup itself; it is done anonymously, so the chain ends
  // after this one step.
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

// ---- the pool of an object's connections ----

class Session {
 public:
  // The limit covers idle, leased and still connecting ones together, as open_ counts all three.
  // Callers beyond it wait in Acquire.
  static constexpr size_t kMaxConnections = 8;

  Session(Server server, std::string userDn, std::string password)
      : server_(std::move(server)), user_(std::move(userDn)), password_(std::move(password)) {}
  ~Session() {
    std::fill(password_.begin(), password_.end(), '\0');
    for (LDAP* ld : idle_) Unbind(ld);
  }

  const Server& server() const { return server_; }
  void Adopt(LDAP* ld) {
    std::lock_guard<std::mutex> lk(lock_);
    ++open_;
    idle_.push_back(ld);
  }

  // An idle connection or a new one (at most kMaxConnections at once).
  HRESULT Acquire(LDAP** out) {
    std::unique_lock<std::mutex> lk(lock_);
    cv_.wait(lk, [&] { return !idle_.empty() || open_ < kMaxConnections; });
    if (!idle_.empty()) {
      *out = idle_.back();
      idle_.pop_back();
      return S_OK;
    }
    // The slot is taken before the lock is dropped, so others see it and the limit holds while
    // Connect, which can take as long as the timeout, runs without blocking Release or Alive.
    ++open_;
    lk.unlock();
    LDAP* ld = nullptr;
    const HRESULT hr = Connect(server_, user_, password_, &ld);
    if (FAILED(hr)) {
      // A failed connect gives its slot back and wakes one waiter, which can then try a connection
      // of its own.
      lk.lock();
      --open_;
      cv_.notify_one();
      if (hr == kDirServerDown) broken_ = true;
      return hr;
    }
    *out = ld;
    return S_OK;
  }
  // Back to the pool; a connection that lost its server is closed.
  void Release(LDAP* ld, int rc) {
    std::lock_guard<std::mutex> lk(lock_);
    // Either branch makes room, a free slot or an idle connection, so one waiter is woken in both
    // cases.
    if (ServerGone(rc)) {
      broken_ = true;
      Unbind(ld);
      --open_;
    } else {
      idle_.push_back(ld);
    }
    cv_.notify_one();
  }
  // False once a connection failed or the server closed an idle one.
  bool Alive() {
    std::lock_guard<std::mutex> lk(lock_);
    // Checks only idle connections, since leased ones may have answers waiting. Nothing resets
    // broken_, so one loss marks the session dead for good, even if later connects work.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (SocketClosed(*it)) {
        Unbind(*it);
        it = idle_.erase(it);
        --open_;
        broken_ = true;
      } else {
        ++it;
      }
    }
    return !broken_;
  }

 private:
  Server server_;
  std::string user_;
  std::string password_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<LDAP*> idle_;
  size_t open_ = 0;
  bool broken_ = false;
};

// One connection of the pool for the length of a scope.
class Lease {
 public:
  // A failed Acquire leaves ld_ null, so the destructor gives nothing back; check hr() before
  // using get(). The code given to Result decides whether the connection returns to the pool or is
  // closed; without it the default is success.
  explicit Lease(Session& s) : s_(s) { hr_ = s.Acquire(&ld_); }
  ~Lease() {
    if (ld_) s_.Release(ld_, rc_);
  }
  HRESULT hr() const { return hr_; }
  LDAP* get() const { return ld_; }
  void Result(int rc) { rc_ = rc; }

 private:
  Session& s_;
  LDAP* ld_ = nullptr;
  HRESULT hr_ = S_OK;
  int rc_ = LDAP_SUCCESS;
};

// ---- search handles and columns ----

struct SearchHandle {
  // All rows are in memory, so reading them needs no connection. next is 0 before the first
  // GetNextRow; the current row is next - 1.
  std::vector<Entry> rows;
  size_t next = 0;  // the row after the current one
  bool started = false;
};

struct ColumnStorage {
  // Owns all that a column's pointers refer to; hReserved keeps it until FreeColumn.
  std::u16string name;
  std::vector<std::u16string> texts;
  std::vector<std::string> bytes;
  std::vector<ADSVALUE> values;
};

BSTR AllocBstr(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// ---- the bound object ----

class DirectoryObject final : public IADs, public IADsContainer, public IDirectorySearch {
 public:
  DirectoryObject(std::shared_ptr<Session> session, std::shared_ptr<const ServerInfo> info, std::vector<std::string> bases,
                  Entry entry)
      : session_(std::move(session)), info_(std::move(info)), bases_(std::move(bases)), entry_(std::move(entry)) {
    vxl::com::ModuleLock();
  }
  ~DirectoryObject() { vxl::com::ModuleUnlock(); }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == GUID_NULL) return session_->Alive() ? E_NOINTERFACE : kDirServerDown;
    // IUnknown and IADs share one pointer. The class has three IUnknown bases, and COM identity
    // requires the same one on each request.
    if (riid == IID_IUnknown || riid == vxl::com::IidOf<IADs>())
      *ppv = static_cast<IADs*>(this);
    else if (riid == vxl::com::IidOf<IADsContainer>())
      *ppv = static_cast<IADsContainer*>(this);
    else if (riid == vxl::com::IidOf<IDirectorySearch>())
      *ppv = static_cast<IDirectorySearch*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // IADs
  STDMETHODIMP get_GUID(BSTR* retval) override {
    if (!retval) return E_POINTER;
    *retval = nullptr;
    const auto v = Values(entry_, "objectGUID");
    if (v.empty()) return E_ADS_PROPERTY_NOT_FOUND;
    *retval = AllocBstr(Utf16Lossy(GuidBytesToText(v[0])));
    return *retval ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP Get(BSTR name, VARIANT* value) override {
    if (!value) return E_POINTER;
    const std::string attr = Utf8(vxl::com::BstrToString(name));
    const auto v = Values(entry_, attr);
    if (v.empty()) return E_ADS_PROPERTY_NOT_FOUND;
    if (TypeOf(attr) == ADSTYPE_OCTET_STRING) return E_ADS_CANT_CONVERT_DATATYPE;
    std::vector<std::u16string> texts(v.size());
    for (size_t i = 0; i < v.size(); ++i)
      if (!Utf16(v[i], &texts[i])) return E_ADS_CANT_CONVERT_DATATYPE;
    // Clearing frees what the variant held, so the caller must pass an initialized one. Values are
    // converted before this point, so text that is not UTF-8 leaves the variant as it was. vt is
    // set only once its data exists.
    VariantClear(value);
    if (texts.size() == 1) {
      value->bstrVal = AllocBstr(texts[0]);
      if (!value->bstrVal) return E_OUTOFMEMORY;
      value->vt = VT_BSTR;
      return S_OK;
    }
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(texts.size()));
    if (!sa) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
      VARIANT e;
      VariantInit(&e);
      e.vt = VT_BSTR;
      e.bstrVal = AllocBstr(texts[i]);
      const HRESULT hr = e.bstrVal ? SafeArrayPutElement(sa, &i, &e) : E_OUTOFMEMORY;
      // SafeArrayPutElement stores its own copy, so the local string is freed on success and
      // failure alike.
      VariantClear(&e);
      if (FAILED(hr)) {
        SafeArrayDestroy(sa);
        return hr;
      }
    }
    value->vt = VT_ARRAY | VT_VARIANT;
    value->parray = sa;
    return S_OK;
  }

  // IADsContainer
  STDMETHODIMP get_NamingContexts(BSTR* retval) override {
    if (!retval) return E_POINTER;
    std::string joined;
    for (const auto& c : info_->naming_contexts) joined += (joined.empty() ? "" : ";") + c;
    *retval = AllocBstr(Utf16Lossy(joined));
    return *retval ? S_OK : E_OUTOFMEMORY;
  }

  // IDirectorySearch
  STDMETHODIMP ExecuteSearch(LPWSTR filter, LPWSTR* attributeNames, DWORD numberAttributes,
                             PADS_SEARCH_HANDLE handle) override {
    if (!handle) return E_POINTER;
    *handle = nullptr;
    if (numberAttributes > 0 && !attributeNames) return E_INVALIDARG;
    if (numberAttributes > 64) return E_INVALIDARG;
    try {
      const std::string f = Utf8(FromPointer(filter));
      std::vector<std::string> names;
      for (DWORD i = 0; i < numberAttributes; ++i) names.push_back(Utf8(FromPointer(attributeNames[i])));
      std::vector<char*> attrs;
      // The pointers refer into names, which is complete by now and must outlive the search;
      // growing it would invalidate them.
      for (auto& n : names) attrs.push_back(&n[0]);
      attrs.push_back(nullptr);
      auto h = std::make_unique<SearchHandle>();
      Lease lease(*session_);
      if (FAILED(lease.hr())) return lease.hr();
      for (const std::string& base : bases_) {
        const int rc = Search(lease.get(), base, LDAP_SCOPE_SUBTREE, f, numberAttributes ? attrs.data() : nullptr,
                              &h->rows);
        // A base that does not exist on this server or refers elsewhere is passed over, so the
        // others still count. Other failures discard all rows, and the code goes to the lease,
        // which closes the connection if the server is gone.
        if (!Acceptable(rc) && rc != LDAP_NO_SUCH_OBJECT && rc != LDAP_REFERRAL) {
          lease.Result(rc);
          return HresultFromLdap(rc);
        }
      }
      *handle = h.release();
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  STDMETHODIMP GetNextRow(ADS_SEARCH_HANDLE handle) override {
    auto* h = static_cast<SearchHandle*>(handle);
    if (!h) return E_ADS_INVALID_SEARCH_HANDLE;
    if (h->next >= h->rows.size()) {
      // Moves past the end so that GetColumn fails afterwards. With two rows next goes 1, 2, then
      // 3, and 3 > 2 means no current row; further calls stay there.
      h->next = h->rows.size() + 1;
      return S_ADS_NOMORE_ROWS;
    }
    ++h->next;
    return S_OK;
  }
  STDMETHODIMP GetColumn(ADS_SEARCH_HANDLE handle, LPWSTR columnName, ADS_SEARCH_COLUMN* column) override {
    auto* h = static_cast<SearchHandle*>(handle);
    if (!h) return E_ADS_INVALID_SEARCH_HANDLE;
    if (!column) return E_POINTER;
    // Zeroed first, so FreeColumn may follow a GetColumn that found nothing: it then deletes null.
    std::memset(column, 0, sizeof *column);
    if (h->next == 0 || h->next > h->rows.size()) return E_ADS_COLUMN_NOT_SET;
    try {
      const std::u16string name = FromPointer(columnName);
      const std::string attr = Utf8(name);
      const auto v = Values(h->rows[h->next - 1], attr);
      if (v.empty()) return E_ADS_COLUMN_NOT_SET;
      auto storage = std::make_unique<ColumnStorage>();
      storage->name = name;
      const ADSTYPEENUM type = TypeOf(attr);
      storage->values.resize(v.size());
      if (type == ADSTYPE_OCTET_STRING) {
        storage->bytes = v;
        for (size_t i = 0; i < v.size(); ++i) {
          storage->values[i].dwType = type;
          storage->values[i].OctetString.dwLength = static_cast<DWORD>(storage->bytes[i].size());
          storage->values[i].OctetString.lpValue = reinterpret_cast<BYTE*>(&storage->bytes[i][0]);
        }
      } else {
        // Sized before any address is taken. Growing the vector later would move short strings and
        // leave the value pointers dangling.
        storage->texts.resize(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
          storage->texts[i] = Utf16Lossy(v[i]);
          storage->values[i].dwType = type;
          storage->values[i].CaseIgnoreString = &storage->texts[i][0];
        }
      }
      column->pszAttrName = &storage->name[0];
      column->dwADsType = type;
      column->pADsValues = storage->values.data();
      column->dwNumValues = static_cast<DWORD>(storage->values.size());
      // From here the caller owns the storage and must call FreeColumn. The release moves no data,
      // so the pointers stay valid.
      column->hReserved = storage.release();
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  STDMETHODIMP FreeColumn(ADS_SEARCH_COLUMN* column) override {
    if (!column) return E_POINTER;
    delete static_cast<ColumnStorage*>(column->hReserved);
    std::memset(column, 0, sizeof *column);
    return S_OK;
  }
  STDMETHODIMP CloseSearchHandle(ADS_SEARCH_HANDLE handle) override {
    if (!handle) return E_ADS_INVALID_SEARCH_HANDLE;
    delete static_cast<SearchHandle*>(handle);
    return S_OK;
  }

 private:
  ADSTYPEENUM TypeOf(const std::string& attr) const {
    // An attribute the schema does not name counts as case-insensitive text, which also covers a
    // server whose schema was not read.
    auto it = info_->types.find(Lower(attr));
    return it == info_->types.end() ? ADSTYPE_CASE_IGNORE_STRING : it->second;
  }

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<Session> session_;
  std::shared_ptr<const ServerInfo> info_;
  std::vector<std::string> bases_;
  Entry entry_;
};

// Runs a bind from start to end: parse the path, settle the port, resolve the user name, connect,
// get the server's facts, then find the entry. Until Adopt the connection belongs to this
// function, so each failure after Connect has to Unbind it; after Adopt the session closes it.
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
  // The session keeps its own copy of the password for later connections, so it must be made
  // before the local one is overwritten.
  auto session = std::make_shared<Session>(server, user, password);
  std::fill(password.begin(), password.end(), '\0');
  std::shared_ptr<const ServerInfo> info;
  // Only binding a root reads the server again; binds of an entry take the cached facts if there
  // are any.
  hr = ServerInfoOf(ld, server, path.dn.empty() && !path.by_guid, &info);
  if (FAILED(hr)) {
    Unbind(ld);
    return hr;
  }
  std::vector<std::string> bases;
  Entry entry;
  char all[] = "*";
  char memberOf[] = "memberOf";
  // "*" covers user attributes only; memberOf is named because a server may keep it as an
  // operational attribute.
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
    // Stored under the lower-cased name because Values looks it up that way; Get("namingContexts")
    // then works on a root.
    entry.attrs["namingcontexts"] = info->naming_contexts;
  }
  session->Adopt(ld);
  auto* obj = new (std::nothrow) DirectoryObject(session, info, std::move(bases), std::move(entry));
  if (!obj) return E_OUTOFMEMORY;
  // The object starts with one reference. QueryInterface adds the caller's and Release drops ours,
  // so an unsupported interface leaves none and the object is deleted.
  hr = obj->QueryInterface(riid, object);
  obj->Release();
  return hr;
}

}  // namespace

void SetResolutionAccount(AccountSource source) {
  std::lock_guard<std::mutex> lk(g_account_lock);
  g_account = std::move(source);
}

bool ParseAdsPath(const std::u16string& text, AdsPath* out) {
  if (!out) return false;
  *out = AdsPath();
  if (text.find(u'\0') != std::u16string::npos) return false;
  std::string s = Utf8(text);
  const std::string lower = Lower(s.substr(0, 7));
  size_t pos;
  if (lower.compare(0, 5, "gc://") == 0) {
    out->gc = true;
    pos = 5;
  } else if (lower.compare(0, 7, "ldap://") == 0) {
    pos = 7;
  } else {
    return false;
  }
  const size_t slash = s.find('/', pos);
  std::string authority = s.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
  const size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
    out->port = n;
    authority.resize(colon);
  }
  if (authority.empty()) return false;
  for (char c : authority)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  out->host = authority;
  if (slash == std::string::npos || slash + 1 == s.size()) return true;
  const std::string rest = s.substr(slash + 1);
  const std::string guidPrefix = "<guid=";
  if (Lower(rest.substr(0, guidPrefix.size())) == guidPrefix) {
    if (rest.back() != '>') return false;
    std::string bytes;
    if (!GuidTextToBytes(rest.substr(guidPrefix.size(), rest.size() - guidPrefix.size() - 1), &bytes)) return false;
    out->by_guid = true;
    out->guid = bytes;
    return true;
  }
  out->dn = rest;
  return true;
}

bool GuidTextToBytes(const std::string& textIn, std::string* bytes) {
  std::string text = textIn;
  if (!text.empty() && text.front() == '{') {
    if (text.size() < 2 || text.back() != '}') return false;
    text = text.substr(1, text.size() - 2);
  }
  std::string hex;
  bool dashed = false;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      const bool dashAt = i == 8 || i == 13 || i == 18 || i == 23;
      if (dashAt != (text[i] == '-')) return false;
      if (!dashAt) hex += text[i];
    }
    dashed = true;
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return false;
  }
  std::string out(16, '\0');
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  // Dashed text shows the first three groups as numbers that are stored low byte first:
  // 01020304-0506-0708 becomes 04 03 02 01 06 05 08 07, and the last eight bytes stay. The
  // 32-digit form is already in byte order and is not swapped, which is why text from
  // GuidBytesToText reads back unchanged.
  if (dashed) {
    std::reverse(out.begin(), out.begin() + 4);
    std::reverse(out.begin() + 4, out.begin() + 6);
    std::reverse(out.begin() + 6, out.begin() + 8);
  }
  *bytes = out;
  return true;
}

std::string GuidBytesToText(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::u16string EscapeFilterValue(const std::u16string& value) {
  std::u16string out;
  out.reserve(value.size());
  // Each character is seen once, so a backslash added here is not escaped again: a*(b becomes
  // a\2a\28b. An unescaped NUL would cut the filter short, as Search passes it on as a C string.
  for (char16_t c : value) {
    switch (c) {
      case u'*': out += u"\\2a"; break;
      case u'(': out += u"\\28"; break;
      case u')': out += u"\\29"; break;
      case u'\\': out += u"\\5c"; break;
      case u'\0': out += u"\\00"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeFilterBytes(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // 0A FF becomes \0a\ff. No byte is copied as it is, so none can act as filter syntax.
  for (unsigned char b : bytes) {
    out += '\\';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

HRESULT HresultFromLdap(int code) {
  // Puts the code into the low 16 bits of 0x80070000: 8227 is 2023 in hex and gives 0x80072023.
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

// ---- the locator ----

namespace {

// The first target of "_gc._tcp.<domain>", lowest priority first.
std::string LookUpGcRecord() {
  // A private resolver state keeps the shorter retry settings away from the rest of the process.
  // After res_ninit all paths lead to the single res_nclose.
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return std::string();
  st.retrans = 2;
  st.retry = 1;
  std::string domain = st.defdname;
  // Without a domain in the resolver state the host name supplies it: gc1.example.test gives
  // example.test. A name with no dot leaves it empty and no query is sent.
  if (domain.empty()) {
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) == 0) {
      const char* dot = std::strchr(host, '.');
      if (dot && dot[1]) domain = dot + 1;
    }
  }
  std::string best;
  if (!domain.empty()) {
    const std::string name = "_gc._tcp." + domain;
    unsigned char answer[4096];
    const int n = res_nquery(&st, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    ns_msg msg;
    if (n > 0 && ns_initparse(answer, n, &msg) == 0) {
      // One above the largest 16-bit priority, so the first usable record is taken; the strict
      // comparison keeps the earlier of two equal ones.
      int bestPriority = 0x10000;
      for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        ns_rr rr;
        // Six bytes of priority, weight and port precede the target, which has at least one, hence
        // 7. Weight and port are not used. A record that fails a check is skipped and the rest
        // still count.
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
        const unsigned char* rd = ns_rr_rdata(rr);
        const int priority = (rd[0] << 8) | rd[1];
        char target[NS_MAXDNAME];
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) continue;
        if (priority < bestPriority && target[0]) {
          bestPriority = priority;
          best = target;
        }
      }
    }
  }
  res_nclose(&st);
  return best;
}

}  // namespace

DWORD DsGetDcNameW(LPCWSTR computerName, LPCWSTR domainName, const GUID* domainGuid, LPCWSTR siteName, ULONG flags,
                   PDOMAIN_CONTROLLER_INFOW* info) {
  if (!info) return 87;
  *info = nullptr;
  if (computerName || domainName || domainGuid || siteName || !(flags & DS_GC_SERVER_REQUIRED)) return 87;
  std::string server;
  if (const char* named = std::getenv("VXL_GC_SERVER")) server = named;
  if (server.empty()) server = LookUpGcRecord();
  if (server.empty()) return ERROR_NO_SUCH_DOMAIN;
  std::u16string name = u"\\\\";
  name.append(server.begin(), server.end());
  const size_t chars = name.size() + 1;
  // One block holds the struct and both texts, so one NetApiBufferFree releases all. For gc1 the
  // name is \\gc1, 5 characters plus the end, so 2 * 6 * 2 = 24 bytes follow the struct. calloc
  // leaves the other pointers null and the GUID zero.
  void* block = std::calloc(1, sizeof(DOMAIN_CONTROLLER_INFOW) + 2 * chars * sizeof(char16_t));
  if (!block) return 8;  // ERROR_NOT_ENOUGH_MEMORY
  auto* dc = static_cast<DOMAIN_CONTROLLER_INFOW*>(block);
  auto* text = reinterpret_cast<char16_t*>(dc + 1);
  std::memcpy(text, name.c_str(), chars * sizeof(char16_t));
  std::memcpy(text + chars, name.c_str(), chars * sizeof(char16_t));
  dc->DomainControllerName = text;
  dc->DomainControllerAddress = text + chars;
  dc->Flags = DS_GC_SERVER_REQUIRED;
  *info = dc;
  return 0;
}

DWORD NetApiBufferFree(void* buffer) {
  std::free(buffer);
  return 0;
}

HRESULT ADsOpenObject(LPCWSTR path, LPCWSTR user, LPCWSTR password, DWORD, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // No exception may leave through this call: the account source set by the host runs inside it
  // and may throw anything.
  try {
    return vxl::ldap::Open(vxl::ldap::FromPointer(path), vxl::ldap::FromPointer(user),
                           vxl::ldap::FromPointer(password), riid, object);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}
