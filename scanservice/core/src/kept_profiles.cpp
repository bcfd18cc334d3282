/*
 * Answers repeated end point lookups from memory. No thread ages the entries: Find, Keep and Size
 * run the cleanup passes that have come due. A caller tries Find and, on a miss, takes Generation,
 * asks the resolver and hands the answer to Keep with that number. Change reports end in Changed,
 * which empties the map and moves the generation on. lock_ guards the entries, the counters and
 * bound_, and is released around settings reads and listener calls.
 */
#include "kept_profiles.h"

#include <algorithm>

#include "support/mb_settings.h"

namespace impl {

namespace {

CMBSingleSetting Setting(const CKVDPtr<QVN::MB::Variable>& v) {
  CMBSingleSetting s;
  s.m_variable = v;
  return s;
}

}  // namespace

// The listeners were registered with a raw this, so they must be removed before the object goes.
CKeptProfiles::~CKeptProfiles() { Release(); }

// Entries are keyed by end point alone; application_ is what ties them to one application, and the
// next bind clears them.
void CKeptProfiles::SetApplication(const std::string& application) {
  std::lock_guard<std::mutex> g(lock_);
  application_ = application;
}

// A failed bind leaves the object unbound, even if it was bound before, because the old binding is
// released first. A null root fails the cast and returns false.
bool CKeptProfiles::BindApplicationGroup(QVN::IBase* root) {
  Release();
  auto* group = dynamic_cast<QVN::MB::Group*>(root);
  if (!group) return false;
  CKVDPtr<QVN::MB::Group> settings, groups, profiles;
  if (group->GetGroup("Application Settings", settings.Receive()) != 0 || !settings) return false;
  if (settings->GetGroup("Groups", groups.Receive()) != 0 || !groups) return false;
  if (settings->GetGroup("Profiles", profiles.Receive()) != 0 || !profiles) return false;
  CKVDPtr<QVN::MB::Variable> period;
  GetSettingVariable(use_multiple_, "UseMultipleProfiles", settings.Get());
  GetSettingVariable(default_name_, "DefaultProfileName", settings.Get());
  GetSettingVariable(cache_deep_, "ProfilesCacheDeep", settings.Get());
  GetSettingVariable(period, "ProfilesCacheCleanupPeriodInSec", settings.Get());
  // Stored in the members before subscribing, so that Release can undo a subscription that
  // succeeded when a later one fails.
  groups_ = std::move(groups);
  profiles_ = std::move(profiles);
  // The same change reports the resolver's cache follows.
  groups_listened_ = groups_->AddListener(static_cast<QVN::MB::GroupEventsListener*>(this)) == 0;
  profiles_listened_ = profiles_->AddListener(static_cast<QVN::MB::GroupEventsListener*>(this)) == 0;
  default_listened_ =
      default_name_ && default_name_->AddListener(static_cast<QVN::MB::VariableEventsListener*>(this)) == 0;
  use_listened_ =
      use_multiple_ && use_multiple_->AddListener(static_cast<QVN::MB::VariableEventsListener*>(this)) == 0;
  if (!groups_listened_ || !profiles_listened_ || !default_listened_ || !use_listened_) {
    Release();
    return false;
  }
  std::uint32_t seconds = 0;
  try {
    seconds = Setting(period).GetUInt32();
  } catch (...) {
    // Without its cleanup period the resolver's cache does not run: keep nothing.
    Release();
    return false;
  }
  std::lock_guard<std::mutex> g(lock_);
  entries_.clear();
  // A setting of 0 becomes 3 s; Age divides by this period, so it must not be zero.
  period_ = std::chrono::seconds(std::max<std::uint32_t>(seconds, 3));
  epoch_ = Clock::now();
  passes_ = 0;
  // A change reported while this bound keeps its hold.
  ++generation_;
  bound_ = true;
  return true;
}

void CKeptProfiles::Unbind() { Release(); }

// Clears bound_ under the lock first, so Find and Keep turn away before the pointers are reset.
// The listeners are removed without the lock, which Changed takes and which is not recursive.
void CKeptProfiles::Release() {
  {
    std::lock_guard<std::mutex> g(lock_);
    bound_ = false;
    ++generation_;
    entries_.clear();
  }
  if (groups_ && groups_listened_) groups_->RemoveListener(static_cast<QVN::MB::GroupEventsListener*>(this));
  if (profiles_ && profiles_listened_) profiles_->RemoveListener(static_cast<QVN::MB::GroupEventsListener*>(this));
  if (default_name_ && default_listened_)
    default_name_->RemoveListener(static_cast<QVN::MB::VariableEventsListener*>(this));
  if (use_multiple_ && use_listened_) use_multiple_->RemoveListener(static_cast<QVN::MB::VariableEventsListener*>(this));
  groups_listened_ = profiles_listened_ = default_listened_ = use_listened_ = false;
  groups_.Reset();
  profiles_.Reset();
  use_multiple_.Reset();
  default_name_.Reset();
  cache_deep_.Reset();
}

void CKeptProfiles::Changed() {
  std::lock_guard<std::mutex> g(lock_);
  ++generation_;
  entries_.clear();
  // Each report moves the hold on: changes at 0 s and 2 s block Keep until 7 s.
  hold_until_ = Clock::now() + kChangeHold;
}

// Catches up on missed passes in one step. With a 3 s period, 7 s after the epoch two passes are
// due: an entry with 1 hit goes, one with 5 stays with 3.
void CKeptProfiles::Age(Clock::time_point now) {
  const auto due = static_cast<std::uint64_t>((now - epoch_) / period_);
  if (due <= passes_) return;
  // n passes remove an entry whose counter is below n and take n off the others.
  const std::uint64_t n = due - passes_;
  passes_ = due;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.hits < n) {
      it = entries_.erase(it);
    } else {
      it->second.hits -= static_cast<std::uint32_t>(n);
      ++it;
    }
  }
}

