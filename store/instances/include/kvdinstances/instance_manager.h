// The live instances of the store: application sessions by client name,
// management sessions by connection id, and the store's own instance.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kvd/packets.h"

namespace QVN {
namespace KVD {

class Instance;
class KVDInstance;
class ServiceApplication;
class CoreImpl;

class InstanceManager {
 public:
  explicit InstanceManager(ServiceApplication* app);
  ~InstanceManager();

  // Creates the store's own instance and answers its Init.
  std::uint32_t CreateStoreInstance();
  KVDInstance* GetStoreInstance() const { return store_.get(); }

  // A new session, or none when the name has one already.
  Instance* GetOrCreateAppInstance(const std::string& clientName);
  void RemoveAppInstance(const std::string& clientName);
  Instance* GetOrCreateManagementInstance(std::int32_t connectionId, const std::string& name);
  void RemoveManagementInstance(std::int32_t connectionId);

  // Stops every session (application ends recorded as normal), then the store instance.
  void StopAll();

  // The registered applications of the tree.
  void GetInstanceInfoList(GetInstanceInfoListResponsePacket& packet);

 private:
  ServiceApplication* app_;
  CoreImpl* tree_;
  std::mutex appMutex_;
  std::unordered_map<std::string, std::unique_ptr<Instance>> apps_;
  std::mutex managementMutex_;
  std::unordered_map<std::int32_t, std::unique_ptr<Instance>> managements_;
  std::unique_ptr<KVDInstance> store_;
};

}  // namespace KVD
}  // namespace QVN
