#include "settings_storage.h"

#include <boost/thread/locks.hpp>

#include "rules/conditions_utils.h"
#include "shell/component_shell.h"
#include "support/mb_settings.h"
#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\MBSettingsStorage.cpp";

class COnChangeEntityMessage {
 public:
  virtual ~COnChangeEntityMessage() = default;
};

class COnReloadProfilesMessage : public COnChangeEntityMessage, public QVN::CMessage {
 public:
  COnReloadProfilesMessage() : QVN::CMessage(CMBAppSettingsStorage::kReloadMessageId, 2) {}
};

}  // namespace

// The storage's own message thread (unnamed).
class CMBAppSettingsStorage::CQueue : public QVN::CQueueThread {
 public:
  explicit CQueue(CMBAppSettingsStorage* owner) : owner_(owner) {}
  ~CQueue() override { Stop(); }

 protected:
  void OnMessage(QVN::CMessage* message) override { owner_->OnMessage(message); }

 private:
  CMBAppSettingsStorage* owner_;
};

CMBAppSettingsStorage::CMBAppSettingsStorage() = default;

CMBAppSettingsStorage::~CMBAppSettingsStorage() { ReleaseContainer(); }

bool CMBAppSettingsStorage::FillContainer(QVN::IBase* root) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::FillContainer");
  auto* group = dynamic_cast<QVN::MB::Group*>(root);
  if (!group) return false;
  CKVDPtr<QVN::MB::Group> settings;
  if (group->GetGroup("Application Settings", settings.Receive()) != 0 || !settings) return false;
  GetSettingVariable(default_name_, "DefaultProfileName", settings.Get());
  queue_ = std::make_unique<CQueue>(this);
  queue_->Start();
  reload_delay_ = 3;
  timer_ = std::make_unique<QVN::CTimerThread>();
  {
    boost::unique_lock<boost::shared_mutex> lk(event_lock_);
    reload_id_ = 0;
  }
  timer_->Start();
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
  {
    boost::unique_lock<boost::shared_mutex> lk(event_lock_);
    const std::uint32_t id = reload_id_.load();
    if (id != 0 && id != kReleased && timer_) timer_->RemoveListener(id);
    reload_id_ = kReleased;
  }
  if (timer_) timer_->Stop();
  if (queue_) queue_->Stop();
  timer_.reset();
  queue_.reset();
  boost::unique_lock<boost::shared_mutex> lk(profiles_lock_);
  table_.clear();
  default_condition_.Reset();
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
      CKVDPtr<QVN::MB::Group>& entry = table_[own ? own : name];
      ok = filtering->GetGroup("FilteringCondition", entry.Receive()) == 0 && entry;
      if (!ok) entry.Reset();
    }
    if (!ok && IsLogLevelEnabled3()) WriteLog3(kSource, __LINE__, u"ReloadProfiles GetGroup() call fail!");
  }
  CMBSingleSetting setting;
  setting.m_variable = default_name_;
  const std::string name = setting.GetString();
  auto it = table_.find(name);
  if (it != table_.end())
    default_condition_ = it->second;
  else
    default_condition_.Reset();
}

std::unique_ptr<filtering::condition> CMBAppSettingsStorage::GetRuleCondition(const std::string& profile,
                                                                             const VXLCORE::ScanDataInfo& scan,
                                                                             const VXLCORE::DetailDataInfo& detail) {
  CTraceScope scope(kSource, __LINE__, u"CMBAppSettingsStorage::GetRuleCondition");
  boost::shared_lock<boost::shared_mutex> lk(profiles_lock_);
  auto it = table_.find(profile);
  QVN::MB::Group* group = it != table_.end() ? it->second.Get() : default_condition_.Get();
  if (!group) return nullptr;
  return filtering::utils::load_condition(group, scan, detail);
}

void CMBAppSettingsStorage::ScheduleReload() {
  {
    boost::shared_lock<boost::shared_mutex> lk(event_lock_);
    if (reload_id_.load() != 0) return;
  }
  boost::unique_lock<boost::shared_mutex> lk(event_lock_);
  if (reload_id_.load() != 0 || !timer_) return;
  reload_id_ = timer_->AddListener(this, static_cast<std::int32_t>(reload_delay_), false);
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

std::int32_t CMBAppSettingsStorage::OnTimer(std::uint32_t id) {
  // Called under the timer's listener lock: no event lock here.
  if (id != 0 && id == reload_id_.load()) {
    if (queue_) queue_->Push(new COnReloadProfilesMessage());
    reload_id_ = 0;
  }
  return 0;
}

void CMBAppSettingsStorage::OnMessage(QVN::CMessage* message) {
  if (message->GetId() != kReloadMessageId) return;
  try {
    ReloadProfiles();
  } catch (...) {
    // An unreadable "DefaultProfileName": the table is rebuilt, the default
    // tree stays; the thread goes on.
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}
