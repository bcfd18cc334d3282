// What is known of a directory server: its naming contexts and the types of
// its attributes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#define LDAP_DEPRECATED 0
#include <ldap.h>

#include "connection.h"
#include "ldap/adsi.h"

namespace vxl {
namespace ldap {

struct ServerInfo {
  std::vector<std::string> naming_contexts;
  std::map<std::string, ADSTYPEENUM> types;  // lower-cased attribute name
};

// What is known of the server, read on the connection when it is not known
// yet or refresh asks for it again.
HRESULT ServerInfoOf(LDAP* ld, const Server& s, bool refresh, std::shared_ptr<const ServerInfo>* out);

}  // namespace ldap
}  // namespace vxl
