// The store's users ("Security/Users" in the store instance's group): the
// built-in user "root", the variables of every new user, the log-in check of
// management sessions and the protection of the root user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kvd/packet.h"
#include "kvdinstances/service_app.h"
#include "kvdstore/entity.h"
#include "xferlib/packet_security.h"

namespace QVN {
namespace TRANSFERLIB {
class Connection;
}
namespace KVD {

class CoreImpl;
class KVDInstance;

class SecurityManager : public Events, public UserSetup {
 public:
  SecurityManager(ServiceApplication* app, CoreImpl* tree);
  ~SecurityManager() override;

  // Creates "Security/Users" and "root" when missing; false when the groups
  // cannot be had. Call once, after the store instance has started.
  bool Init();
  // 1 when the user exists and the password matches exactly, else 0.
  std::uint8_t Authenticate(const std::string& userName, const std::string& password);
  static bool IsHostUser(const std::string& userName) { return userName == "host"; }
  // Runs on the store instance's queue thread for a new user group.
  void CreateConfigVariables(const std::string& userName) override;

  std::uint32_t OnChanging(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                           std::uint8_t shared) override;
  void OnChange(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                std::uint8_t shared) override;

  GroupPtr GetUsersGroup() const { return users_; }

  // Called (on the changing thread, under the change's locks: it must not wait) when a
  // user's log-in stops holding as it was: its group made or removed, its "Password" or
  // "UserLevel" set, made or removed. source is the party that made the change. Set it
  // before Init.
  using UserChanged = std::function<void(const std::string& user, void* source)>;
  void SetUserChanged(UserChanged handler) { userChanged_ = std::move(handler); }

 private:
  void CreateRootUser(TreeLock& lock);
  void WarnOfBuiltInPasswords(TreeLock& lock);
  void Write(std::int32_t level, const std::string& text);

  ServiceApplication* app_;
  CoreImpl* tree_;
  KVDInstance* store_ = nullptr;
  GroupPtr users_;
  UserChanged userChanged_;
};

// Compares two texts in time that depends on their lengths only.
bool SamePassword(const std::string& a, const std::string& b);


}  // namespace KVD
}  // namespace QVN
