/*
 * Picks the profile for an end point that may hold several items. Items already in the profiles
 * cache are settled first, the rest are tested against every cached group, and their outcomes are
 * then stored for the next call. Candidates from both steps meet in one map ordered by priority,
 * whose last entry wins.
 */
#include "groups_resolver.h"

#include <algorithm>

#include "shell/component_shell.h"
#include "support/trace.h"

namespace GroupsManagement {

namespace {
const char16_t kSource[] = u".\\GroupsResolver.cpp";
}  // namespace

void CProfileResolver::ResolveFromCache(CProfilesCache& profiles) {
  for (auto it = work_->begin(); it != work_->end();) {
    ProfileChoice found;
    bool byDefault = false;
    if (profiles.find(*it, found, &byDefault)) {
      // emplace keeps the first profile entered for a priority, so on a tie a cached outcome
      // stands before a group visited later.
      if (!byDefault) candidates_->emplace(found.priority, found.profile);
      it = work_->erase(it);
    } else {
      ++it;
    }
  }
}

void CProfileResolver::operator()(const group_info& group) {
  // A group whose type has no checker is passed over.
  auto c = checkers_->find(group.type);
  if (c == checkers_->end() || !c->second) return;
  // A matched item stays in the work list, because a later group may claim it with a higher
  // priority.
  for (const std::u16string& item : *work_) {
    if (c->second->IsInGroup(group.items, item)) {
      candidates_->emplace(group.priority, group.profile);
      matches_[item].emplace(group.priority, group.profile);
    }
  }
}

void CProfileResolver::CacheResults(CProfilesCache& profiles, const ProfileChoice& def) {
  for (const auto& m : matches_) {
    // The map is sorted by priority: with matches at 5 and 9, rbegin gives 9.
    const auto& best = *m.second.rbegin();
    profiles.cache(m.first, ProfileChoice{best.first, best.second});
    auto it = std::find(work_->begin(), work_->end(), m.first);
    if (it != work_->end()) work_->erase(it);
  }
  // Must follow the loop above. For "a;a" only one copy of a matched item is erased, and the other
  // arrives here, where the cache keeps the entry it already has and ignores the default.
  for (const std::u16string& item : *work_) profiles.cache(item, def, true);
}

void CGroupsResolver::ResolveProfileForDataEndpoint(const std::u16string& endpoint, const ProfileChoice& defIn,
                                                    CGroupsCache& groups, CProfilesCache& profiles,
                                                    ProfileChoice& result, bool* byGroup) {
  CTraceScope scope(kSource, __LINE__, u"GroupsManagement::CGroupsResolver::ResolveProfileForDataEndpoint");
  if (byGroup) *byGroup = false;
  try {
    const ProfileChoice def = defIn;
    std::deque<std::u16string> work = SplitItemList(endpoint);
    CProfileResolver::choices candidates;
    CProfileResolver resolver(&work, &checkers_, &candidates);
    resolver.ResolveFromCache(profiles);
    // The resolver is passed by reference, so the matches gathered during the walk are still in it
    // for CacheResults.
    groups.for_each_in_cache(resolver);
    resolver.CacheResults(profiles, def);
    if (candidates.empty()) {
      result = def;
      return;
    }
    const auto& best = *candidates.rbegin();
    result.priority = best.first;
    result.profile = best.second;
    if (byGroup) *byGroup = true;
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

}  // namespace GroupsManagement
