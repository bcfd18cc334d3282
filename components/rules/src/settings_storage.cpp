#include "settings_storage.h"

#include <boost/thread/locks.hpp>

#include <algorithm>

#include "rules/conditions_utils.h"
#include "shell/component_shell.h"
#include "support/mb_settings.h"
#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\MBSettingsStorage.cpp";

// True when two trees read from the store hold the same nodes.
bool SameTree(const filtering::utils::stored_node* a, const filtering::utils::stored_node* b) {
  if (!a || !b) return a == b;
  return a->type == b->type && a->op == b->op && a->property == b->property && a->rule.rule == b->rule.rule &&
         a->rule.macros == b->rule.macros && a->rule.kind == b->rule.kind && a->rule.value == b->rule.value &&
         SameTree(a->left.get(), b->left.get()) && SameTree(a->right.get(), b->right.get());
}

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
  {
    const char* path = profiles_->GetPath();
    std::lock_guard<std::mutex> g(changes_lock_);
    profiles_path_ = path ? path : "";
    if (!profiles_path_.empty() && profiles_path_.back() != '/') profiles_path_ += '/';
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
  default_condition_.reset();
  default_filters_.reset();
  default_name_.Reset();
  profiles_.Reset();
}

CMBAppSettingsStorage::Filters CMBAppSettingsStorage::ReadFilters(QVN::MB::Group* filtering, bool* whole) {
  *whole = true;
  auto out = std::make_shared<std::vector<Filter>>();
  CKVDPtr<QVN::MB::StringList> names;
  CKVDPtr<QVN::MB::Group> list;
  if (!HasChildGroup(filtering, "FilteringFilters")) return out;
  if (filtering->GetGroup("FilteringFilters", list.Receive()) != 0 || !list ||
      list->GetGroupsList(names.Receive()) != 0 || !names) {
    *whole = false;
    return out;
  }
  for (std::uint32_t i = 0; i < names->GetCount(); ++i) {
    const char* name = names->Get(i);
    CKVDPtr<QVN::MB::Group> group;
    if (!name || list->GetGroup(name, group.Receive()) != 0 || !group) {
      *whole = false;
      continue;
    }
    Filter f;
    f.name = name;
    try {
      f.enabled = CMBSingleSetting("Enabled", group.Get()).GetBoolean();
    } catch (...) {
      vxlshell::LogCurrentException(kSource, __LINE__);
      *whole = false;
      continue;
    }
    if (f.enabled) {
      switch (filtering::utils::read_operand_type(group.Get())) {
        case filtering::CONDITION:
          f.tree = filtering::utils::read_condition(group.Get());
          break;
        case filtering::RULE:
          f.tree = filtering::utils::read_rule_node(group.Get());
          break;
        default:
          break;
      }
      if (!f.tree) {
        *whole = false;
        continue;
      }
    }
    out->push_back(std::move(f));
  }
  return out;
}

void CMBAppSettingsStorage::ReloadProfiles() {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::ReloadProfiles");
  std::lock_guard<std::mutex> serial(reload_lock_);
  // The profiles changed since the reload before this one: a save of theirs may be
  // under way.
  std::unordered_map<std::string, std::uint64_t> changes;
  {
    std::lock_guard<std::mutex> g(changes_lock_);
    changes = profile_changes_;
  }
  auto changing = [&](const std::string& profile) {
    auto now = changes.find(profile);
    if (now == changes.end()) return false;
    auto before = changes_at_reload_.find(profile);
    return before == changes_at_reload_.end() || before->second != now->second;
  };
  ++reloads_;
  std::unordered_map<std::string, Entry> previous;
  {
    boost::shared_lock<boost::shared_mutex> lk(profiles_lock_);
    previous = table_;
  }
  std::unordered_map<std::string, Entry> table;
  CKVDPtr<QVN::MB::StringList> names;
  if (!profiles_ || profiles_->GetGroupsList(names.Receive()) != 0 || !names) {
    if (profiles_ && IsLogLevelEnabled0())
      WriteLog0(kSource, __LINE__, u"ReloadProfiles profiles GetGroupsList() error!");
    // The store could not be read (away, or reconnecting): what was read whole
    // stands, and the whole group is read again a reload's delay later.
    if (profiles_) ScheduleReload();
    return;
  }
  bool kept = false;
  for (std::uint32_t i = 0; i < names->GetCount(); ++i) {
    const char* name = names->Get(i);
    CKVDPtr<QVN::MB::Group> profile, filtering;
    bool ok = name && profiles_->GetGroup(name, profile.Receive()) == 0 && profile &&
              profile->GetGroup("Filtering", filtering.Receive()) == 0 && filtering;
    if (ok) {
      const char* own = profile->GetName();
      const std::string key = own ? own : name;
      Entry& entry = table[key];
      // A profile without a tree has no condition; a tree with a fault is written
      // by the loader and gives none either.
      // The store's changes reach the bus one by one while the tree is read: a tree
      // is taken when a second reading finds the same, so that none is taken that
      // was read partly before a change and partly after it.
      bool torn = false;
      if (HasChildGroup(filtering.Get(), "FilteringCondition")) {
        CKVDPtr<QVN::MB::Group> condition;
        ok = filtering->GetGroup("FilteringCondition", condition.Receive()) == 0 && condition;
        if (ok) entry.condition = filtering::utils::read_condition(condition.Get());
        if (entry.condition) {
          const Tree again = filtering::utils::read_condition(condition.Get());
          if (!SameTree(entry.condition.get(), again.get())) {
            entry.condition.reset();
            torn = true;
          }
        }
      }
      bool whole = true;
      entry.filters = ReadFilters(filtering.Get(), &whole);
      // While the store changes, what does not read whole is being written: the
      // last whole tree stands, and so does the last list when a filter of it is
      // gone or one does not read whole.
      auto old = previous.find(key);
      if ((changing(key) || torn) && old != previous.end()) {
        bool keep = false;
        if (!entry.condition && old->second.condition) {
          entry.condition = old->second.condition;
          keep = true;
        }
        if (old->second.filters) {
          bool lost = !whole;
          for (const Filter& f : *old->second.filters) {
            if (lost) break;
            lost = std::none_of(entry.filters->begin(), entry.filters->end(),
                                [&](const Filter& n) { return n.name == f.name; });
          }
          if (lost) {
            entry.filters = old->second.filters;
            keep = true;
          }
        }
        if (keep) kept = true;
      }
      if (torn) kept = true;
    }
    if (!ok) {
      if (IsLogLevelEnabled3()) WriteLog3(kSource, __LINE__, u"ReloadProfiles GetGroup() call fail!");
      // A profile that could not be opened keeps what was read of it, and is read again.
      auto old = name ? previous.find(name) : previous.end();
      if (old != previous.end()) {
        table[old->first] = old->second;
        kept = true;
      }
    }
  }
  // A reload that could not list the profiles leaves the count where it was, so
  // that the one after it still knows which profiles were being saved.
  changes_at_reload_ = changes;
  // What was kept for a save under way is read again once the store has been
  // quiet for a reload's delay.
  if (kept) ScheduleReload();
  {
    boost::unique_lock<boost::shared_mutex> lk(profiles_lock_);
    table_.swap(table);
  }
  CMBSingleSetting setting;
  setting.m_variable = default_name_;
  const std::string name = setting.GetString();
  boost::unique_lock<boost::shared_mutex> lk(profiles_lock_);
  auto it = table_.find(name);
  if (it != table_.end()) {
    default_condition_ = it->second.condition;
    default_filters_ = it->second.filters;
  } else {
    default_condition_.reset();
    default_filters_.reset();
  }
}

