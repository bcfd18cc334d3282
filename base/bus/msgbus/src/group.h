// A group of the store's tree: cached children, listener rounds, binding walks.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "counters/statman.h"
#include "entity_core.h"
#include "msgbus/msgbus.h"
#include "ref.h"
#include "value.h"
#include "variable.h"

namespace QVN {
namespace MB {

class DataBaseManagerImpl;

class GroupImpl : public Group, public CRefCounter, public EntityCore {
 public:
  MB_REFCOUNTED
  GroupImpl(const std::string& name, const std::string& path, DataBaseManagerImpl* db, GroupImpl* parent)
      : EntityCore(1, name, path, db, parent) {}
  int GetType() override { return 1; }
  const char* GetName() override { return name_.c_str(); }
  const char* GetPath() override { return path_.c_str(); }
  std::uint32_t AddListener(GroupEventsListener* listener) override;
  std::uint32_t RemoveListener(GroupEventsListener* listener) override;
  std::uint32_t GetGroup(const char* name, Group** out) override;
  std::uint32_t GetGroupsList(StringList** out) override;
  std::uint32_t GetVariable(const char* name, Variable** out) override;
  std::uint32_t GetStatisticsVariable(const char* name, int type, statman::StatisticsVariable** out) override;

  IBase* Self() override { return static_cast<Group*>(this); }
  void DropCachedValues() override;
  void DropCachedData() override;

  // Child lookups with a reference (null when missing or invalid); create
  // makes and caches a missing child.
  GroupImpl* ChildGroup(const std::string& name, bool create, bool* created = nullptr);
  VariableImpl* ChildVariable(const std::string& name, bool create, bool* created = nullptr);
  // Forgets a cached child (after a refused question that made it).
  void ForgetChild(EntityCore* child);
  std::vector<Ref<GroupImpl>> CachedGroups();
  std::vector<Ref<VariableImpl>> CachedVariables();

  // Listener rounds of this group and its ancestors.
  bool AskChangingValue(VariableImpl* variable, ValueImpl* value);
  bool AskCreating(GroupImpl* newGroup, const std::string& name);
  bool AskRemoving(GroupImpl* removed);
  void TellChangeValue(VariableImpl* variable, ValueImpl* oldValue, ValueImpl* newValue);
  void TellCreate(GroupImpl* newGroup);
  void TellRemove(GroupImpl* parentGroup, const std::string& name);

 protected:
  void OnFinalRelease() override {}

 private:
  void WalkBind(bool bind, std::uint32_t* result);
  friend class DataBaseManagerImpl;
  std::shared_mutex groups_lock_, variables_lock_, stats_lock_;
  std::unordered_map<std::string, GroupImpl*> groups_;
  std::unordered_map<std::string, VariableImpl*> variables_;
  std::unordered_map<std::string, statman::StatisticsVariable*> stats_;
};

}  // namespace MB
}  // namespace QVN
