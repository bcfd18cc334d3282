/*
 * Owns the store's sessions: its own instance, application sessions by client name and management
 * sessions by connection id. The service application makes the sessions; each of the two maps has
 * its own mutex and holds the only owning pointer. The list of instances is read from the tree and
 * not from these maps, so it also covers applications that registered but have no session now.
 */
#include "kvdinstances/instance_manager.h"

#include <cstdlib>
#include <mutex>

#include "kvdinstances/instance.h"
#include "kvdinstances/kvd_instance.h"
#include "kvdinstances/service_app.h"
#include "kvdstore/core_impl.h"

namespace QVN {
namespace KVD {

std::uint32_t SettingFromEnvironment(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  // The whole text must be digits to its end: "30" gives 30, while "30s" stops at the "s" and
  // gives the fallback. Where unsigned long has 64 bits, "4294967296" parses but fails the range
  // check instead of being cut to 0.
  return (end && *end == 0 && n > 0 && n <= 0xFFFFFFFFul) ? static_cast<std::uint32_t>(n) : fallback;
}


InstanceManager::InstanceManager(ServiceApplication* app) : app_(app), tree_(app ? app->GetCore() : nullptr) {}

InstanceManager::~InstanceManager() { StopAll(); }

// The object stays in store_ even when Init fails, so StopAll still reaches it.
std::uint32_t InstanceManager::CreateStoreInstance() {
  store_.reset(new KVDInstance(app_));
  return store_->Init();
}

// A name that already has a session yields null, not the existing session. The pointer returned
// stays owned by the map and is valid until RemoveAppInstance or StopAll.
Instance* InstanceManager::GetOrCreateAppInstance(const std::string& clientName) {
  std::lock_guard<std::mutex> g(appMutex_);
  // The empty entry reserves the name and detects a duplicate in one lookup. The mutex stays held
  // while the session is made, so CreateAppInstance must not call back into methods that take it.
  auto ins = apps_.emplace(clientName, nullptr);
  if (!ins.second) return nullptr;
  std::unique_ptr<Instance> session = app_ ? app_->CreateAppInstance(clientName) : nullptr;
  if (!session) {
    apps_.erase(ins.first);
    return nullptr;
  }
  ins.first->second = std::move(session);
  return ins.first->second.get();
}

void InstanceManager::RemoveAppInstance(const std::string& clientName) {
  std::unique_ptr<Instance> session;
  {
    std::lock_guard<std::mutex> g(appMutex_);
    auto it = apps_.find(clientName);
    if (it == apps_.end()) return;
    // The session leaves the map first and is stopped after the mutex is released, so a slow stop
    // does not hold up other clients. The name can be taken again before the old session has
    // ended.
    session = std::move(it->second);
    apps_.erase(it);
  }
  if (session) session->Stop();
}

// Follows the same rules as the application sessions: a connection id in use yields null, and the
// map keeps ownership.
Instance* InstanceManager::GetOrCreateManagementInstance(std::int32_t connectionId, const std::string& name) {
  std::lock_guard<std::mutex> g(managementMutex_);
  auto ins = managements_.emplace(connectionId, nullptr);
  if (!ins.second) return nullptr;
  std::unique_ptr<Instance> session = app_ ? app_->CreateManagementInstance(name) : nullptr;
  if (!session) {
    managements_.erase(ins.first);
    return nullptr;
  }
  ins.first->second = std::move(session);
  return ins.first->second.get();
}

void InstanceManager::RemoveManagementInstance(std::int32_t connectionId) {
  std::unique_ptr<Instance> session;
  {
    std::lock_guard<std::mutex> g(managementMutex_);
    auto it = managements_.find(connectionId);
    if (it == managements_.end()) return;
    session = std::move(it->second);
    managements_.erase(it);
  }
  if (session) session->Stop();
}

// The store's own instance stops last because its Stop drops the statistics set, which ending
// sessions may still count in. Sessions are stopped here with their map's mutex held, so their
// Stop must not call the matching Remove method on this thread.
void InstanceManager::StopAll() {
  {
    std::lock_guard<std::mutex> g(managementMutex_);
    for (auto& kv : managements_) {
      if (!kv.second) continue;
      kv.second->Stop();
      kv.second.reset();
    }
    managements_.clear();
  }
  {
    std::lock_guard<std::mutex> g(appMutex_);
    for (auto& kv : apps_) {
      if (!kv.second) continue;
      // This has to come before Stop to have an effect on it; RemoveAppInstance stops a session
      // without it.
      kv.second->SetNormalDone();
      kv.second->Stop();
      kv.second.reset();
    }
    apps_.clear();
  }
  if (store_) store_->Stop();
}

void InstanceManager::GetInstanceInfoList(GetInstanceInfoListResponsePacket& packet) {
  if (!tree_) return;
  boost::shared_lock<TreeMutex> lock(tree_->GetLock());
  GroupPtr root = tree_->GetRootGroup();
  if (!root) return;
  EntityList children;
  root->GetChildren(children);
  for (const EntityPtr& child : children) {
    if (child->GetType() != ENTITY_GROUP) continue;
    GroupPtr group = std::dynamic_pointer_cast<Group>(child);
    GroupPtr status;
    VariablePtr name, major, minor, revision, build;
    // Removed entities may linger in the tree until they are purged.
    if (!group || !group->IsCreated() || group->GetGroup("Application Status", status) != RC_OK ||
        !status->IsCreated())
      continue;
    // CreateStatusVariables makes "InstanceName" with ATTR_SYSTEM, so a group whose variable of
    // that name lacks the attribute is not listed.
    if (status->GetVariable("InstanceName", name) != RC_OK || !name->IsCreated() ||
        !(name->GetAttributes() & ATTR_SYSTEM))
      continue;
    if (status->GetVariable("VersionMajor", major) != RC_OK || status->GetVariable("VersionMinor", minor) != RC_OK ||
        status->GetVariable("VersionRevision", revision) != RC_OK ||
        status->GetVariable("VersionBuild", build) != RC_OK || !major->IsCreated() || !minor->IsCreated() ||
        !revision->IsCreated() || !build->IsCreated())
      continue;
    std::string text;
    std::uint32_t n[4] = {0, 0, 0, 0};
    bool ok;
    {
      std::shared_lock<EntityMutex> l(name->GetLock());
      ok = name->GetString(text) == RC_OK;
    }
    VariablePtr nums[4] = {major, minor, revision, build};
    // After the first failed read the rest are skipped, and the instance is left out instead of
    // being reported with zeros.
    for (int i = 0; ok && i < 4; ++i) {
      std::shared_lock<EntityMutex> l(nums[i]->GetLock());
      ok = nums[i]->GetUInt32(n[i]) == RC_OK;
    }
    if (!ok) continue;
    packet.AddInstanceInfo(text, group->GetName(), static_cast<int>(n[0]), static_cast<int>(n[1]),
                           static_cast<int>(n[2]), n[3]);
  }
}

}  // namespace KVD
}  // namespace QVN
