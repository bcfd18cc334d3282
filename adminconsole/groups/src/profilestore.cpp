#include "adminconsole/groups/profilestore.h"

#include <algorithm>
#include <map>

#include "adminconsole/groups/itemlist.h"
#include "confclient/confclient.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

// The store's groups nest only so deep; a copy never goes further.
constexpr int kMaxCopyDepth = 64;

const char16_t kFile[] = u"groups/profilestore.cpp";

std::u16string Wide(const std::string& s) {
  return QVN::StringHelpers::ConvertToWide(s, QVN::StringHelpers::GetUtf8Locale());
}
void TraceError(int line, const std::string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(kFile, line, Wide(text));
}
void TraceDebug(int line, const std::string& text) {
  if (IsLogLevelEnabled3()) WriteLog3(kFile, line, Wide(text));
}

template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

}  // namespace

std::string ProfilePath(const std::string& name) { return kProfilesPath + name + "/"; }
std::string PriorityPath(const std::string& name) { return kProfilesPath + name + "/ProfilePriority"; }
std::string GroupPath(const std::string& name) { return kGroupsPath + name + "/"; }

// ------------------------------------------------------------------ store calls

std::uint32_t SettingsAccess::Refused(const std::string&) { return 8; }

std::uint32_t SettingsAccess::GetGroupsList(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  if (!sync_) return 6;
  Released<QVN::MS::StringList> list;
  std::uint32_t r = sync_->GetGroupsList(path.c_str(), &list.p);
  if (r != 0) return r;
  if (!list.p) return 6;
  for (std::uint32_t i = 0; i < list.p->GetCount(); ++i) {
    const char* item = list.p->GetItem(i);
    if (item) names->emplace_back(item);
  }
  return 0;
}

