#include "settings_storage.h"

#include <boost/thread/locks.hpp>

#include "rules/conditions_utils.h"
#include "shell/component_shell.h"
#include "support/mb_settings.h"
#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\MBSettingsStorage.cpp";

}  // namespace

CMBAppSettingsStorage::CMBAppSettingsStorage() = default;

CMBAppSettingsStorage::~CMBAppSettingsStorage() { ReleaseContainer(); }

bool CMBAppSettingsStorage::FillContainer(QVN::IBase* root) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::FillContainer");
  auto* group = dynamic_cast<QVN::MB::Group*>(root);
  if (!group) return false;
  CKVDPtr<QVN::MB::Group> settings;
  if (group->GetGroup("Application Settings", settings.Receive()) != 0 || !settings) return false;
  GetSettingVariable(default_name_, "DefaultProfileName", settings.Get());
  reload_.Start();
  {
    CKVDPtr<QVN::MB::Group> profiles;
    if (settings->GetGroup("Profiles", profiles.Receive()) != 0 || !profiles) return false;
    profiles_ = std::move(profiles);
  }
  if (profiles_->AddListener(this) != 0) return false;
  profiles_listened_ = true;
  // A new default profile re-points the default tree at the next reload.
  if (default_name_) {
    if (default_name_->AddListener(this) != 0) return false;
    variable_listened_ = true;
  }
  ReloadProfiles();
  return true;
}

void CMBAppSettingsStorage::ReleaseContainer() {
  if (profiles_) {
    if (profiles_listened_) profiles_->RemoveListener(this);
    profiles_listened_ = false;
  }
  if (default_name_ && variable_listened_) default_name_->RemoveListener(this);
  variable_listened_ = false;
  reload_.Stop();
  boost::unique_lock<boost::shared_mutex> lk(profiles_lock_);
  table_.clear();
  default_condition_.Reset();
  default_filtering_.Reset();
  default_name_.Reset();
  profiles_.Reset();
}

void CMBAppSettingsStorage::ReloadProfiles() {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::ReloadProfiles");
  boost::unique_lock<boost::shared_mutex> lk(profiles_lock_);
  ++reloads_;
  table_.clear();
  if (!profiles_) return;
  CKVDPtr<QVN::MB::StringList> names;
  if (profiles_->GetGroupsList(names.Receive()) != 0 || !names) {
    if (IsLogLevelEnabled0()) WriteLog0(kSource, __LINE__, u"ReloadProfiles profiles GetGroupsList() error!");
    return;
  }
  for (std::uint32_t i = 0; i < names->GetCount(); ++i) {
    const char* name = names->Get(i);
    CKVDPtr<QVN::MB::Group> profile, filtering;
    bool ok = name && profiles_->GetGroup(name, profile.Receive()) == 0 && profile &&
              profile->GetGroup("Filtering", filtering.Receive()) == 0 && filtering;
    if (ok) {
      const char* own = profile->GetName();
      Entry& entry = table_[own ? own : name];
      entry.filtering = filtering;
      ok = filtering->GetGroup("FilteringCondition", entry.condition.Receive()) == 0 && entry.condition;
      if (!ok) entry.condition.Reset();
    }
    if (!ok && IsLogLevelEnabled3()) WriteLog3(kSource, __LINE__, u"ReloadProfiles GetGroup() call fail!");
  }
  CMBSingleSetting setting;
  setting.m_variable = default_name_;
  const std::string name = setting.GetString();
  auto it = table_.find(name);
  if (it != table_.end()) {
    default_condition_ = it->second.condition;
    default_filtering_ = it->second.filtering;
  } else {
    default_condition_.Reset();
    default_filtering_.Reset();
  }
}

std::unique_ptr<filtering::condition> CMBAppSettingsStorage::GetRuleCondition(const std::string& profile,
                                                                             const VXLCORE::ScanDataInfo& scan,
                                                                             const VXLCORE::DetailDataInfo& detail) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::GetRuleCondition");
  boost::shared_lock<boost::shared_mutex> lk(profiles_lock_);
  auto it = table_.find(profile);
  QVN::MB::Group* group = it != table_.end() ? it->second.condition.Get() : default_condition_.Get();
  if (!group) return nullptr;
  return filtering::utils::load_condition(group, scan, detail);
}

std::string CMBAppSettingsStorage::GetMatchedFilter(const std::string& profile, const VXLCORE::ScanDataInfo& scan,
                                                    const VXLCORE::DetailDataInfo& detail) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::GetMatchedFilter");
  boost::shared_lock<boost::shared_mutex> lk(profiles_lock_);
  auto it = table_.find(profile);
  QVN::MB::Group* filtering = it != table_.end() ? it->second.filtering.Get() : default_filtering_.Get();
  if (!filtering) return std::string();
  CKVDPtr<QVN::MB::StringList> names;
  CKVDPtr<QVN::MB::Group> list;
  if (!HasChildGroup(filtering, "FilteringFilters") || filtering->GetGroup("FilteringFilters", list.Receive()) != 0 ||
      !list || list->GetGroupsList(names.Receive()) != 0 || !names)
    return std::string();
  for (std::uint32_t i = 0; i < names->GetCount(); ++i) {
    const char* name = names->Get(i);
    CKVDPtr<QVN::MB::Group> filter;
    if (!name || list->GetGroup(name, filter.Receive()) != 0 || !filter) continue;
    try {
      if (!CMBSingleSetting("Enabled", filter.Get()).GetBoolean()) continue;
      std::unique_ptr<filtering::condition> c;
      switch (filtering::utils::read_operand_type(filter.Get())) {
        case filtering::CONDITION:
          c = filtering::utils::load_condition(filter.Get(), scan, detail);
          break;
        case filtering::RULE:
          c = filtering::utils::load_rule(filter.Get(), scan, detail);
          break;
        default:
          break;
      }
      if (c && (*c)()) return name;
    } catch (...) {
      vxlshell::LogCurrentException(kSource, __LINE__);
    }
  }
  return std::string();
}

void CMBAppSettingsStorage::ScheduleReload() { reload_.Schedule(); }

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
    ReloadProfiles();
  } catch (...) {
    // An unreadable "DefaultProfileName": the table is rebuilt, the default
    // tree stays; the thread goes on.
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}
