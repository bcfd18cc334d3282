// The membership checkers, the item splitter, the two caches and the groups
// resolver, without a store.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "groups_resolver.h"
#include "membership_checkers.h"
#include "profiles_cache.h"

using namespace GroupsManagement;

namespace {

item_list Items(std::initializer_list<std::u16string> items) {
  return std::make_shared<const std::deque<std::u16string>>(items);
}

std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(SplitItemList, Table) {
  struct Case {
    std::u16string text;
    std::deque<std::u16string> items;
  } cases[] = {
      {u"a;;b;", {u"a", u"b"}},
      {u"", {}},
      {u";;", {}},
      {u" a; b ", {u" a", u" b "}},
      {u"a", {u"a"}},
      {u";a;a", {u"a", u"a"}},
  };
  for (auto& c : cases) EXPECT_EQ(SplitItemList(c.text), c.items) << N(c.text);
}

TEST(ListChecker, Table) {
  CListGroupChecker list;
  struct Case {
    std::u16string item, endpoint;
    bool expected;
  } cases[] = {
      {u"*", u"", true},
      {u"*", u"user@example.org", true},
      {u"", u"", true},
      {u"", u"x", false},
      {u"A?C", u"abc", true},
      {u"A?C", u"ABC", true},
      {u"A?C", u"ac", false},
      {u"A?C", u"abbc", false},
      {u"*X", u"aaax", true},
      {u"*X", u"xa", false},
      {u"a**b", u"axb", true},
      {u"\u00E9", u"\u00E9", true},
      {u"\u00E9", u"\u00C9", false},
      {u"*@example.org", u"Boss@EXAMPLE.org", true},
  };
  for (auto& c : cases) EXPECT_EQ(list.IsInGroup(Items({c.item}), c.endpoint), c.expected) << N(c.item) << " " << N(c.endpoint);
  EXPECT_FALSE(list.IsInGroup(Items({}), u"x"));
  EXPECT_FALSE(list.IsInGroup(nullptr, u"x"));
  EXPECT_TRUE(list.IsInGroup(Items({u"nomatch", u"x*"}), u"xyz"));
}

TEST(IPChecker, Table) {
  CIPRangeGroupChecker ip;
  struct Case {
    std::u16string item, endpoint;
    bool expected;
  } cases[] = {
      {u"10.0.0.1-10.0.0.10", u"10.0.0.1", true},
      {u"10.0.0.1-10.0.0.10", u"10.0.0.10", true},
      {u"10.0.0.1-10.0.0.10", u"10.0.0.11", false},
      {u"10.0.0.250-10.0.1.5", u"10.0.1.1", true},
      {u"10.0.0.250-10.0.1.5", u"11.0.0.5", false},
      {u"10.0.0.10-10.0.0.1", u"10.0.0.5", false},
      {u"10.0.0.1--10.0.0.5", u"10.0.0.3", true},
      {u"10.0.0.1-10.0.0.5-10.0.0.9", u"10.0.0.5", true},
      {u"10.0.0.1-10.0.0.5-10.0.0.9", u"10.0.0.7", false},
      {u"-", u"10.0.0.1", false},
      {u"10.0.0.1-", u"10.0.0.1", false},
      {u"-10.0.0.1", u"10.0.0.1", false},
      // 255.255.255.255 is an address: the whole range admits every IPv4 end point.
      {u"0.0.0.0-255.255.255.255", u"8.8.8.8", true},
      {u"0.0.0.0-255.255.255.255", u"255.255.255.255", true},
      {u"0.0.0.0-255.255.255.255", u"0.0.0.0", true},
      {u"255.255.255.255", u"255.255.255.255", true},
      // The forms of one to four parts, octal and hexadecimal.
      {u"010.0.0.5", u"8.0.0.5", true},
      {u"0x0A.0.0.1", u"10.0.0.1", true},
      {u"10.1", u"10.0.0.1", true},
      {u"167772161", u"10.0.0.1", true},
      // Nothing is trimmed; no port, no IPv6, no names.
      {u" 10.0.0.1", u"10.0.0.1", false},
      {u"10.0.0.1 ", u"10.0.0.1", false},
      {u"10.0.0.1", u" 10.0.0.1", false},
      {u"1.2.3.4", u"1.2.3.4:21", false},
      {u"0.0.0.0-255.255.255.255", u"1.2.3.4:21", false},
      {u"0.0.0.0-255.255.255.255", u"::1", false},
      {u"0.0.0.0-255.255.255.255", u"fe80::1", false},
      {u"0.0.0.0-255.255.255.255", u"host.example.org", false},
      {u"0.0.0.0-255.255.255.255", u"", false},
      {u"1.2.3.4", u"1.2.3.4\u00E9", false},
      {u"1.2.3.256", u"1.2.3.0", false},
      {std::u16string(u"1.2.3.4\0x", 9), u"1.2.3.4", false},
  };
  for (auto& c : cases) EXPECT_EQ(ip.IsInGroup(Items({c.item}), c.endpoint), c.expected) << N(c.item) << " " << N(c.endpoint);
  EXPECT_FALSE(ip.IsInGroup(Items({}), u"10.0.0.1"));
  EXPECT_TRUE(ip.IsInGroup(Items({u"bad", u"10.0.0.1"}), u"10.0.0.1"));
}

class Owner : public IProfilesOwner {
 public:
  std::int32_t GetProfilePriority(const std::string& p) override {
    auto it = priorities.find(p);
    return it == priorities.end() ? -1 : it->second;
  }
  std::uint32_t GetProfilesCacheDeep() override {
    if (deep < 0) throw std::runtime_error("Single setting value is not presented. Path: x; RC = 0");
    return static_cast<std::uint32_t>(deep);
  }
  std::map<std::string, std::int32_t> priorities;
  int deep = 5;
};

TEST(ProfilesCache, AgeingByHitsAndDeep) {
  Owner owner;
  CProfilesCache cache;
  ProfileChoice c{1, "P"};
  cache.cache(u"k", c);  // not initialized: nothing
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.find(u"k", c));
  cache.init(&owner);

