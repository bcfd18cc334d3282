/*
 * Counts protocol traffic in variables of the statistics manager and mirrors their computed values
 * into the store tree. A count goes through Write to the manager's variable; values come back to
 * the bridge in OnValue, which makes the tree variable at the first value and writes it. In the
 * other direction, a write by another party reaches OnChange and resets the setting behind that
 * variable. A set owns its bridge and must detach it from every variable before deleting it.
 */
#include "kvdinstances/statistics.h"

#include <vector>

#include "kvdinstances/change_source.h"
#include "kvdstore/core_impl.h"

namespace QVN {
namespace KVD {

namespace {

struct SettingRule {
  const char* name;
  int function;
  int interval, rate, window;
};

// "Counter" has to stay first, because AddTrafficSettings stops after the first entry when not all
// settings are wanted.
const SettingRule kSettings[] = {
    {"Counter", statman::Counter, 60, 0, 0}, {"Sum", statman::Sum, 60, 60, 1},
    {"Avg", statman::Average, 60, 1, 60},    {"Max", statman::Maximum, 60, 1, 60},
    {"Min", statman::Minimum, 60, 1, 60},
};

// The tree's value type for a setting's value kind; -1 for a kind that is not written.
std::int32_t TreeType(int kind) {
  switch (kind) {
    case statman::QVN_DATA_TYPE_INT32: return VT_INT32;
    case statman::QVN_DATA_TYPE_INT64: return VT_INT64;
    case statman::QVN_DATA_TYPE_UINT32: return VT_UINT32;
    case statman::QVN_DATA_TYPE_UINT64: return VT_UINT64;
    case statman::QVN_DATA_TYPE_FLOAT: return VT_FLOAT;
    case statman::QVN_DATA_TYPE_DOUBLE: return VT_DOUBLE;
    case statman::QVN_DATA_TYPE_STRING: return VT_STRING;
    case statman::QVN_DATA_TYPE_BOOL: return VT_BOOLEAN;
    default: return -1;
  }
}

// The kinds handled here match those of TreeType, so a tree variable is made only for a value that
// can be written. A null string is stored as an empty one.
std::uint32_t WriteValue(Variable& v, const statman::StatisticsValue& value, void* source) {
  switch (value.GetType()) {
    case statman::QVN_DATA_TYPE_INT32: return v.SetInt32(value.GetInt32(), source, 0);
    case statman::QVN_DATA_TYPE_INT64: return v.SetInt64(value.GetInt64(), source, 0);
    case statman::QVN_DATA_TYPE_UINT32: return v.SetUInt32(value.GetUInt32(), source, 0);
    case statman::QVN_DATA_TYPE_UINT64: return v.SetUInt64(value.GetUInt64(), source, 0);
    case statman::QVN_DATA_TYPE_FLOAT: return v.SetFloat(value.GetFloat(), source, 0);
    case statman::QVN_DATA_TYPE_DOUBLE: return v.SetDouble(value.GetDouble(), source, 0);
    case statman::QVN_DATA_TYPE_STRING: return v.SetString(value.GetString() ? value.GetString() : "", source, 0);
    case statman::QVN_DATA_TYPE_BOOL: return v.SetBoolean(value.GetBool() ? 1 : 0, source, 0);
    default: return RC_INVALID_PARAMETER;
  }
}

}  // namespace

void AddTrafficSettings(statman::StatisticsVariable* variable, bool allSettings) {
  for (const SettingRule& s : kSettings) {
    variable->AddSetting(s.name, s.function, s.interval, s.rate, s.window);
    if (!allSettings) break;  // "Counter" only
  }
}

// ---- bridge ----

StatisticsVariableEventsListenerImpl::StatisticsVariableEventsListenerImpl(ResetStatisticsVariableListener* owner,
                                                                           CoreImpl* tree,
                                                                           const std::string& basePath, void* source)
    : owner_(owner), tree_(tree), basePath_(basePath), source_(source) {}

// The tree variables outlive the bridge, so it has to leave each of them or they would call a
// destroyed listener. The map is emptied under the lock and the listeners are removed after its
// release.
StatisticsVariableEventsListenerImpl::~StatisticsVariableEventsListenerImpl() {
  std::unordered_map<std::string, VariablePtr> published;
  {
    std::lock_guard<std::mutex> g(lock_);
    published.swap(published_);
  }
  for (auto& kv : published) kv.second->RemoveListener(this);
}

void StatisticsVariableEventsListenerImpl::OnValue(statman::StatisticsVariable* variable,
                                                   const statman::StatisticsValue* value) {
  if (!variable || !value || !tree_) return;
  const std::int32_t type = TreeType(value->GetType());
  // A kind that cannot be written is dropped before a tree variable is made for it.
  if (type < 0) return;
  std::string path = variable->GetName() ? variable->GetName() : "";
  const char* setting = value->GetName();
  // "Requests" with the setting "Counter" is published as "Requests_Counter".
  // ResetStatisticsVariable takes the path apart at that underscore, so the two must change
  // together.
  if (setting && *setting) path += std::string("_") + setting;

  VariablePtr target;
  {
    // lock_ guards just the map and is released before the tree lock is taken, so the two are not
    // held together here.
    std::lock_guard<std::mutex> g(lock_);
    auto it = published_.find(path);
    if (it != published_.end()) target = it->second;
  }
  if (!target) {
    VariablePtr made;
    {
      TreeLock lock(tree_->GetLock());
      const std::uint32_t r = tree_->CreateVariable(path, type, ATTR_STATISTICS, &made, lock, source_);
      if ((r != RC_OK && r != RC_ALREADY_EXISTS) || !made) return;  // the next value tries again
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      // Two threads may both miss the path above and get here. The first entry wins and only it
      // gains the listener, so one write does not cause two resets.
      auto ins = published_.emplace(path, made);
      if (ins.second) made->AddListener(this);
      target = ins.first->second;
    }
  }
  // This write comes back to OnChange with the bridge's own source, which is how it is told apart
  // from a reset request.
  std::unique_lock<EntityMutex> vl(target->GetLock());
  WriteValue(*target, *value, source_);
}

// The returned code decides whether the change may go ahead. Value writes are let through for all
// parties, since such a write is how a reset is asked for.
std::uint32_t StatisticsVariableEventsListenerImpl::OnChanging(std::uint32_t change, Entity*, Entity*, void* source,
                                                               std::uint8_t) {
  // Only the store itself removes published statistics.
  if (change == CHANGE_REMOVED && SourceIdOf(source) != 0) return RC_ACCESS_DENIED;
  return RC_OK;
}

void StatisticsVariableEventsListenerImpl::OnChange(std::uint32_t change, Entity* registeredOn, Entity* changed,
                                                    void* source, std::uint8_t) {
  // A value written by another party resets the setting it came from. The
  // set's own publishing never does: the owner of an application set is an
  // ordinary session, and its writes would otherwise reset every value at once.
  if (change != CHANGE_CHANGED || source == source_ || SourceIdOf(source) == 0) return;
  Entity* e = changed ? changed : registeredOn;
  // A session that writes to the variable ending in "Requests_Max" resets the "Max" setting of
  // "Requests" and leaves its other settings alone.
  if (e && owner_) owner_->ResetStatisticsVariable(e->GetPath());
}

// ---- sets ----

const char* const AppStatistics::kVariableNames[10] = {
    "Requests",  "RequestsData", "ResponsesData", "Notifications", "NotificationsData", "NotificationsResponsesData",
    "Traces",    "DataSent",     "DataRecieved",  "AllData"};

// For the group path "/KVD_1.0/" the variables lie below "/KVD_1.0/Application
// Statistics/Connections/MB/". The bridge takes basePath_ in the initializer list, so that member
// must stay declared before bridge_. Without a manager the slots stay null and counting does
// nothing.
AppStatistics::AppStatistics(statman::StatisticsManager* manager, CoreImpl* tree, const std::string& groupPath,
                             void* source)
    : manager_(manager),
      tree_(tree),
      groupPath_(groupPath),
      basePath_(groupPath + "Application Statistics/Connections/MB/"),
      bridge_(new StatisticsVariableEventsListenerImpl(this, tree, basePath_, source)) {
  if (!manager_) return;
  // The position in kVariableNames is also the Index value, so both lists must keep the same order
  // or counts land in the wrong variable.
  for (int i = 0; i < kCount; ++i)
    variables_[i] = Open(basePath_ + kVariableNames[i], statman::QVN_DATA_TYPE_UINT64, true);
}

AppStatistics::~AppStatistics() { RemoveVariables(); }

// The variable returned carries a reference that Close gives back. A refused call may still hand
// one out, which is released here so that it does not leak.
statman::StatisticsVariable* AppStatistics::Open(const std::string& name, int type, bool allSettings) {
  statman::StatisticsVariable* v = nullptr;
  const int r = manager_->GetStatisticsVariable(name.c_str(), type, &v);
  if (r != statman::SM_OK) {
    if (v) v->Release();
    return nullptr;
  }
  if (!v) return nullptr;
  // The listener goes on before the settings, so no value of theirs can come too early for it.
  v->AddEventsListener(bridge_);
  AddTrafficSettings(v, allSettings);
  return v;
}

// Detaches the bridge first, so no value reaches it after its deletion. The name is copied while
// the variable is still held, then used to remove it from the manager. Setting the caller's
// pointer to null makes a second call harmless.
void AppStatistics::Close(statman::StatisticsVariable*& variable) {
  if (!variable) return;
  variable->RemoveEventsListener(bridge_);
  const std::string name = variable->GetName() ? variable->GetName() : "";
  if (manager_) manager_->RemoveStatisticsVariable(name.c_str());
  variable->Release();
  variable = nullptr;
}

void AppStatistics::RemoveVariables() {
  for (auto& v : variables_) Close(v);
  delete bridge_;  // the published store variables stay with their last values
  bridge_ = nullptr;
}

// A variable the manager refused has a null slot, and its counts are dropped while the others go
// on.
void AppStatistics::Write(Index i, std::uint64_t value) {
  if (variables_[i]) variables_[i]->WriteUInt64(value);
}

void AppStatistics::CountTrace() { Write(kTraces, 1); }

void AppStatistics::ResetStatisticsVariable(const std::string& path) {
  if (!manager_) return;
  // The last underscore is the one that counts, as the group name has one too:
  // "/KVD_1.0/Application Statistics/Connections/MB/Requests_Sum" gives the setting "Sum" and
  // everything before it as the name.
  const std::size_t cut = path.rfind('_');
  if (cut == std::string::npos) return;
  const std::string name = path.substr(0, cut);
  const std::string setting = path.substr(cut + 1);
  // Only a variable the manager has: a reset never creates one.
  int type = -1;
  if (manager_->GetVariableType(name.c_str(), &type) != statman::SM_OK) return;
  // These are the two types the sets open: 64 bits for traffic and 32 bits for "Instances".
  if (type != statman::QVN_DATA_TYPE_UINT64 && type != statman::QVN_DATA_TYPE_UINT32) return;
  statman::StatisticsVariable* v = nullptr;
  const int r = manager_->GetStatisticsVariable(name.c_str(), type, &v);
  if (r == statman::SM_OK && v) v->ResetSetting(setting.c_str());
  // The reference from the lookup is given back whether or not the reset took place.
  if (v) v->Release();
}

KVDStatistics::KVDStatistics(statman::StatisticsManager* manager, CoreImpl* tree, const std::string& groupPath,
                             void* source)
    : AppStatistics(manager, tree, groupPath, source) {
  if (manager_) instances_ = Open(basePath_ + "Instances", statman::QVN_DATA_TYPE_UINT32, false);
}

// Runs before the base destructor, which deletes the bridge that Close still needs.
KVDStatistics::~KVDStatistics() { Close(instances_); }

void KVDStatistics::CountInstance(bool started) {
  // In 32-bit arithmetic, adding 0xFFFFFFFF takes one away: 3 + 0xFFFFFFFF wraps to 2. This ties
  // the variable to its 32-bit type, since a 64-bit sum would grow by over four billion instead.
  if (instances_) instances_->WriteUInt32(started ? 1u : 0xFFFFFFFFu);
}

}  // namespace KVD
}  // namespace QVN
