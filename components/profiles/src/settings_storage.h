// The profile resolver's settings of one calling application: live handles
// on "UseMultipleProfiles", "DefaultProfileName", "ProfilesCacheDeep" and
// "ProfilesCacheCleanupPeriodInSec", the groups cache and the profiles
// cache, the default profile's priority, a reload 2 to 3 seconds after the
// first change of a burst below "Groups" or "Profiles" or of
// "DefaultProfileName", and the periodic cleanup of the profiles cache.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "msgbus/msgbus.h"
#include "profiles_cache.h"
#include "support/kvd_ptr.h"
#include "support/mb_connector.h"
#include "support/settings_reload.h"

class CMBAppSettingsStorage : public IVariableContainer,
                              public QVN::MB::GroupEventsListener,
                              public QVN::MB::VariableEventsListener,
                              public IProfilesOwner {
 public:
  CMBAppSettingsStorage();
  ~CMBAppSettingsStorage() override;
  CMBAppSettingsStorage(const CMBAppSettingsStorage&) = delete;
  CMBAppSettingsStorage& operator=(const CMBAppSettingsStorage&) = delete;

  bool BindApplicationGroup(QVN::IBase* root) override { return FillContainer(root); }
  void Unbind() override { ReleaseContainer(); }

  // False when the group, "Application Settings", "Groups" or "Profiles" is
  // missing or a subscription is refused; throws the errors of reading
  // "ProfilesCacheCleanupPeriodInSec" and "DefaultProfileName". After a
  // false or a throw, ReleaseContainer undoes what was done.
  bool FillContainer(QVN::IBase* root);
  // Unsubscribes, stops the threads, frees the caches and releases the
  // handles; the storage may be filled again.
  void ReleaseContainer();

  // IProfilesOwner.
  std::int32_t GetProfilePriority(const std::string& profile) override;
  std::uint32_t GetProfilesCacheDeep() override;

  // The current settings; each throws the setting's error.
  bool UseMultipleProfiles();
  std::string DefaultProfileName();
  std::int32_t DefaultPriority() const { return default_priority_.load(); }
  CGroupsCache& Groups() { return groups_cache_; }
  CProfilesCache& Profiles() { return profiles_cache_; }
  std::uint32_t ReloadCount() const { return reloads_.load(); }

  bool OnChangingValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*) override { return true; }
  void OnChangeValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) override;
  bool OnCreatingGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override { return true; }
  void OnCreateGroup(QVN::MB::Group*, QVN::MB::Group*) override;
  bool OnRemovingGroup(QVN::MB::Group*, QVN::MB::Group*) override { return true; }
  void OnRemoveGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override;
  bool OnChangingValue(QVN::MB::Variable*, QVN::MB::Value*) override { return true; }
  void OnChangeValue(QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) override;

 private:
  void ScheduleReload();
  void Reload();
  void Clean();

  CKVDPtr<QVN::MB::Variable> use_multiple_;
  CKVDPtr<QVN::MB::Variable> default_name_;
  CKVDPtr<QVN::MB::Variable> cache_deep_;
  CKVDPtr<QVN::MB::Variable> cleanup_period_;
  CKVDPtr<QVN::MB::Group> groups_;
  CGroupsCache groups_cache_;
  CKVDPtr<QVN::MB::Group> profiles_;
  CProfilesCache profiles_cache_;
  std::atomic<std::int32_t> default_priority_{0};
  CSettingsReload reload_{[this] { Reload(); }, [this] { Clean(); }};
  bool groups_listened_ = false;
  bool profiles_listened_ = false;
  bool variable_listened_ = false;
  std::atomic<std::uint32_t> reloads_{0};
};