  // Deep 0: hits are not counted; the next pass removes the entry.
  owner.deep = 0;
  cache.cache(u"a", ProfileChoice{3, "A"});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cache.find(u"a", c));
  cache.CleanupCache();
  EXPECT_FALSE(cache.find(u"a", c));

  // Deep 2, five hits: survives two passes, goes at the third.
  owner.deep = 2;
  cache.cache(u"b", ProfileChoice{4, "B"});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cache.find(u"b", c));
  cache.CleanupCache();
  cache.CleanupCache();
  EXPECT_EQ(cache.size(), 1u);
  cache.CleanupCache();
  EXPECT_EQ(cache.size(), 0u);

  // An existing key keeps its entry.
  cache.cache(u"c", ProfileChoice{1, "first"});
  cache.cache(u"c", ProfileChoice{9, "second"});
  ProfileChoice got{0, "untouched"};
  EXPECT_TRUE(cache.find(u"c", got));
  EXPECT_EQ(got.profile, "first");
  EXPECT_EQ(got.priority, 1);

  // A missing ProfilesCacheDeep: a hit is reported as a miss, the choice stays.
  owner.deep = -1;
  got = ProfileChoice{0, "untouched"};
  EXPECT_FALSE(cache.find(u"c", got));
  EXPECT_EQ(got.profile, "untouched");
  owner.deep = 5;

  // Keys are exact.
  EXPECT_FALSE(cache.find(u"C", got));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  cache.free();
  cache.cache(u"d", ProfileChoice{});
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ProfilesCache, CappedAtItsLimit) {
  Owner owner;
  CProfilesCache cache;
  cache.init(&owner);
  for (std::size_t i = 0; i < CProfilesCache::kMaxEntries + 10; ++i) {
    const std::string key = "k" + std::to_string(i);
    cache.cache(std::u16string(key.begin(), key.end()), ProfileChoice{1, "P"});
  }
  EXPECT_EQ(cache.size(), CProfilesCache::kMaxEntries);
  ProfileChoice c;
  EXPECT_FALSE(cache.find(u"k100005", c));
  EXPECT_TRUE(cache.find(u"k0", c));
}

group_info Group(std::int32_t type, std::int32_t priority, const std::string& profile,
                 std::initializer_list<std::u16string> items) {
  group_info g;
  g.type = type;
  g.priority = priority;
  g.profile = profile;
  g.items = Items(items);
  return g;
}

struct Resolution {
  std::u16string endpoint;
  std::deque<group_info> groups;
  std::vector<std::pair<std::u16string, ProfileChoice>> cached_before;  // by a group
  std::vector<std::u16string> defaulted_before;                         // settled by default
  std::string expected;
  std::map<std::u16string, std::string> expected_items;  // item -> cached profile
};

