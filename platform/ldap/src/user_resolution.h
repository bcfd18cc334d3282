// A user name that is no DN, found in the directory.
#pragma once

#include <string>

#include "connection.h"

namespace vxl {
namespace ldap {

// The DN of a user name that is no DN, found with the resolution account
// (whose own name, when it is no DN, is found anonymously).
HRESULT ResolveUser(const Server& server, const std::string& user, std::string* dn);

}  // namespace ldap
}  // namespace vxl
