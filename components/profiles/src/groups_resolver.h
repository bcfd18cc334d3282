// The groups resolver: the profile of one data end point from the
// application's profile groups, the highest priority among the profiles its
// items reach, each item's own outcome kept in the profiles cache.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "profiles_cache.h"

namespace GroupsManagement {

class IMembershipChecker {
 public:
  virtual ~IMembershipChecker() = default;
  // True when the end-point item belongs to the group with these items;
  // lets no exception out.
  virtual bool IsInGroup(const item_list& items, const std::u16string& endpoint) = 0;
};

class CGroupsResolver {
 public:
  virtual ~CGroupsResolver() = default;
  // The checker for a group type (not owned; replaces an earlier one).
  void SetChecker(std::int32_t type, IMembershipChecker* checker) { checkers_[type] = checker; }

  // result: the highest-priority candidate, or the default when none (also
  // when the resolution fails). byGroup, when given, tells whether a
  // candidate was chosen. default and result may be one object.
  void ResolveProfileForDataEndpoint(const std::u16string& endpoint, const ProfileChoice& def,
                                     CGroupsCache& groups, CProfilesCache& profiles, ProfileChoice& result,
                                     bool* byGroup = nullptr);

 private:
  std::unordered_map<std::int32_t, IMembershipChecker*> checkers_;
};

// The visitor of one resolution.
class CProfileResolver : public CGroupsCache::visitor {
 public:
  using choices = std::map<std::int32_t, std::string>;

  CProfileResolver(std::deque<std::u16string>* work, const std::unordered_map<std::int32_t, IMembershipChecker*>* checkers,
                   choices* candidates)
      : work_(work), checkers_(checkers), candidates_(candidates) {}

  // Items the profiles cache knows leave the work list; those that a group
  // chose become candidates, those settled by default do not.
  void ResolveFromCache(CProfilesCache& profiles);
  void operator()(const group_info& group) override;
  // Each matched item with its best group, every other item with the default.
  void CacheResults(CProfilesCache& profiles, const ProfileChoice& def);

 private:
  std::deque<std::u16string>* work_;
  const std::unordered_map<std::int32_t, IMembershipChecker*>* checkers_;
  choices* candidates_;
  std::unordered_map<std::u16string, choices> matches_;
};

}  // namespace GroupsManagement
