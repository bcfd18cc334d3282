// The filters of the directory accessor. Every caller value is escaped as an
// assertion value (RFC 4515, lower-case hex) before it enters a filter.
#pragma once

#include <string>

namespace dirlookup {

// The OR of proxyAddresses=smtp:V, name, displayName, mailNickname,
// sAMAccountName, legacyExchangeDN and userPrincipalName, each equal to V.
std::u16string KeyFilter(const std::u16string& value);
// The AND of (objectCategory Person or Group), the key filter without its
// legacyExchangeDN term, and memberOf=G.
std::u16string MembershipFilter(const std::u16string& value, const std::u16string& groupDn);
// The groups that are direct members of G.
std::u16string SubgroupFilter(const std::u16string& groupDn);

}  // namespace dirlookup