bool CKeptProfiles::Find(const std::string& application, const std::u16string& endPoint, std::string& profile) {
  CKVDPtr<QVN::MB::Variable> deepVariable;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!bound_ || entries_.empty() || application != application_) return false;
    deepVariable = cache_deep_;
  }
  // Read as the resolver reads it on each of its hits; unreadable, the
  // resolver has no hit either.
  std::uint32_t deep = 0;
  try {
    deep = Setting(deepVariable).GetUInt32();
  } catch (...) {
    return false;
  }
  std::lock_guard<std::mutex> g(lock_);
  // Checked again because the lock was free during the settings read, when an unbind may have run.
  if (!bound_ || application != application_) return false;
  Age(Clock::now());
  auto it = entries_.find(endPoint);
  if (it == entries_.end()) return false;
  // With a depth of 2 the counter stops at 2, so an entry no longer asked for survives two passes
  // and goes at the third.
  if (it->second.hits < deep) ++it->second.hits;
  profile = it->second.profile;
  return true;
}

std::uint64_t CKeptProfiles::Generation() {
  std::lock_guard<std::mutex> g(lock_);
  return generation_;
}

void CKeptProfiles::Keep(const std::string& application, const std::u16string& endPoint, const std::string& profile,
                         std::uint64_t generation) {
  if (profile.empty()) return;
  std::lock_guard<std::mutex> g(lock_);
  const auto now = Clock::now();
  // The generation rejects an answer asked for before a change; the hold rejects one asked for
  // just after it.
  if (!bound_ || application != application_ || generation != generation_ || now < hold_until_) return;
  // Runs before the insert, so that passes already due do not remove the new entry, which starts
  // at 0 hits.
  Age(now);
  // As the resolver's cache: an end point kept already keeps its entry.
  entries_.emplace(endPoint, Entry{0, profile});
}

std::size_t CKeptProfiles::Size() {
  std::lock_guard<std::mutex> g(lock_);
  // Before the first bind period_ is zero, and Age would divide by it.
  if (bound_) Age(Clock::now());
  return entries_.size();
}

}  // namespace impl
