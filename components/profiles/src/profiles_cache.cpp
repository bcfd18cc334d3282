/*
 * Holds two caches: the profile groups read from settings, and the outcome found for each
 * end-point item. Groups sit behind a shared mutex, so many resolutions can walk them while a
 * reload waits for exclusive access; outcomes sit behind a plain mutex because even a lookup
 * changes a hit count. Both ignore loads, lookups and stores until init and again after free.
 * Owner callbacks run while a lock is held, so they must not call back into the same cache.
 */
#include "profiles_cache.h"

#include <boost/thread/locks.hpp>

#include <optional>

#include "shell/component_shell.h"
#include "support/kvd_ptr.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\ProfilesCache.cpp";

using QVN::MB::Group;
using QVN::MB::Value;
using QVN::MB::Variable;

// Returns an empty pointer for a missing variable, a failed read and a value that is not set
// alike, so callers need a single test.
CKVDPtr<Value> ReadValue(Group* group, const char* name) {
  CKVDPtr<Variable> variable;
  CKVDPtr<Value> value;
  if (group->GetVariable(name, variable.Receive()) != 0 || !variable) return value;
  if (variable->GetValue(value.Receive()) != 0 || !value || !value->IsSet()) value.Reset();
  return value;
}

// nullopt means missing or not a string, while a string that is present but empty comes back as
// "". The text is copied, so it outlives the value it was read from.
std::optional<std::string> ReadString(Group* group, const char* name) {
  CKVDPtr<Value> value = ReadValue(group, name);
  const char* s = nullptr;
  if (!value || value->GetString(&s) != 0) return std::nullopt;
  return std::string(s ? s : "");
}

}  // namespace

