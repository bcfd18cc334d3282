// The filters of the directory accessor, text for text.
#include <gtest/gtest.h>

#include "filters.h"

namespace {

TEST(Filters, KeyFilter) {
  EXPECT_EQ(dirlookup::KeyFilter(u"bob"),
            u"(|(proxyAddresses=smtp:bob)(name=bob)(displayName=bob)(mailNickname=bob)(sAMAccountName=bob)"
            u"(legacyExchangeDN=bob)(userPrincipalName=bob))");
  // The length is given because the text ends in a NUL, which would otherwise cut it to four
  // characters. Each of the five becomes a backslash and two hex digits.
  EXPECT_EQ(dirlookup::KeyFilter(std::u16string(u"*()\\\0", 5)),
            u"(|(proxyAddresses=smtp:\\2a\\28\\29\\5c\\00)(name=\\2a\\28\\29\\5c\\00)(displayName=\\2a\\28\\29\\5c\\00)"
            u"(mailNickname=\\2a\\28\\29\\5c\\00)(sAMAccountName=\\2a\\28\\29\\5c\\00)"
            u"(legacyExchangeDN=\\2a\\28\\29\\5c\\00)(userPrincipalName=\\2a\\28\\29\\5c\\00))");
  EXPECT_EQ(dirlookup::KeyFilter(u""),
            u"(|(proxyAddresses=smtp:)(name=)(displayName=)(mailNickname=)(sAMAccountName=)(legacyExchangeDN=)"
            u"(userPrincipalName=))");
}

TEST(Filters, MembershipFilters) {
  // Unlike KeyFilter, this filter leaves legacyExchangeDN out. The group's own escape is escaped
  // once more: the backslash of G\3B becomes \5c, giving G\5c3B, while ";" stays as it is.
  EXPECT_EQ(dirlookup::MembershipFilter(u"a;b", u"cn=G\\3B(1),dc=x"),
            u"(&(|(objectCategory=Person)(objectCategory=Group))(|(proxyAddresses=smtp:a;b)(name=a;b)"
            u"(displayName=a;b)(mailNickname=a;b)(sAMAccountName=a;b)(userPrincipalName=a;b))"
            u"(memberOf=cn=G\\5c3B\\281\\29,dc=x))");
  // "/" has no meaning in a filter and stays; the star becomes \2a.
  EXPECT_EQ(dirlookup::SubgroupFilter(u"cn=a/b*,dc=x"), u"(&(objectCategory=Group)(memberOf=cn=a/b\\2a,dc=x))");
}

}  // namespace