bool SettingsAccess::IsGroupExists(const std::string& path) {
  if (!sync_) return true;
  std::string parent = path;
  if (!parent.empty() && parent.back() == '/') parent.pop_back();
  std::size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return true;
  std::string name = parent.substr(slash + 1);
  parent.resize(slash + 1);
  std::vector<std::string> names;
  std::uint32_t r = GetGroupsList(parent, &names);
  if (r == 2) return false;  // not even the parent exists
  if (r != 0) return true;
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::uint32_t SettingsAccess::CopyInto(const std::string& from, const std::string& to, int depth) {
  if (depth > kMaxCopyDepth) return 6;
  Released<QVN::MS::StringList> vars;
  std::uint32_t r = sync_->GetVariablesList(from.c_str(), &vars.p);
  if (r != 0) return r;  // 2: there is no such group
  r = sync_->CreateGroup(to.c_str());
  if (r != 0) return r;
  for (std::uint32_t i = 0; vars.p && i < vars.p->GetCount(); ++i) {
    const char* name = vars.p->GetItem(i);
    if (!name) continue;
    std::string src = from + name, dst = to + name;
    Released<QVN::MS::Value> v;
    r = sync_->GetValue(src.c_str(), &v.p);
    if (r != 0) return r;
    if (!v.p) return 6;
    std::uint32_t attrs = v.p->GetAttributes();
    switch (v.p->GetType()) {
      case 0: { std::int32_t x = 0; v.p->GetInt32(&x); r = sync_->SetInt32Value(dst.c_str(), x, attrs); break; }
      case 1: { std::int64_t x = 0; v.p->GetInt64(&x); r = sync_->SetInt64Value(dst.c_str(), x, attrs); break; }
      case 2: { std::uint32_t x = 0; v.p->GetUInt32(&x); r = sync_->SetUInt32Value(dst.c_str(), x, attrs); break; }
      case 3: { std::uint64_t x = 0; v.p->GetUInt64(&x); r = sync_->SetUInt64Value(dst.c_str(), x, attrs); break; }
      case 4: { float x = 0; v.p->GetFloat(&x); r = sync_->SetFloatValue(dst.c_str(), x, attrs); break; }
      case 5: { double x = 0; v.p->GetDouble(&x); r = sync_->SetDoubleValue(dst.c_str(), x, attrs); break; }
      case 6: { const char* x = ""; v.p->GetString(&x); r = sync_->SetStringValue(dst.c_str(), x ? x : "", attrs); break; }
      case 7: { std::uint8_t x = 0; v.p->GetBoolean(&x); r = sync_->SetBooleanValue(dst.c_str(), x, attrs); break; }
      case 8: { std::uint64_t x = 0; v.p->GetTime(&x); r = sync_->SetTimeValue(dst.c_str(), x, attrs); break; }
      case 9: {
        const char* d = nullptr;
        std::uint32_t n = 0;
        v.p->GetBinary(&d, &n);
        r = sync_->SetBinaryValue(dst.c_str(), d ? d : "", d ? n : 0, attrs);
        break;
      }
      case 10: { const char* x = ""; v.p->GetPassword(&x); r = sync_->SetPasswordValue(dst.c_str(), x ? x : "", attrs); break; }
      default: r = 0; break;  // a variable without a value: nothing to copy
    }
    if (r != 0) return r;
  }
  std::vector<std::string> children;
  r = GetGroupsList(from, &children);
  if (r != 0 && r != 2) return r;
  for (const auto& child : children) {
    r = CopyInto(from + child + "/", to + child + "/", depth + 1);
    if (r != 0) return r;
  }
  return 0;
}

std::uint32_t SettingsAccess::CopyGroup(const std::string& from, const std::string& to) {
  if (!CanWrite()) return Refused(to);
  if (!sync_) return 6;
  if (IsGroupExists(to)) return 3;
  std::uint32_t r = CopyInto(from, to, 0);
  if (r != 0) sync_->RemoveGroup(to.c_str());  // no half copy stays behind
  return r;
}

std::uint32_t SettingsAccess::RenameGroup(const std::string& from, const std::string& to) {
  std::uint32_t r = CopyGroup(from, to);
  if (r != 0) return r;
  r = sync_->RemoveGroup(from.c_str());
  if (r != 0) sync_->RemoveGroup(to.c_str());  // the source stays as it was
  return r;
}

std::uint32_t SettingsAccess::RemoveGroup(const std::string& path) {
  if (!CanWrite()) return Refused(path);
  return sync_ ? sync_->RemoveGroup(path.c_str()) : 6;
}

std::uint32_t SettingsAccess::SharedRemoveGroup(const std::string& path) {
  if (!CanWrite()) return Refused(path);
  return sync_ ? sync_->SharedRemoveGroup(path.c_str()) : 6;
}

std::uint32_t SettingsAccess::CreateGroup(const std::string& path) {
  if (!CanWrite()) return Refused(path);
  return sync_ ? sync_->CreateGroup(path.c_str()) : 6;
}

bool SettingsAccess::GetSetting(const std::string& path, std::int32_t* value) {
  if (!sync_) return false;
  Released<QVN::MS::Value> v;
  if (sync_->GetValue(path.c_str(), &v.p) != 0 || !v.p) return false;
  return v.p->GetInt32(value) == 0;
}

bool SettingsAccess::GetSetting(const std::string& path, bool* value) {
  if (!sync_) return false;
  Released<QVN::MS::Value> v;
  if (sync_->GetValue(path.c_str(), &v.p) != 0 || !v.p) return false;
  std::uint8_t b = 0;
  if (v.p->GetBoolean(&b) != 0) return false;
  *value = b != 0;
  return true;
}

bool SettingsAccess::GetSetting(const std::string& path, std::string* value) {
  if (!sync_) return false;
  Released<QVN::MS::Value> v;
  if (sync_->GetValue(path.c_str(), &v.p) != 0 || !v.p) return false;
  const char* s = nullptr;
  if (v.p->GetString(&s) != 0) return false;
  *value = s ? s : "";
  return true;
}

std::uint32_t SettingsAccess::SetSetting(const std::string& path, std::int32_t value) {
  if (!CanWrite()) return Refused(path);
  return sync_ ? sync_->SetInt32Value(path.c_str(), value, 0) : 6;
}

std::uint32_t SettingsAccess::SetSetting(const std::string& path, bool value) {
  if (!CanWrite()) return Refused(path);
  return sync_ ? sync_->SetBooleanValue(path.c_str(), value ? 1 : 0, 0) : 6;
}

std::uint32_t SettingsAccess::SetSetting(const std::string& path, const std::string& value) {
  if (!CanWrite()) return Refused(path);
  return sync_ ? sync_->SetStringValue(path.c_str(), value.c_str(), 0) : 6;
}

// ------------------------------------------------------------------ profiles

bool ProfileOps::ReadPriorities(const std::vector<std::string>& names, std::vector<ProfileEntry>* ascending) {
  std::map<std::int32_t, std::string> byPriority;
  for (const auto& name : names) {
    std::int32_t p = 0;
    if (!store_.GetSetting(PriorityPath(name), &p)) return false;
    byPriority.emplace(p, name);  // the first listed keeps a shared priority
  }
  ascending->clear();
  for (auto& [p, name] : byPriority) ascending->push_back({name, p});
  return true;
}

bool ProfileOps::List(std::vector<ProfileEntry>* profiles) {
  profiles->clear();
  std::vector<std::string> names;
  if (store_.GetGroupsList(kProfilesPath, &names) != 0) return false;
  maxPriority_ = 0;
  std::vector<ProfileEntry> ascending;
  if (!ReadPriorities(names, &ascending)) return false;
  for (const auto& e : ascending) maxPriority_ = std::max(maxPriority_, e.priority);
  TraceDebug(__LINE__, "MaxPriority = " + std::to_string(maxPriority_));
  profiles->assign(ascending.rbegin(), ascending.rend());
  return true;
}

OpResult ProfileOps::CreateProfile(const std::string& name) {
  if (!IsValidStoreName(name)) return OpResult::Box("Unable create profile");
  std::uint32_t r =
      store_.IsGroupExists(ProfilePath(name)) ? 3 : store_.CopyGroup(ProfilePath(kDefaultProfile), ProfilePath(name));
  if (r == 3) return OpResult::Box("Profile already exists", name);
  if (r != 0) return OpResult::Box("Unable create profile");
  std::vector<ProfileEntry> shown;
  List(&shown);
  ++maxPriority_;
  if (store_.SetSetting(PriorityPath(name), maxPriority_) != 0) return OpResult::Failed();
  UpdateUseMultipleProfilesFlag();
  return OpResult::Ok();
}

OpResult ProfileOps::RenameProfile(const std::string& oldName, const std::string& newName) {
  if (oldName == kDefaultProfile || !IsValidStoreName(newName) || !IsValidStoreName(oldName))
    return OpResult::Box("Unable complete operation");
  if (store_.IsGroupExists(ProfilePath(newName))) return OpResult::Box("Profile already exists", newName);
  if (!store_.CanWrite()) return OpResult::Box("Unable complete operation");
  std::vector<std::string> groups = GetGroupsWithProfile(oldName);
  SetGroupsProfile(groups, kDefaultProfile);
  std::uint32_t r = store_.RenameGroup(ProfilePath(oldName), ProfilePath(newName));
  // A failed rename leaves the profile under its old name: its groups go back to it.
  SetGroupsProfile(groups, r == 0 ? newName : oldName);
  if (r == 3) return OpResult::Box("Profile already exists", newName);
  if (r != 0) return OpResult::Box("Unable complete operation");
  return OpResult::Ok();
}

OpResult ProfileOps::RemoveProfile(const std::string& name) {
  if (name == kDefaultProfile || !IsValidStoreName(name)) return OpResult::Box("Unable remove profile");
  std::int32_t priority = 0;
  if (!store_.GetSetting(PriorityPath(name), &priority)) return OpResult::Failed();
  if (!store_.CanWrite()) return OpResult::Box("Unable remove profile");
  std::vector<std::string> groups = GetGroupsWithProfile(name);
  SetGroupsProfile(groups, kDefaultProfile);
  std::uint32_t r = store_.RemoveGroup(ProfilePath(name));
  if (r != 0) {
    // The profile is still there: so are its groups.
    SetGroupsProfile(groups, name);
    return OpResult::Box("Unable remove profile");
  }
  FixProfilePriorities();
  UpdateUseMultipleProfilesFlag();
  return OpResult::Ok();
}

void ProfileOps::FixGroupProfile(const std::string& name, const std::string& newName) {
  SetGroupsProfile(GetGroupsWithProfile(name), newName);
}

bool ProfileOps::FixProfilePriorities() {
  std::vector<std::string> names;
  if (store_.GetGroupsList(kProfilesPath, &names) != 0) return false;
  std::vector<ProfileEntry> ascending;
  if (!ReadPriorities(names, &ascending)) return false;
  std::int32_t written = 0;
  for (const auto& e : ascending) {
    if (store_.SetSetting(PriorityPath(e.name), written) != 0) return false;
    ++written;
  }
  maxPriority_ = written - 1;
  if (maxPriority_ < 0) {
    TraceError(__LINE__, "Something wrong with the List of Profiles!");
    return false;
  }
  TraceDebug(__LINE__, "MaxPriority = " + std::to_string(maxPriority_));
  return true;
}

void ProfileOps::UpdateUseMultipleProfilesFlag() {
  std::vector<std::string> names;
  if (store_.GetGroupsList(kProfilesPath, &names) != 0) return;
  store_.SetSetting(kUseMultipleProfilesPath, names.size() >= 2);
}

std::vector<std::string> ProfileOps::GetGroupsWithProfile(const std::string& name) {
  std::vector<std::string> found, groups;
  if (store_.GetGroupsList(kGroupsPath, &groups) != 0) return found;
  for (const auto& g : groups) {
    std::string profile;
    if (!store_.GetSetting(GroupPath(g) + "Profile", &profile)) break;
    if (profile == name) found.push_back(g);
  }
  return found;
}

void ProfileOps::SetGroupsProfile(const std::vector<std::string>& groups, const std::string& name) {
  for (const auto& g : groups)
    if (store_.SetSetting(GroupPath(g) + "Profile", name) != 0) break;
}

// ------------------------------------------------------------------ groups

bool GroupOps::List(std::vector<std::string>* groups) { return store_.GetGroupsList(kGroupsPath, groups) == 0; }

OpResult GroupOps::CreateGroup(const std::string& name) {
  if (!IsValidStoreName(name)) return OpResult::Box("Unable create group");
  std::uint32_t r = store_.IsGroupExists(GroupPath(name)) ? 3 : store_.CreateGroup(GroupPath(name));
  if (r == 3) return OpResult::Box("Group already exists", name);
  if (r != 0) return OpResult::Box("Unable create group");
  if (store_.SetSetting(GroupPath(name) + "Type", std::int32_t{0}) != 0) return OpResult::Failed();
  if (store_.SetSetting(GroupPath(name) + "Profile", kDefaultProfile) != 0) return OpResult::Failed();
  if (store_.SetSetting(GroupPath(name) + "ItemList", std::string()) != 0) return OpResult::Failed();
  return OpResult::Ok();
}

OpResult GroupOps::RenameGroup(const std::string& oldName, const std::string& newName) {
  if (!IsValidStoreName(newName) || !IsValidStoreName(oldName)) return OpResult::Box("Unable complete operation");
  std::uint32_t r =
      store_.IsGroupExists(GroupPath(newName)) ? 3 : store_.RenameGroup(GroupPath(oldName), GroupPath(newName));
  if (r == 3) return OpResult::Box("Group already exists", newName);
  if (r != 0) return OpResult::Box("Unable complete operation");
  return OpResult::Ok();
}

OpResult GroupOps::RemoveGroup(const std::string& name) {
  if (!IsValidStoreName(name)) return OpResult::Box("Unable remove group");
  if (store_.SharedRemoveGroup(GroupPath(name)) != 0) return OpResult::Box("Unable remove group");
  return OpResult::Ok();
}

}  // namespace ADMIN_WC
