// The filter-rules component's settings of one calling application: the
// table from profile name to the group of that profile's filtering tree
// ("Application Settings/Profiles/<name>/Filtering/FilteringCondition"), the
// default profile's tree, and the reload of the table 2 to 3 seconds after
// the first change of a burst below "Profiles" or of "DefaultProfileName".
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "msgbus/msgbus.h"
#include "records/data_info.h"
#include "rules/conditions.h"
#include "support/kvd_ptr.h"
#include "support/mb_connector.h"
#include "support/settings_reload.h"

class CMBAppSettingsStorage : public IVariableContainer,
                              public QVN::MB::GroupEventsListener,
                              public QVN::MB::VariableEventsListener {
 public:
  CMBAppSettingsStorage();
  ~CMBAppSettingsStorage() override;
  CMBAppSettingsStorage(const CMBAppSettingsStorage&) = delete;
  CMBAppSettingsStorage& operator=(const CMBAppSettingsStorage&) = delete;

  // IVariableContainer, driven by the bus connector.
  bool BindApplicationGroup(QVN::IBase* root) override { return FillContainer(root); }
  void Unbind() override { ReleaseContainer(); }

  // Given the application's group: opens the settings, starts the threads,
  // subscribes to "Profiles" and to "DefaultProfileName" and loads the
  // table. False when "Application Settings" or "Profiles" cannot be opened
  // or a subscription is refused. Throws what reading "DefaultProfileName"
  // throws. After a false or a throw, ReleaseContainer undoes what was done.
  bool FillContainer(QVN::IBase* root);
  // Unsubscribes, stops the threads and empties the table. The storage may
  // be filled again afterwards.
  void ReleaseContainer();
  // Rebuilds the table; throws what reading "DefaultProfileName" throws.
  void ReloadProfiles();
  // The condition of the named profile (the default profile's for a name
  // the table lacks) built for the object, or null.
  std::unique_ptr<filtering::condition> GetRuleCondition(const std::string& profile,
                                                         const VXLCORE::ScanDataInfo& scan,
                                                         const VXLCORE::DetailDataInfo& detail);
  // The name of the first enabled filter of the named profile's filter list
  // ("Filtering/FilteringFilters", in the store's order; the default profile's for a
  // name the table lacks) whose tree the object matches; empty when none does. A filter
  // whose tree cannot be read or evaluated is passed over.
  std::string GetMatchedFilter(const std::string& profile, const VXLCORE::ScanDataInfo& scan,
                               const VXLCORE::DetailDataInfo& detail);

  // Reloads run so far (for tests and diagnostics).
  std::uint32_t ReloadCount() const { return reloads_.load(); }

  // GroupEventsListener: changes below "Profiles" schedule a reload.
  bool OnChangingValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*) override { return true; }
  void OnChangeValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) override;
  bool OnCreatingGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override { return true; }
  void OnCreateGroup(QVN::MB::Group*, QVN::MB::Group*) override;
  bool OnRemovingGroup(QVN::MB::Group*, QVN::MB::Group*) override { return true; }
  void OnRemoveGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override;
  // VariableEventsListener: a change of "DefaultProfileName" schedules a reload.
  bool OnChangingValue(QVN::MB::Variable*, QVN::MB::Value*) override { return true; }
  void OnChangeValue(QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) override;

 private:
  void ScheduleReload();
  void Reload();

  CKVDPtr<QVN::MB::Variable> default_name_;
  CKVDPtr<QVN::MB::Group> profiles_;
  // A profile's filtering tree and its "Filtering" group (which holds the filter list).
  struct Entry {
    CKVDPtr<QVN::MB::Group> condition;
    CKVDPtr<QVN::MB::Group> filtering;
  };
  std::unordered_map<std::string, Entry> table_;
  CKVDPtr<QVN::MB::Group> default_condition_;
  CKVDPtr<QVN::MB::Group> default_filtering_;
  boost::shared_mutex profiles_lock_;
  bool variable_listened_ = false;
  bool profiles_listened_ = false;
  std::atomic<std::uint32_t> reloads_{0};
  CSettingsReload reload_{[this] { Reload(); }};
};