TEST(GroupsResolver, PriorityAndTieTable) {
  const ProfileChoice def{6, "Default"};
  Resolution cases[] = {
      // Items a and b in G1 (5) and G2 (7): G2 wins; each item keeps its own group.
      {u"a;b", {Group(0, 5, "G1", {u"a"}), Group(0, 7, "G2", {u"b"})}, {}, {}, "G2", {{u"a", "G1"}, {u"b", "G2"}}},
      // An item in both: its best group.
      {u"a", {Group(0, 5, "G1", {u"a"}), Group(0, 7, "G2", {u"a"})}, {}, {}, "G2", {{u"a", "G2"}}},
      // Equal priorities: the first in cache order.
      {u"a", {Group(0, 5, "G1", {u"a"}), Group(0, 5, "G2", {u"a"})}, {}, {}, "G1", {{u"a", "G1"}}},
      // A group without priority (-1) is chosen when it is the only candidate,
      // whatever the default's priority.
      {u"a", {Group(0, -1, "NoPriority", {u"a"})}, {}, {}, "NoPriority", {{u"a", "NoPriority"}}},
      // No group holds the items: the default, and each item is cached with it.
      {u"x;y", {Group(0, 5, "G1", {u"a"})}, {}, {}, "Default", {{u"x", "Default"}, {u"y", "Default"}}},
      // An empty end point, or only separators: the default, nothing cached.
      {u"", {Group(0, 5, "G1", {u"*"})}, {}, {}, "Default", {}},
      {u";;", {Group(0, 5, "G1", {u"*"})}, {}, {}, "Default", {}},
      // A group of a type without a checker is ignored.
      {u"a", {Group(3, 9, "G3", {u"a"})}, {}, {}, "Default", {{u"a", "Default"}}},
      // An item known to the cache through a group is a candidate before the
      // groups: it wins ties, and is not tested again.
      {u"a;b", {Group(0, 5, "G5", {u"b"})}, {{u"a", ProfileChoice{5, "Cached"}}}, {}, "Cached", {{u"b", "G5"}}},
      // An item settled earlier by default is no candidate: a lower group
      // matched by another item is chosen, whatever came before.
      {u"x;b", {Group(0, 2, "Low", {u"b"})}, {}, {u"x"}, "Low", {{u"b", "Low"}}},
      // The same item twice: counted and cached once, with its best group.
      {u"a;a", {Group(0, 5, "G1", {u"a"}), Group(0, 8, "G2", {u"a"})}, {}, {}, "G2", {{u"a", "G2"}}},
      // IP groups beside list groups.
      {u"10.0.0.5;user", {Group(1, 3, "Net", {u"10.0.0.1-10.0.0.9"}), Group(0, 1, "Users", {u"user"})}, {}, {},
       "Net", {{u"10.0.0.5", "Net"}, {u"user", "Users"}}},
  };
  CListGroupChecker list;
  CIPRangeGroupChecker ip;
  CGroupsResolver resolver;
  resolver.SetChecker(0, &list);
  resolver.SetChecker(1, &ip);
  Owner owner;
  for (auto& c : cases) {
    CGroupsCache groups;
    groups.init();
    groups.assign(c.groups);
    CProfilesCache profiles;
    profiles.init(&owner);
    for (auto& b : c.cached_before) profiles.cache(b.first, b.second);
    for (auto& d : c.defaulted_before) profiles.cache(d, ProfileChoice{100, "OldDefault"}, true);
    ProfileChoice result = def;
    resolver.ResolveProfileForDataEndpoint(c.endpoint, result, groups, profiles, result);
    EXPECT_EQ(result.profile, c.expected) << N(c.endpoint);
    for (auto& e : c.expected_items) {
      ProfileChoice got;
      EXPECT_TRUE(profiles.find(e.first, got)) << N(c.endpoint) << " item " << N(e.first);
      EXPECT_EQ(got.profile, e.second) << N(c.endpoint) << " item " << N(e.first);
    }
    const std::size_t before = c.cached_before.size() + c.defaulted_before.size();
    EXPECT_EQ(profiles.size(), before + c.expected_items.size()) << N(c.endpoint);
  }
}

// A checker that throws out of IsInGroup is a fault of the checker; the
// walk's own failures end the walk, the items left are cached with the default.
class Throwing : public IMembershipChecker {
 public:
  bool IsInGroup(const item_list&, const std::u16string&) override { throw std::runtime_error("walk failed"); }
};

TEST(GroupsResolver, FailedWalkKeepsWhatWasCollected) {
  CListGroupChecker list;
  Throwing bad;
  CGroupsResolver resolver;
  resolver.SetChecker(0, &list);
  resolver.SetChecker(5, &bad);
  Owner owner;
  CGroupsCache groups;
  groups.init();
  groups.assign({Group(0, 4, "First", {u"a"}), Group(5, 9, "Broken", {u"b"}), Group(0, 8, "Never", {u"b"})});
  CProfilesCache profiles;
  profiles.init(&owner);
  ProfileChoice result{1, "Default"};
  resolver.ResolveProfileForDataEndpoint(u"a;b", result, groups, profiles, result);
  EXPECT_EQ(result.profile, "First");
  ProfileChoice got;
  ASSERT_TRUE(profiles.find(u"b", got));
  EXPECT_EQ(got.profile, "Default");
}

}  // namespace