// Empty pieces are dropped: "a;;b;" gives "a" and "b". The loop also runs with start equal to the
// size, which is how a trailing separator ends without adding a piece.
std::deque<std::u16string> SplitItemList(const std::u16string& text) {
  std::deque<std::u16string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(u';', start);
    if (end == std::u16string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void CGroupsCache::init() {
  CTraceScope scope(kSource, __LINE__, u"CGroupsCache::init");
  boost::unique_lock<boost::shared_mutex> lk(lock_);
  initialized_ = true;
}

// The exclusive lock is held for the whole read, so a resolution sees the groups from before or
// after a reload, not a half-filled list.
void CGroupsCache::reload(Group* groups, IProfilesOwner& owner) {
  boost::unique_lock<boost::shared_mutex> lk(lock_);
  if (!initialized_) return;
  CTraceScope scope(kSource, __LINE__, u"CGroupsCache::reload");
  // Cleared before reading: null settings or a failed listing leave no groups, and an exception
  // later on leaves those read up to that point.
  groups_.clear();
  if (!groups) return;
  try {
    CKVDPtr<QVN::MB::StringList> names;
    if (groups->GetGroupsList(names.Receive()) != 0 || !names) return;
    for (std::uint32_t i = 0; i < names->GetCount(); ++i) {
      const char* name = names->Get(i);
      CKVDPtr<Group> group;
      // A group that cannot be read, or lacks its type, profile or item list, is skipped without
      // giving up the others.
      if (!name || groups->GetGroup(name, group.Receive()) != 0 || !group) continue;
      CKVDPtr<Value> type = ReadValue(group.Get(), "Type");
      std::int32_t t = 0;
      if (!type || type->GetInt32(&t) != 0) continue;
      std::optional<std::string> profile = ReadString(group.Get(), "Profile");
      if (!profile) continue;
      std::optional<std::string> items = ReadString(group.Get(), "ItemList");
      if (!items) continue;
      GroupsManagement::group_info info;
      info.type = t;
      info.profile = *profile;
      // The priority is taken once, at load, so a change to it shows only after the next reload.
      info.priority = owner.GetProfilePriority(info.profile);
      // The list is shared and constant, so copies of a group_info point to one list instead of
      // duplicating it.
      info.items = std::make_shared<const std::deque<std::u16string>>(SplitItemList(
          QVN::StringHelpers::ConvertToWide(*items, QVN::StringHelpers::GetUtf8Locale())));
      groups_.push_back(std::move(info));
    }
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

// The shared lock stays held while the visitor runs, membership checks included, so a slow
// directory call delays a waiting reload. A visitor must not call reload, assign or free, which
// need the same lock exclusively. An exception from it ends the walk and is logged; the caller is
// not told.
void CGroupsCache::for_each_in_cache(visitor& v) {
  boost::shared_lock<boost::shared_mutex> lk(lock_);
  if (!initialized_) return;
  CTraceScope scope(kSource, __LINE__, u"CGroupsCache::for_each_in_cache");
  try {
    for (const auto& g : groups_) v(g);
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

void CGroupsCache::free() {
  boost::unique_lock<boost::shared_mutex> lk(lock_);
  if (!initialized_) return;
  CTraceScope scope(kSource, __LINE__, u"CGroupsCache::free");
  initialized_ = false;
  try {
    groups_.clear();
  } catch (...) {
  }
}

void CGroupsCache::assign(std::deque<GroupsManagement::group_info> groups) {
  boost::unique_lock<boost::shared_mutex> lk(lock_);
  // Before init or after free the given groups are dropped.
  if (initialized_) groups_ = std::move(groups);
}

std::size_t CGroupsCache::size() {
  boost::shared_lock<boost::shared_mutex> lk(lock_);
  return groups_.size();
}

// The owner is kept as a plain pointer and not owned, so it must stay alive as long as lookups are
// made.
void CProfilesCache::init(IProfilesOwner* owner) {
  CTraceScope scope(kSource, __LINE__, u"CProfilesCache::init");
  std::lock_guard<std::mutex> lk(mu_);
  owner_ = owner;
  initialized_ = true;
}

bool CProfilesCache::find(const std::u16string& key, ProfileChoice& choice, bool* by_default) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!initialized_) return false;
  CTraceScope scope(kSource, __LINE__, u"CProfilesCache::find");
  try {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    const std::uint32_t deep = owner_->GetProfilesCacheDeep();
    // Hits are capped at the owner's depth, which bounds how long an unused entry can linger. With
    // a depth of 3, five lookups leave 3 hits; three cleanups bring them to 0 and the fourth
    // removes the entry.
    if (it->second.hits < deep) ++it->second.hits;
    choice.priority = it->second.priority;
    choice.profile = it->second.profile;
    if (by_default) *by_default = it->second.by_default;
    return true;
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return false;
  }
}

void CProfilesCache::cache(const std::u16string& key, const ProfileChoice& choice, bool by_default) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!initialized_) return;
  CTraceScope scope(kSource, __LINE__, u"CProfilesCache::cache");
  try {
    // An existing key keeps its first outcome, and a full cache takes no new keys until entries
    // are removed.
    if (map_.size() >= kMaxEntries || map_.count(key)) return;
    // A new entry starts with 0 hits, so it goes at the next cleanup unless it is looked up before
    // then.
    map_.emplace(key, ProfileCacheEntry{0, choice.priority, choice.profile, by_default});
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

void CProfilesCache::CleanupCache() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!initialized_) return;
  CTraceScope scope(kSource, __LINE__, u"CProfilesCache::CleanupCache");
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second.hits == 0) {
      // erase returns the next position, so the iterator is advanced by hand only in the other
      // branch.
      it = map_.erase(it);
    } else {
      --it->second.hits;
      ++it;
    }
  }
}

// Drops the outcomes but leaves the cache in use, whereas free also switches it off until the next
// init.
void CProfilesCache::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!initialized_) return;
  CTraceScope scope(kSource, __LINE__, u"CProfilesCache::clear");
  map_.clear();
}

void CProfilesCache::free() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!initialized_) return;
  CTraceScope scope(kSource, __LINE__, u"CProfilesCache::free");
  initialized_ = false;
  map_.clear();
}

std::size_t CProfilesCache::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return map_.size();
}
