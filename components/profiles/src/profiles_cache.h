// The profile resolver's caches of one application: the profile groups read
// from the store (type, profile, priority, member items) and the profiles
// already resolved, keyed by whole data end points and by single items, aged
// by a periodic cleanup.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "msgbus/msgbus.h"

// A profile with its priority.
struct ProfileChoice {
  std::int32_t priority = 0;
  std::string profile;
};

// The value of a profiles-cache entry. by_default: the entry holds the
// default profile because no group held the item; such an item is settled
// without taking part as a candidate.
struct ProfileCacheEntry {
  std::uint32_t hits = 0;
  std::int32_t priority = 0;
  std::string profile;
  bool by_default = false;
};

namespace GroupsManagement {

using item_list = std::shared_ptr<const std::deque<std::u16string>>;

// One cached group; copies share one item list, never changed after the
// reload that built it.
struct group_info {
  std::int32_t type = 0;
  std::int32_t priority = -1;
  std::string profile;
  item_list items;
};

}  // namespace GroupsManagement

// The text cut at every ";", empty pieces dropped, order kept, nothing trimmed.
std::deque<std::u16string> SplitItemList(const std::u16string& text);

// What the caches read through their storage.
class IProfilesOwner {
 public:
  virtual ~IProfilesOwner() = default;
  // The "ProfilePriority" of the profile, -1 when it cannot be read.
  virtual std::int32_t GetProfilePriority(const std::string& profile) = 0;
  // "ProfilesCacheDeep"; throws the setting's error.
  virtual std::uint32_t GetProfilesCacheDeep() = 0;
};

class CGroupsCache {
 public:
  class visitor {
   public:
    virtual ~visitor() = default;
    virtual void operator()(const GroupsManagement::group_info& group) = 0;
  };

  virtual ~CGroupsCache() = default;
  void init();
  // Re-reads every child group of "Groups" (a group without a readable
  // Int32 "Type" and String "Profile" and "ItemList" is left out).
  void reload(QVN::MB::Group* groups, IProfilesOwner& owner);
  // Calls the visitor for every group in cache order, under the shared lock;
  // an exception from the visitor ends the walk and is logged.
  void for_each_in_cache(visitor& v);
  void free();
  std::size_t size();
  // Replaces the groups of an initialized cache without the store (tests
  // and benchmarks).
  void assign(std::deque<GroupsManagement::group_info> groups);

 private:
  std::deque<GroupsManagement::group_info> groups_;
  bool initialized_ = false;
  boost::shared_mutex lock_;
};

class CProfilesCache {
 public:
  // At this many entries nothing new is cached.
  static constexpr std::size_t kMaxEntries = 100000;

  virtual ~CProfilesCache() = default;
  void init(IProfilesOwner* owner);
  // On a hit: counts the hit (up to ProfilesCacheDeep), fills the choice and
  // answers true; by_default tells how the entry was made. A miss (or an
  // error, logged) answers false and leaves the choice.
  bool find(const std::u16string& key, ProfileChoice& choice, bool* by_default = nullptr);
  // Inserts the key with counter 0 unless it is present or the cache is full.
  void cache(const std::u16string& key, const ProfileChoice& choice, bool by_default = false);
  // Removes the entries whose counter is 0 and counts the others down.
  void CleanupCache();
  void clear();
  void free();
  std::size_t size();

 private:
  IProfilesOwner* owner_ = nullptr;
  std::mutex mu_;
  std::unordered_map<std::u16string, ProfileCacheEntry> map_;
  bool initialized_ = false;
};
