#include "scanservice/app_settings.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <future>
#include <stdexcept>

#include "support/string_helpers.h"
#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\MBSettingsStorage.cpp";

using QVN::MB::Group;
using QVN::MB::Value;
using QVN::MB::Variable;

std::u16string Wide(const std::string& text) {
  return QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale());
}

void LogError(int line, const std::u16string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(kSource, line, text);
}
void LogDebug(int line, const std::u16string& text) {
  if (IsLogLevelEnabled3()) WriteLog3(kSource, line, text);
}

Group* AsGroup(QVN::IBase* base) { return dynamic_cast<Group*>(base); }

const char* PathOf(QVN::MB::BaseEntity* e) {
  const char* p = e ? e->GetPath() : nullptr;
  return p ? p : "";
}

// One change of a listened Default group: the variable and its new value.
class CChangeMessage : public QVN::CMessage {
 public:
  CChangeMessage(std::int32_t id, Variable* variable, Value* value) : CMessage(id, 2) {
    this->variable.Assign(variable);
    this->value.Assign(value);
  }
  CKVDPtr<Variable> variable;
  CKVDPtr<Value> value;
};

class CAddGroupMessage : public QVN::CMessage {
 public:
  explicit CAddGroupMessage(Group* g) : CMessage(CMBApplicationSettings::kAddGroupProfile, 2) { group.Assign(g); }
  CKVDPtr<Group> group;
};

class CRemoveGroupMessage : public QVN::CMessage {
 public:
  explicit CRemoveGroupMessage(std::string n) : CMessage(CMBApplicationSettings::kRemoveGroupProfile, 2), name(std::move(n)) {}
  std::string name;
};

// Handled after every message posted before it.
class CFlushMessage : public QVN::CMessage {
 public:
  static constexpr std::int32_t kId = 2099;
  CFlushMessage() : CMessage(kId, 2) {}
  std::promise<void> done;
};

// The pushed variables of one Default group, in comparison order.
enum class Kind { kBool, kStr, kInt };
struct PushRow {
  CMBSingleSetting CMBApplicationSettings::CMBSettingsProfile::*setting;
  const char* name;
  Kind kind;
  const char* function;
};

#define VXL_ROW(n, k) {&CMBApplicationSettings::CMBSettingsProfile::n, #n, Kind::k, "cnx9_Set_" #n}
const PushRow kAntispamRows[] = {
    VXL_ROW(AntispamEnable, kBool),         VXL_ROW(AntispamBWLEnable, kBool),
    VXL_ROW(AntispamRedirectAddress, kStr), VXL_ROW(AntispamBWL, kStr),
    VXL_ROW(AntispamSubjectPrefix, kStr),   VXL_ROW(AntispamExactlyAction, kInt),
    VXL_ROW(AntispamProbablyAction, kInt),  VXL_ROW(AntispamDefaultAction, kInt),
};
const PushRow kAntivirusRows[] = {
    VXL_ROW(AntivirusIncurableAction, kInt),
    VXL_ROW(AntivirusCurableAction, kInt),
    VXL_ROW(AntivirusSuspiciousAction, kInt),
};
const PushRow kScannerRows[] = {
    VXL_ROW(ScannerActionsAdware, kInt),          VXL_ROW(ScannerActionsDialer, kInt),
    VXL_ROW(ScannerActionsHacktool, kInt),        VXL_ROW(ScannerActionsJoke, kInt),
    VXL_ROW(ScannerActionsRiskware, kInt),        VXL_ROW(ScannerUseHeuristic, kBool),
    VXL_ROW(ScannerCheckArchives, kBool),         VXL_ROW(ScannerCheckContainers, kBool),
    VXL_ROW(ScannerTreatPswrdArchivesAsBad, kBool),
};
#undef VXL_ROW

const char* const kUpdateFailure[] = {
    "VXLScanAgent to HQ: update_antispam_settings failed!",
    "VXLScanAgent to HQ: update_antivirus_settings failed!",
    "VXLScanAgent to HQ: update_scanner_settings failed!",
};
const char16_t* const kUpdateScope[] = {
    u"CMBApplicationSettings::update_antispam_settings",
    u"CMBApplicationSettings::update_antivirus_settings",
    u"CMBApplicationSettings::update_scanner_settings",
};

}  // namespace

// ---- helpers shared by the service ---------------------------------------------------

