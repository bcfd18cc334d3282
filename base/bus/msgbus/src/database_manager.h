// The bus's access to the store's tree: requests, the path cache, bound paths, values kept while
// the store is away, notifications and the statistics mirror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "counters/statman.h"
#include "entity_core.h"
#include "group.h"
#include "kvd/packets.h"
#include "msgbus/msgbus.h"
#include "pending_requests.h"
#include "ref.h"
#include "value.h"
#include "variable.h"

namespace QVN {
namespace MB {

class InstanceImpl;

class DataBaseManagerImpl : public DataBaseManager,
                            public CRefCounter,
                            public statman::StatisticsVariableEventsListener,
                            public GroupEventsListener {
 public:
  MB_REFCOUNTED
  explicit DataBaseManagerImpl(InstanceImpl* instance);
  ~DataBaseManagerImpl() override;
  std::uint32_t GetApplicationGroup(Group** out) override;
  std::uint32_t GetRootGroup(Group** out) override;

  // Synchronous requests.
  int GetValue(const std::string& path, ValueImpl* value);
  int GetGroupsList(const std::string& path, std::set<std::string>& names);
  // 0 or the store's result when it answered; 6 when no answer came (the
  // value is then kept and sent again after the next reconnect).
  int SetValue(const std::string& path, ValueImpl* value, std::uint32_t attributes = 0);
  int BindNotifications(const std::string& path);
  int UnbindNotifications(const std::string& path);

  void RegisterEntity(EntityCore* entity);
  void UnregisterEntity(EntityCore* entity);
  // The cached entity at a path, with a reference (null when not cached).
  EntityCore* Lookup(const std::string& path);

  // From the instance (notifications thread); the answer of a changing question.
  bool OnChanging(KVD::EventPacket* packet);
  void OnChange(KVD::EventPacket* packet);

  std::uint32_t Start();
  void Stop();
  void Resume();
  void DropCachedValues();
  // The cached variables that hold a value, with that value.
  using CachedValueList = std::vector<std::pair<Ref<VariableImpl>, Ref<ValueImpl>>>;
  CachedValueList CachedValues();
  // After a new registration: reads the variables of the list again and
  // tells their listeners of each value that differs from the one held.
  void Resynchronise(const CachedValueList& held);

  PendingRequests& pending() { return pending_; }
  InstanceImpl* instance() { return instance_; }
  // Serialises the bind walks of listener changes.
  std::recursive_mutex& bind_mutex() { return bind_m_; }
  std::uint32_t StatisticsVariable(const std::string& path, int type, statman::StatisticsVariable** out);
  void ForgetStatistics(statman::StatisticsVariable* variable);
  std::set<std::string> BoundPaths();
  std::size_t OfflineCount();

  // StatisticsVariableEventsListener
  void OnValue(statman::StatisticsVariable* variable, const statman::StatisticsValue* value) override;
  void OnSettingRemoved(statman::StatisticsVariable*, const char*) override {}
  void OnStepDelivered() override;
  // GroupEventsListener of the application group: accepts all, ignores reports.
  bool OnChangingValue(Group*, Variable*, Value*) override { return true; }
  void OnChangeValue(Group*, Variable*, Value*, Value*) override {}
  bool OnCreatingGroup(Group*, Group*, const char*) override { return true; }
  void OnCreateGroup(Group*, Group*) override {}
  bool OnRemovingGroup(Group*, Group*) override { return true; }
  void OnRemoveGroup(Group*, Group*, const char*) override {}

 protected:
  void OnFinalRelease() override {}

 private:
  // Entities along a path from the root, creating the missing ones (noted in
  // created); null for an invalid path.
  EntityCore* MakePath(const std::string& path, std::vector<Ref<GroupImpl>>& created,
                       std::vector<Ref<VariableImpl>>& createdVariables);
  bool AskRemovingGroup(GroupImpl* group);
  void DeliverRemoveGroup(GroupImpl* group);
  void StatisticsReset(const std::string& path);
  // After a set's answer: a value with no answer (6) is kept for the next
  // connection, any other answer drops what was kept for the path.
  void KeepOffline(const std::string& path, ValueImpl* value, std::uint32_t attributes, int result);
  void RepublishStatistics();

  InstanceImpl* instance_;  // holds a reference
  std::shared_mutex entity_lock_;
  std::unordered_map<std::string, EntityCore*> cache_;
  std::mutex groups_m_;
  GroupImpl* root_ = nullptr;
  GroupImpl* app_ = nullptr;
  statman::Container* sm_container_ = nullptr;
  statman::InstanceManager* sm_instances_ = nullptr;
  statman::StatisticsManager* sm_app_ = nullptr;
  std::mutex stats_m_;
  std::map<statman::StatisticsVariable*, std::string> stat_paths_;
  // The last value published at each store path (a statistics variable's own
  // and each of its settings', such as the hour's or the day's), with the variable
  // that published it: written again after a reconnect, since a store that
  // restarted holds none of them and a setting may not publish again for a long
  // time. `write_m_` is held across each write so that a newer value never
  // reaches the store before an older one; `published_m_` guards the map only and
  // is never held across a store call, since the store's notifications (a reset
  // from the console) take it while the store waits for their answer.
  std::mutex write_m_;
  std::mutex published_m_;
  std::map<std::string, std::pair<statman::StatisticsVariable*, Ref<ValueImpl>>> published_;
  // The setting results of the step being delivered: written together, in one
  // request, when the step is (OnStepDelivered).
  std::mutex step_m_;
  std::vector<std::pair<std::string, std::pair<statman::StatisticsVariable*, Ref<ValueImpl>>>> step_;
  PendingRequests pending_;
  std::mutex bound_m_;
  std::set<std::string> bound_;
  std::mutex offline_m_;
  std::unordered_map<std::string, std::pair<ValueImpl*, std::uint32_t>> offline_;
  std::recursive_mutex bind_m_;
};

}  // namespace MB
}  // namespace QVN
