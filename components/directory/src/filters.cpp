#include "filters.h"

#include "ldap/adsi.h"

namespace dirlookup {

namespace {

std::u16string Terms(const std::u16string& v, bool withLegacy) {
  std::u16string t = u"(proxyAddresses=smtp:" + v + u")(name=" + v + u")(displayName=" + v + u")(mailNickname=" + v +
                     u")(sAMAccountName=" + v + u")";
  if (withLegacy) t += u"(legacyExchangeDN=" + v + u")";
  t += u"(userPrincipalName=" + v + u")";
  return t;
}

}  // namespace

std::u16string KeyFilter(const std::u16string& value) {
  return u"(|" + Terms(vxl::ldap::EscapeFilterValue(value), true) + u")";
}

std::u16string MembershipFilter(const std::u16string& value, const std::u16string& groupDn) {
  return u"(&(|(objectCategory=Person)(objectCategory=Group))(|" + Terms(vxl::ldap::EscapeFilterValue(value), false) +
         u")(memberOf=" + vxl::ldap::EscapeFilterValue(groupDn) + u"))";
}

std::u16string SubgroupFilter(const std::u16string& groupDn) {
  return u"(&(objectCategory=Group)(memberOf=" + vxl::ldap::EscapeFilterValue(groupDn) + u"))";
}

}  // namespace dirlookup
