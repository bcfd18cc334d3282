/*
 * Binds one application's settings group and keeps the two caches in step with it. FillContainer
 * takes the handles, loads the groups and subscribes to changes; the listener callbacks merely
 * schedule a reload, and reload_ later runs Reload and, periodically, Clean. ReleaseContainer
 * takes all this down in an order that keeps the callbacks away from freed state, and it also
 * serves as the cleanup for a fill that stopped halfway.
 */
#include "settings_storage.h"

#include "shell/component_shell.h"
#include "support/mb_settings.h"
#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\MBSettingsStorage.cpp";

// The handle is wrapped anew for each read, so no value is kept here between calls.
CMBSingleSetting Setting(const CKVDPtr<QVN::MB::Variable>& v) {
  CMBSingleSetting s;
  s.m_variable = v;
  return s;
}

}  // namespace

CMBAppSettingsStorage::CMBAppSettingsStorage() = default;

// The listeners and reload_ callbacks hold this object's address, so they must be gone before its
// members are.
CMBAppSettingsStorage::~CMBAppSettingsStorage() { ReleaseContainer(); }

bool CMBAppSettingsStorage::FillContainer(QVN::IBase* root) {
  auto* group = dynamic_cast<QVN::MB::Group*>(root);
  if (!group) return false;
  CKVDPtr<QVN::MB::Group> settings;
  if (group->GetGroup("Application Settings", settings.Receive()) != 0 || !settings) return false;
  {
    // Both groups are fetched into locals first, so a missing "Profiles" leaves neither member
    // set.
    CKVDPtr<QVN::MB::Group> groups, profiles;
    if (settings->GetGroup("Groups", groups.Receive()) != 0 || !groups) return false;
    if (settings->GetGroup("Profiles", profiles.Receive()) != 0 || !profiles) return false;
    groups_ = std::move(groups);
    profiles_ = std::move(profiles);
  }
  // Of these four, only "DefaultProfileName" gets a listener. The mode and the depth are read at
  // each use, so a change needs no reload; the cleanup period is read once below, so a new one
  // waits for the next fill.
  GetSettingVariable(use_multiple_, "UseMultipleProfiles", settings.Get());
  GetSettingVariable(default_name_, "DefaultProfileName", settings.Get());
  GetSettingVariable(cache_deep_, "ProfilesCacheDeep", settings.Get());
  GetSettingVariable(cleanup_period_, "ProfilesCacheCleanupPeriodInSec", settings.Get());
  reload_.Start();
  groups_cache_.init();
  profiles_cache_.init(this);
  // Needs profiles_ to be set already: the owner passed here looks priorities up in it and would
  // answer -1 for each profile.
  groups_cache_.reload(groups_.Get(), *this);
  if (groups_->AddListener(this) != 0) {
    ReleaseContainer();
    return false;
  }
  // Set only after AddListener succeeded, so that ReleaseContainer removes just the subscriptions
  // that exist.
  groups_listened_ = true;
  if (profiles_->AddListener(this) != 0) {
    ReleaseContainer();
    return false;
  }
  profiles_listened_ = true;
  // A new default profile: its priority is read again at the next reload.
  if (default_name_) {
    if (default_name_->AddListener(this) != 0) {
      ReleaseContainer();
      return false;
    }
    variable_listened_ = true;
  }
  reload_.StartPeriodic(static_cast<std::int32_t>(Setting(cleanup_period_).GetUInt32()));
  default_priority_ = GetProfilePriority(Setting(default_name_).GetString());
  return true;
}

void CMBAppSettingsStorage::ReleaseContainer() {
  // Unsubscribing comes first so that no change schedules another reload; the threads stop next,
  // because Reload and Clean use the caches and groups_ released below. The flags and null checks
  // let this run again, as when the destructor follows a failed fill.
  if (groups_ && groups_listened_) groups_->RemoveListener(this);
  if (profiles_ && profiles_listened_) profiles_->RemoveListener(this);
  if (default_name_ && variable_listened_) default_name_->RemoveListener(this);
  groups_listened_ = profiles_listened_ = variable_listened_ = false;
  reload_.Stop();
  profiles_cache_.free();
  groups_cache_.free();
  groups_.Reset();
  profiles_.Reset();
  use_multiple_.Reset();
  default_name_.Reset();
  cache_deep_.Reset();
  cleanup_period_.Reset();
}

// A missing group, variable or value, or one not readable as Int32, gives -1, which differs from a
// stored priority of 0.
std::int32_t CMBAppSettingsStorage::GetProfilePriority(const std::string& profile) {
  if (!profiles_) return -1;
  CKVDPtr<QVN::MB::Group> group;
  CKVDPtr<QVN::MB::Variable> variable;
  CKVDPtr<QVN::MB::Value> value;
  std::int32_t priority = 0;
  if (profiles_->GetGroup(profile.c_str(), group.Receive()) != 0 || !group) return -1;
  if (group->GetVariable("ProfilePriority", variable.Receive()) != 0 || !variable) return -1;
  if (variable->GetValue(value.Receive()) != 0 || !value || !value->IsSet()) return -1;
  if (value->GetInt32(&priority) != 0) return -1;
  return priority;
}

std::uint32_t CMBAppSettingsStorage::GetProfilesCacheDeep() { return Setting(cache_deep_).GetUInt32(); }

bool CMBAppSettingsStorage::UseMultipleProfiles() { return Setting(use_multiple_).GetBoolean(); }

// Read live, so after a change the name may be newer than default_priority_ until the next reload.
std::string CMBAppSettingsStorage::DefaultProfileName() { return Setting(default_name_).GetString(); }

void CMBAppSettingsStorage::ScheduleReload() {
  const std::uint32_t id = reload_.Schedule();
  if (id != 0 && IsLogLevelEnabled3())
    WriteLog3(kSource, __LINE__, u"AddEvent m_ulTmrEventReloadID = " + vxlshell::WideFromUtf8(std::to_string(id)));
}

void CMBAppSettingsStorage::OnChangeValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::OnChangeValue");
  ScheduleReload();
}

void CMBAppSettingsStorage::OnCreateGroup(QVN::MB::Group*, QVN::MB::Group*) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::OnAddGroup");
  ScheduleReload();
}

void CMBAppSettingsStorage::OnRemoveGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::OnRemoveGroup");
  ScheduleReload();
}

void CMBAppSettingsStorage::OnChangeValue(QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::OnChangeValue");
  ScheduleReload();
}

void CMBAppSettingsStorage::Reload() {
  try {
    CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::OnReload");
    if (!groups_) return;
    ++reloads_;
    // The resolved answers rest on the old groups and would otherwise be served until they aged
    // out.
    profiles_cache_.clear();
    groups_cache_.reload(groups_.Get(), *this);
    try {
      default_priority_ = GetProfilePriority(DefaultProfileName());
    } catch (...) {
      // The priority stays; the resolutions report the unreadable setting.
      vxlshell::LogCurrentException(kSource, __LINE__);
    }
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

// With a depth of 2, five hits leave an entry's counter at 2: two passes count it down to 0 and
// the third removes it. With a depth of 0 it goes at the next pass.
void CMBAppSettingsStorage::Clean() {
  try {
    CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::OnClean");
    profiles_cache_.CleanupCache();
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}
