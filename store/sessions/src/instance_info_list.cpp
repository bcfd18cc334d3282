#include "kvdsessions/instance_info_list.h"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

namespace QVN {
namespace KVD {

namespace {

using SharedTree = boost::shared_lock<TreeMutex>;

// The created variable of that name in the group, or null.
VariablePtr CreatedVariable(Group& g, const char* name) {
  VariablePtr v;
  if (g.GetVariable(name, v) != RC_OK || !v || !v->IsCreated()) return nullptr;
  return v;
}

bool ReadUInt32(Group& g, const char* name, std::uint32_t* out) {
  VariablePtr v = CreatedVariable(g, name);
  if (!v) return false;
  std::shared_lock<EntityMutex> vl(v->GetLock());
  return v->GetUInt32(*out) == RC_OK;
}

}  // namespace

void FillInstanceInfoList(CoreImpl* core, GetInstanceInfoListResponsePacket& answer) {
  if (!core) return;
  SharedTree lock(core->GetLock());
  GroupPtr root = core->GetRootGroup();
  if (!root) return;
  EntityList children;
  root->GetChildren(children);
  for (auto& child : children) {
    if (child->GetType() != ENTITY_GROUP) continue;
    auto group = std::dynamic_pointer_cast<Group>(child);
    GroupPtr status;
    if (!group || group->GetGroup("Application Status", status) != RC_OK || !status || !status->IsCreated())
      continue;
    // Only the store writes the name with the System mark: a group made to
    // look like an instance by hand is not one.
    VariablePtr name = CreatedVariable(*status, "InstanceName");
    if (!name) continue;
    std::string instanceName;
    {
      std::shared_lock<EntityMutex> vl(name->GetLock());
      if (!(name->GetAttributes() & ATTR_SYSTEM) || name->GetString(instanceName) != RC_OK) continue;
    }
    std::uint32_t major = 0, minor = 0, revision = 0, build = 0;
    if (!ReadUInt32(*status, "VersionMajor", &major) || !ReadUInt32(*status, "VersionMinor", &minor) ||
        !ReadUInt32(*status, "VersionRevision", &revision) || !ReadUInt32(*status, "VersionBuild", &build))
      continue;
    answer.AddInstanceInfo(instanceName, group->GetName(), static_cast<int>(major), static_cast<int>(minor),
                           static_cast<int>(revision), build);
  }
}

}  // namespace KVD
}  // namespace QVN
