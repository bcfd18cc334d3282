#include "entry.h"

#include "connection.h"
#include "no_sigpipe.h"
#include "texts.h"

namespace vxl {
namespace ldap {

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

}  // namespace ldap
}  // namespace vxl
