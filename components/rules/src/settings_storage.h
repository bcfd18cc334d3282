// The filter-rules component's settings of one calling application: the
// table from profile name to that profile's filtering tree
// ("Application Settings/Profiles/<name>/Filtering/FilteringCondition") and
// filter list ("Filtering/FilteringFilters"), read whole at each reload, the
// default profile's, and the reload of the table 2 to 3 seconds after the
// first change of a burst below "Profiles" or of "DefaultProfileName".
//
// What was read whole stands until a later reload reads a whole one in its
// place: a save rewrites trees variable by variable, so while the store is
// still changing, a tree that is missing or does not read whole, or a list
// that lost a filter or holds one that does not read whole, is being
// written, and the last whole one is kept. Such a reload asks for another
// one; at a reload that follows no change of that profile since the one
// before, what the store holds is taken as it reads (a tree still missing or
// faulty leaves the profile without a condition). Changes are told apart by
// profile, so that saves of one profile never make another one's faulty tree
// stand, and a profile saved again and again keeps its last whole tree for as
// long as the saves go on.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "msgbus/msgbus.h"
#include "records/data_info.h"
#include "rules/conditions.h"
#include "rules/conditions_utils.h"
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
  // the table lacks) built for the object from the tree read at the last
  // reload, or null.
  std::unique_ptr<filtering::condition> GetRuleCondition(const std::string& profile,
                                                         const VXLCORE::ScanDataInfo& scan,
                                                         const VXLCORE::DetailDataInfo& detail);
  // The name of the first enabled filter of the named profile's filter list
  // ("Filtering/FilteringFilters", in the store's order, as read at the last reload; the
  // default profile's for a name the table lacks) whose tree the object matches; empty
  // when none does. A filter whose tree cannot be read or evaluated is passed over.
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

  using Tree = std::shared_ptr<const filtering::utils::stored_node>;
  // A filter of the list that was read whole; a disabled one holds no tree.
  struct Filter {
    std::string name;
    bool enabled = false;
    Tree tree;
  };
  using Filters = std::shared_ptr<const std::vector<Filter>>;
  // A profile's filtering tree as read whole (empty: no condition) and its filter
  // list ("Filtering/FilteringFilters", empty: none).
  struct Entry {
    Tree condition;
    Filters filters;
  };
  // Counts a change at the path (a profile's when it lies below "Profiles") and
  // schedules a reload.
  void ChangeSeen(const char* path);
  void ChangeSeen(const std::string& path) { ChangeSeen(path.c_str()); }
  // The filters below the profile's "Filtering" group in the store's order; whole
  // when every one of them was read whole.
  static Filters ReadFilters(QVN::MB::Group* filtering, bool* whole);

  CKVDPtr<QVN::MB::Variable> default_name_;
  CKVDPtr<QVN::MB::Group> profiles_;
  std::unordered_map<std::string, Entry> table_;
  Tree default_condition_;
  Filters default_filters_;
  boost::shared_mutex profiles_lock_;
  // One reload at a time; the changes heard for each profile when the last one began.
  std::mutex reload_lock_;
  std::unordered_map<std::string, std::uint64_t> changes_at_reload_;
  // The changes heard for each profile (by its group's name below "Profiles").
  std::mutex changes_lock_;
  std::unordered_map<std::string, std::uint64_t> profile_changes_;
  std::string profiles_path_;
  bool variable_listened_ = false;
  bool profiles_listened_ = false;
  std::atomic<std::uint32_t> reloads_{0};
  CSettingsReload reload_{[this] { Reload(); }};
};
