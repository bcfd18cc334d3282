// Directory entries as a search returns them.
#pragma once

#include <map>
#include <string>
#include <vector>

#define LDAP_DEPRECATED 0
#include <ldap.h>

namespace vxl {
namespace ldap {

// Attribute values by lower-cased name, with the entry's DN.
struct Entry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attrs;
};

void ReadEntry(LDAP* ld, LDAPMessage* e, Entry* out);
// The entry's values of the attribute; "distinguishedName" and "name" that
// the entry does not store are its DN and the value of its first RDN.
std::vector<std::string> Values(const Entry& e, const std::string& name);
// Runs one search and collects its entries. A size or time limit keeps the
// entries that came (as a directory answers); the result code is returned.
int Search(LDAP* ld, const std::string& base, int scope, const std::string& filter, char** attrs,
           std::vector<Entry>* rows);
// True for the results whose entries are kept.
bool Acceptable(int rc);

}  // namespace ldap
}  // namespace vxl