const char* HQSenderResultName(std::int32_t code) {
  static const char* const kNames[] = {
      "HQINFO_SENDER_API_OK",
      "HQINFO_SENDER_API_UNKNOWN_ERROR",
      "HQINFO_SENDER_API_RUNTIME_EXCEPTION",
      "HQINFO_SENDER_API_PROTOCOL_EXCEPTION",
      "HQINFO_SENDER_API_CLIENT_WAIT_TIME_OUT",
      "HQINFO_SENDER_API_CLIENT_NOT_CONNECTED",
      "HQINFO_SENDER_API_CLIENT_DISCONNECTED",
      "HQINFO_SENDER_API_CLIENT_RECONNECTED",
      "HQINFO_SENDER_API_PROP_NOT_IMPL",
  };
  if (code < 0 || code > 8) return "HQINFO_SENDER_API_UNEXPECTED_ERROR";
  return kNames[code];
}

void CheckHQSenderResult(std::int32_t code) {
  if (code != 0) throw std::runtime_error(HQSenderResultName(code));
}

std::size_t SplitTokens(const std::u16string& text, const std::u16string& delimiters,
                        std::vector<std::u16string>& pieces) {
  pieces.clear();
  std::u16string cur;
  for (char16_t c : text) {
    if (delimiters.find(c) != std::u16string::npos) {
      if (!cur.empty()) pieces.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(cur);
  return pieces.size();
}

// ---- profile -------------------------------------------------------------------------

bool CMBApplicationSettings::CMBSettingsProfile::BindApplicationGroup(QVN::IBase* base) {
  Group* group = AsGroup(base);
  if (!group) return false;
  // Each value is asked for once here, so that a check finds every setting it needs where
  // the bus keeps the values it read, also one of an action it has not yet taken, while the
  // store is away.
#define VXL_X(name, sub) \
  name.Open(#name, group, sub); \
  name.Prefetch();
  VXL_SCAN_PROFILE_VARIABLES(VXL_X)
#undef VXL_X
  return true;
}

void CMBApplicationSettings::CMBSettingsProfile::Unbind() {
#define VXL_X(name, sub) name.m_variable.Reset();
  VXL_SCAN_PROFILE_VARIABLES(VXL_X)
#undef VXL_X
}

// ---- the settings' queue thread ------------------------------------------------------

class CMBApplicationSettings::CQueue : public QVN::CQueueThread {
 public:
  explicit CQueue(CMBApplicationSettings* owner) : CQueueThread(std::string()), owner_(owner) {}

 protected:
  void OnMessage(QVN::CMessage* message) override { owner_->OnHandleMessage(message); }

 private:
  CMBApplicationSettings* owner_;
};

CMBApplicationSettings::CMBApplicationSettings() = default;

CMBApplicationSettings::~CMBApplicationSettings() { Unbind(); }

// ---- join and leave ------------------------------------------------------------------

bool CMBApplicationSettings::BindRootGroup(QVN::IBase* base) {
  Group* root = AsGroup(base);
  if (!root) return false;
  CKVDPtr<Group> g;
  g.Assign(root);
  for (const char* name : {"KVD_1.0", "Security", "Users", "root"}) {
    g = OpenChildGroup(g.Get(), name);
    if (!g) return false;
  }
  RootPassword.Open("Password", g.Get());
  return true;
}

bool CMBApplicationSettings::BindApplicationGroup(QVN::IBase* base) {
  Group* app = AsGroup(base);
  if (!app) return false;
  CKVDPtr<Group> settings = OpenChildGroup(app, "Application Settings");
  if (!settings) return false;
  CKVDPtr<Group> statistics = OpenChildGroup(app, "Application Statistics");
  if (!statistics) return false;
  CKVDPtr<Group> localization = OpenChildGroup(app, "Application Localization");
  if (!localization) return false;

  // As a profile's values (see CMBSettingsProfile::BindApplicationGroup), each asked for once.
#define VXL_X(name, sub) \
  name.Open(#name, settings.Get(), sub); \
  name.Prefetch();
  VXL_SCAN_APP_SETTINGS(VXL_X)
#undef VXL_X
  ExecutionLoading.BindLoading(statistics.Get());
  NotifQueueSize.Bind("NotifQueueSize", "NotifCountRulesSet", statistics.Get());
#define VXL_X(name) name.Bind(#name, "CountRulesSet", statistics.Get());
  VXL_SCAN_COUNTERS(VXL_X)
#undef VXL_X
  FullVersionInfo.BindVersionInfo(statistics.Get());
#define VXL_X(name)                          \
  Word.name.Bind(#name, localization.Get()); \
  Word.name.Prefetch();
  VXL_SCAN_WORDS(VXL_X)
#undef VXL_X

  CKVDPtr<QVN::MB::StringList> names;
  CKVDPtr<Group> profiles = OpenChildGroup(settings.Get(), "Profiles");
  if (!profiles || profiles->GetGroupsList(names.Receive()) != 0 || !names) return false;
  {
    std::lock_guard<std::mutex> lk(groups_lock_);
    profiles_ = profiles;
  }
  {
    std::lock_guard<std::mutex> lk(queue_lock_);
    queue_.reset(new CQueue(this));
    queue_->Start();
  }
  for (std::uint32_t i = 0; i < names->GetCount(); ++i) {
    const char* name = names->Get(i);
    if (!name) continue;
    CKVDPtr<Group> child;
    if (profiles->GetGroup(name, child.Receive()) != 0 || !child) continue;
    auto profile = std::make_shared<CMBSettingsProfile>();
    if (!profile->BindApplicationGroup(child.Get())) continue;
    boost::unique_lock<boost::upgrade_mutex> lk(profile_lock_);
    table_[name] = profile;
  }
  std::string defaultName;
  try {
    defaultName = DefaultProfileName.GetString();
  } catch (const std::exception& e) {
    // Without the default profile's name the service cannot choose profiles:
    // the join fails, and nothing of it stays bound.
    LogError(__LINE__, Wide(e.what()));
    Unbind();
    return false;
  }
  default_ = get_SettingsProfile(defaultName);
  update_ = default_.second;
  return true;
}

void CMBApplicationSettings::Unbind() {
  CKVDPtr<Group> profiles;
  {
    std::lock_guard<std::mutex> lk(groups_lock_);
    profiles = profiles_;
  }
  if (profiles && listening_profiles_) profiles->RemoveListener(this);
  listening_profiles_ = false;
  stop_update();
  // The queue ends after the messages already posted.
  std::unique_ptr<CQueue> queue;
  {
    std::lock_guard<std::mutex> lk(queue_lock_);
    queue = std::move(queue_);
  }
  if (queue) queue->Stop();
  queue.reset();
  {
    std::lock_guard<std::mutex> lk(groups_lock_);
    profiles_.Reset();
  }
  default_ = ProfileEntry();
  update_.reset();
  {
    boost::unique_lock<boost::upgrade_mutex> lk(profile_lock_);
    table_.clear();
  }
  RootPassword.m_variable.Reset();
#define VXL_X(name, sub) name.m_variable.Reset();
  VXL_SCAN_APP_SETTINGS(VXL_X)
#undef VXL_X
#define VXL_X(name) name.m_variable.Reset();
  VXL_SCAN_COUNTERS(VXL_X)
#undef VXL_X
  ExecutionLoading.m_variable.Reset();
  NotifQueueSize.m_variable.Reset();
  FullVersionInfo.m_variable.Reset();
#define VXL_X(name) Word.name.Unbind();
  VXL_SCAN_WORDS(VXL_X)
#undef VXL_X
}

// ---- profiles ------------------------------------------------------------------------

CMBApplicationSettings::ProfileEntry CMBApplicationSettings::get_SettingsProfile(const std::string& name) {
  boost::shared_lock<boost::upgrade_mutex> lk(profile_lock_);
  auto it = table_.find(name);
  if (it != table_.end()) return ProfileEntry(it->first, it->second);
  return default_;
}

std::vector<std::string> CMBApplicationSettings::ProfileNames() {
  std::vector<std::string> out;
  {
    boost::shared_lock<boost::upgrade_mutex> lk(profile_lock_);
    for (auto& e : table_) out.push_back(e.first);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::uint32_t CMBApplicationSettings::add_profiles_group_listener() {
  CTraceScope scope(kSource, __LINE__, u"CMBApplicationSettings::add_profiles_group_listener");
  if (!profiles_) return 1;
  const std::uint32_t rc = profiles_->AddListener(this);
  if (rc == 0) listening_profiles_ = true;
  return rc;
}

void CMBApplicationSettings::OnAddGroupProfile(Group* group) {
  auto profile = std::make_shared<CMBSettingsProfile>();
  if (!profile->BindApplicationGroup(group)) return;
  const char* n = group->GetName();
  const std::string name = n ? n : "";
  {
    boost::unique_lock<boost::upgrade_mutex> lk(profile_lock_);
    table_[name] = profile;
  }
  LogDebug(__LINE__, u"Add Profile = " + Wide(name));
}

void CMBApplicationSettings::OnRemoveGroupProfile(const std::string& name) {
  {
    // Readers go on while the name is looked up.
    boost::shared_lock<boost::upgrade_mutex> lk(profile_lock_);
    if (table_.find(name) == table_.end()) return;
  }
  ProfilePtr removed;  // released outside the lock
  {
    // An exclusive lock (not an upgrade): it keeps new readers back while it
    // waits, so lookups on many threads cannot hold the removal off.
    boost::unique_lock<boost::upgrade_mutex> lk(profile_lock_);
    auto it = table_.find(name);
    if (it == table_.end()) return;
    removed = it->second;
    table_.erase(it);
  }
  LogDebug(__LINE__, u"Remove Profile = " + Wide(name));
}

bool CMBApplicationSettings::OnRemovingGroup(Group* group, Group* groupToRemove) {
  CTraceScope scope(kSource, __LINE__, u"CMBApplicationSettings::OnRemovingGroup");
  std::string defaultName;
  try {
    defaultName = DefaultProfileName.GetString();
  } catch (const std::exception& e) {
    // Without the name nothing can be protected: the removal goes on.
    LogError(__LINE__, Wide(e.what()));
    return true;
  }
  const char* name = groupToRemove ? groupToRemove->GetName() : nullptr;
  return !(name && defaultName == name);
}

// ---- bus events ----------------------------------------------------------------------

CKVDPtr<Group> CMBApplicationSettings::ListenedProfiles(Group* group) {
  std::lock_guard<std::mutex> lk(groups_lock_);
  if (!group || !profiles_ || group != profiles_.Get()) return CKVDPtr<Group>();
  return profiles_;
}

void CMBApplicationSettings::Post(QVN::CMessage* message) {
  std::lock_guard<std::mutex> lk(queue_lock_);
  if (!queue_ || queue_->Push(message) != 0) message->Release();
}

void CMBApplicationSettings::OnChangeValue(Group* group, Variable* variable, Value* /*oldValue*/, Value* newValue) {
  if (!group) return;
  std::int32_t id = 0;
  {
    std::lock_guard<std::mutex> lk(groups_lock_);
    if (antispam_ && group == antispam_.Get())
      id = kChangeAntispam;
    else if (antivirus_ && group == antivirus_.Get())
      id = kChangeAntivirus;
    else if (scanner_ && group == scanner_.Get())
      id = kChangeScanner;
    else
      return;
  }
  Post(new CChangeMessage(id, variable, newValue));
}

void CMBApplicationSettings::OnCreateGroup(Group* group, Group* newGroup) {
  CKVDPtr<Group> profiles = ListenedProfiles(group);
  if (!profiles || !newGroup) return;
  const std::string path = PathOf(newGroup);
  if (path.size() <= 2) return;
  const std::size_t slash = path.rfind('/', path.size() - 2);
  if (slash == std::string::npos) return;
  if (path.substr(0, slash + 1) != PathOf(profiles.Get())) return;
  Post(new CAddGroupMessage(newGroup));
  LogDebug(__LINE__, u"Push on add a group with Path = " + Wide(path));
}

void CMBApplicationSettings::OnRemoveGroup(Group* group, Group* parentGroup, const char* removedName) {
  CKVDPtr<Group> profiles = ListenedProfiles(group);
  if (!profiles || !parentGroup || !removedName) return;
  const std::string profilesPath = PathOf(profiles.Get());
  if (profilesPath != PathOf(parentGroup)) return;
  Post(new CRemoveGroupMessage(removedName));
  LogDebug(__LINE__, u"Push on remove a group with Path = " + Wide(profilesPath + removedName));
}

void CMBApplicationSettings::Flush() {
  auto* m = new CFlushMessage();
  std::future<void> done = m->done.get_future();
  {
    std::lock_guard<std::mutex> lk(queue_lock_);
    if (!queue_ || queue_->IsOwnThread()) {
      m->Release();
      return;
    }
    if (queue_->Push(m) != 0) {
      m->Release();
      return;
    }
  }
  done.wait();
}

void CMBApplicationSettings::OnHandleMessage(QVN::CMessage* message) {
  switch (message->GetId()) {
    case kChangeAntispam:
    case kChangeAntivirus:
    case kChangeScanner: {
      auto* m = static_cast<CChangeMessage*>(message);
      update_settings(message->GetId() - kChangeAntispam, m->variable.Get(), m->value.Get());
      break;
    }
    case kAddGroupProfile:
      OnAddGroupProfile(static_cast<CAddGroupMessage*>(message)->group.Get());
      break;
    case kRemoveGroupProfile:
      OnRemoveGroupProfile(static_cast<CRemoveGroupMessage*>(message)->name);
      break;
    case CFlushMessage::kId:
      static_cast<CFlushMessage*>(message)->done.set_value();
      break;
    default:
      break;
  }
}

// ---- central-server push -------------------------------------------------------------

bool CMBApplicationSettings::get_groups_for_update() {
  CTraceScope scope(kSource, __LINE__, u"CMBApplicationSettings::get_groups_for_update");
  CKVDPtr<Group> def = OpenChildGroup(profiles_.Get(), "Default");
  if (!def) {
    LogError(__LINE__, u"VXLScanAgent from KVD: can't get \"Default\" group for update!");
    return false;
  }
  struct {
    CKVDPtr<Group>* holder;
    const char* name;
    const char16_t* text;
  } groups[] = {
      {&antispam_, "Antispam", u"VXLScanAgent from KVD: can't get \"Antispam\" group for update!"},
      {&antivirus_, "Antivirus", u"VXLScanAgent from KVD: can't get \"Antivirus\" group for update!"},
      {&scanner_, "Scanner", u"VXLScanAgent from KVD: can't get \"Scanner\" group for update!"},
  };
  for (auto& g : groups) {
    CKVDPtr<Group> opened = OpenChildGroup(def.Get(), g.name);
    if (!opened) {
      LogError(__LINE__, g.text);
      return false;
    }
    std::lock_guard<std::mutex> lk(groups_lock_);
    *g.holder = std::move(opened);
  }
  return true;
}

bool CMBApplicationSettings::add_listeners_for_update() {
  CTraceScope scope(kSource, __LINE__, u"CMBApplicationSettings::add_listeners_for_update");
  struct {
    CKVDPtr<Group>* holder;
    const char16_t* text;
  } groups[] = {
      {&antispam_, u"VXLScanAgent to KVD: can't add listener to \"Antispam\" group!"},
      {&antivirus_, u"VXLScanAgent to KVD: can't add listener to \"Antivirus\" group!"},
      {&scanner_, u"VXLScanAgent to KVD: can't add listener to \"Scanner\" group!"},
  };
  for (auto& g : groups) {
    CKVDPtr<Group> held;
    {
      std::lock_guard<std::mutex> lk(groups_lock_);
      held = *g.holder;
    }
    if (!held || held->AddListener(this) != 0) {
      LogError(__LINE__, g.text);
      return false;
    }
  }
  return true;
}

void CMBApplicationSettings::stop_update() {
  CTraceScope scope(kSource, __LINE__, u"CMBApplicationSettings::stop_update");
  for (CKVDPtr<Group>* g : {&antispam_, &antivirus_, &scanner_}) {
    CKVDPtr<Group> held;
    {
      std::lock_guard<std::mutex> lk(groups_lock_);
      held = std::move(*g);
    }
    // Outside the lock: the bus may be calling this object's listener operations.
    if (held) held->RemoveListener(this);
  }
}

void CMBApplicationSettings::set_central_push(ICentralSettingsPush* push) { push_.store(push); }

void CMBApplicationSettings::update_settings(int group, Variable* variable, Value* newValue) {
  CTraceScope scope(kSource, __LINE__, kUpdateScope[group]);
  try {
    if (!newValue || !newValue->IsSet()) throw std::runtime_error("GET_PROP_VALUE: new value is empty!");
    const PushRow* rows = group == 0 ? kAntispamRows : group == 1 ? kAntivirusRows : kScannerRows;
    const std::size_t count = group == 0   ? std::size(kAntispamRows)
                              : group == 1 ? std::size(kAntivirusRows)
                                           : std::size(kScannerRows);
    // Without an update profile nothing can match: the change is not pushed.
    ProfilePtr profile = update_;
    if (!profile) return;
    const PushRow* row = nullptr;
    for (std::size_t i = 0; i < count && !row; ++i)
      if (variable && ((*profile).*(rows[i].setting)).m_variable.Get() == variable) row = &rows[i];
    if (!row) return;

    std::int32_t value = 0;
    std::string text;
    switch (row->kind) {
      case Kind::kBool: {
        bool b = false;
        if (newValue->GetBoolean(&b) != 0) throw std::runtime_error(std::string("BOOL_PROP_FROM_KVD can't read ") + row->name);
        value = b ? 1 : 0;
        LogDebug(__LINE__, u"SET_FROM_KVD_TO_HQ_PROP_BOOL: try " + Wide(row->name) + u" = " + (b ? u"1" : u"0"));
        break;
      }
      case Kind::kStr: {
        const char* s = nullptr;
        if (newValue->GetString(&s) != 0) throw std::runtime_error(std::string("STR_PROP_FROM_KVD can't read ") + row->name);
        text = s ? s : "";
        LogDebug(__LINE__, u"SET_FROM_KVD_TO_HQ_PROP_STR: " + Wide(row->name) + u" = " + Wide(text));
        break;
      }
      case Kind::kInt: {
        if (newValue->GetInt32(&value) != 0) throw std::runtime_error(std::string("INT_PROP_FROM_KVD can't read ") + row->name);
        LogDebug(__LINE__, u"SET_FROM_KVD_TO_HQ_PROP_INT: " + Wide(row->name) + u" = " + Wide(std::to_string(value)));
        break;
      }
    }
    ICentralSettingsPush* push = push_.load();
    // After the link was freed nothing reaches it: the change counts as
    // refused by a disconnected link.
    std::int32_t rc = 6;
    if (push) rc = row->kind == Kind::kStr ? push->SetText(row->function, text.c_str()) : push->SetInt(row->function, value);
    if (rc < 0 || rc > 7) rc = 9;
    CheckHQSenderResult(rc);
  } catch (const std::exception& e) {
    LogError(__LINE__, Wide(e.what()));
  } catch (...) {
    LogError(__LINE__, Wide(kUpdateFailure[group]));
  }
}

// ---- template variables --------------------------------------------------------------

void CMBApplicationSettings::AddStandardTemplateVariables(TemplateVariables& map) {
  map[u"ApplicationName"] = Word.FullAppName.GetValue();
  map[u"NewLine"] = DecodeCharCodes(Word.NewLine.GetValue());
  map[u"FEFF"] = DecodeCharCodes(Word.FEFF.GetValue());
}

void CMBApplicationSettings::AddDataTypeTemplateVariable(std::int32_t dataType, TemplateVariables& map) {
  mb_localized_word& w = dataType == 1 ? Word.File : dataType == 2 ? Word.Message : Word.UnknownDataType;
  map[u"DataType"] = w.GetValue();
}

void CMBApplicationSettings::AddScanActionTemplateVariable(std::int32_t action, TemplateVariables& map) {
  mb_localized_word* words[] = {&Word.MovedToQuarantine, &Word.Deleted, &Word.Skipped,    &Word.Cured,
                                &Word.ChangedSubj,       &Word.Blocked, &Word.Trusted,    &Word.Redirected,
                                &Word.Junk,              &Word.MovedToQuarantine};
  mb_localized_word& w = action >= 0 && action <= 9 ? *words[action] : Word.UnknownScanAction;
  map[u"ScanAction"] = w.GetValue();
}

std::u16string CMBApplicationSettings::GetUrlCategoryWord(std::int32_t category) {
  mb_localized_word* words[] = {
      &Word.UrlCatMalware,      &Word.UrlCatScamAndFraud,  &Word.UrlCatAdultContent,  &Word.UrlCatViolence,
      &Word.UrlCatWeapons,      &Word.UrlCatGambling,      &Word.UrlCatOnlineGames,   &Word.UrlCatPiracy,
      &Word.UrlCatDrugs,        &Word.UrlCatObscenceLang,  &Word.UrlCatChats,         &Word.UrlCatTerrorism,
      &Word.UrlCatE_Mail,       &Word.UrlCatSocialNet,     &Word.UrlCatUserWhiteList, &Word.UrlCatUserBlackList,
      &Word.UrlCatUserTrustList};
  mb_localized_word& w = category >= 0 && category <= 16 ? *words[category] : Word.UrlUnknownCategory;
  return w.GetValue();
}

std::u16string CMBApplicationSettings::DecodeCharCodes(const std::u16string& text) {
  std::vector<std::u16string> pieces;
  SplitTokens(text, u"\\", pieces);
  std::u16string out;
  for (const auto& p : pieces) {
    std::size_t i = 0;
    if (p.size() >= 2 && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) i = 2;
    // The leading hexadecimal digits; none gives 0. Only the low 16 bits are kept.
    std::uint32_t value = 0;
    for (; i < p.size(); ++i) {
      const char16_t c = p[i];
      const int d = c >= u'0' && c <= u'9'   ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
      if (d < 0) break;
      value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char16_t>(value & 0xFFFF);
  }
  return out;
}