std::unique_ptr<filtering::condition> CMBAppSettingsStorage::GetRuleCondition(const std::string& profile,
                                                                             const VXLCORE::ScanDataInfo& scan,
                                                                             const VXLCORE::DetailDataInfo& detail) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::GetRuleCondition");
  Tree tree;
  {
    boost::shared_lock<boost::shared_mutex> lk(profiles_lock_);
    auto it = table_.find(profile);
    tree = it != table_.end() ? it->second.condition : default_condition_;
  }
  if (!tree) return nullptr;
  return filtering::utils::build_condition(*tree, scan, detail);
}

std::string CMBAppSettingsStorage::GetMatchedFilter(const std::string& profile, const VXLCORE::ScanDataInfo& scan,
                                                    const VXLCORE::DetailDataInfo& detail) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::GetMatchedFilter");
  Filters filters;
  {
    boost::shared_lock<boost::shared_mutex> lk(profiles_lock_);
    auto it = table_.find(profile);
    filters = it != table_.end() ? it->second.filters : default_filters_;
  }
  if (!filters) return std::string();
  for (const Filter& f : *filters) {
    if (!f.enabled || !f.tree) continue;
    try {
      std::unique_ptr<filtering::condition> c = filtering::utils::build_condition(*f.tree, scan, detail);
      if (c && (*c)()) return f.name;
    } catch (...) {
      vxlshell::LogCurrentException(kSource, __LINE__);
    }
  }
  return std::string();
}

void CMBAppSettingsStorage::ScheduleReload() { reload_.Schedule(); }

void CMBAppSettingsStorage::ChangeSeen(const char* path) {
  {
    std::lock_guard<std::mutex> g(changes_lock_);
    const std::string changed = path ? path : "";
    // ".../Profiles/<name>/...": counted for <name>; a change elsewhere (the default
    // profile's name) is counted for none, a reload reading every profile anyway.
    if (!profiles_path_.empty() && changed.size() > profiles_path_.size() &&
        changed.compare(0, profiles_path_.size(), profiles_path_) == 0) {
      const std::size_t end = changed.find('/', profiles_path_.size());
      ++profile_changes_[changed.substr(profiles_path_.size(), end - profiles_path_.size())];
    }
  }
  ScheduleReload();
}

void CMBAppSettingsStorage::OnChangeValue(QVN::MB::Group*, QVN::MB::Variable* variable, QVN::MB::Value*,
                                          QVN::MB::Value*) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::OnChangeValue");
  ChangeSeen(variable ? variable->GetPath() : nullptr);
}

void CMBAppSettingsStorage::OnCreateGroup(QVN::MB::Group*, QVN::MB::Group* created) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::OnAddGroup");
  ChangeSeen(created ? created->GetPath() : nullptr);
}

void CMBAppSettingsStorage::OnRemoveGroup(QVN::MB::Group*, QVN::MB::Group* parent, const char* removed) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::OnRemoveGroup");
  std::string path = parent && parent->GetPath() ? parent->GetPath() : "";
  if (!path.empty() && path.back() != '/') path += '/';
  ChangeSeen(path + (removed ? removed : ""));
}

void CMBAppSettingsStorage::OnChangeValue(QVN::MB::Variable* variable, QVN::MB::Value*, QVN::MB::Value*) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::OnChangeValue");
  ChangeSeen(variable ? variable->GetPath() : nullptr);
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
