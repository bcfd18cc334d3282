#include "kvdsecurity/security_manager.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "kvdinstances/instance_manager.h"
#include "kvdinstances/kvd_instance.h"
#include "kvdstore/core_impl.h"
#include "xferlib/transfer.h"

namespace QVN {
namespace KVD {

namespace {

bool Made(std::uint32_t r) { return r == RC_OK || r == RC_ALREADY_EXISTS; }

std::string ParentName(Entity* e) {
  GroupPtr parent = e ? e->GetParent() : nullptr;
  return parent ? parent->GetName() : std::string();
}

// 32 random bytes as hex: a new user's password, which nobody knows, so that
// the user cannot log in until a level-0 user gives it one. Empty when the
// system has no random bytes to give.
std::string UnknownPassword() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

bool SamePassword(const std::string& a, const std::string& b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

SecurityManager::SecurityManager(ServiceApplication* app, CoreImpl* tree) : app_(app), tree_(tree) {}

SecurityManager::~SecurityManager() {
  if (users_) users_->RemoveListener(this);
}

void SecurityManager::Write(std::int32_t level, const std::string& text) {
  if (store_) store_->WriteTrace(level, text);
}

bool SecurityManager::Init() {
  if (!tree_ || !app_ || !app_->GetInstanceManager()) return false;
  TreeLock lock(tree_->GetLock());
  store_ = app_->GetInstanceManager()->GetStoreInstance();
  if (!store_ || !store_->GetInstanceGroup()) return false;
  GroupPtr security, users;
  if (!Made(store_->GetInstanceGroup()->CreateGroup("Security", security, lock, store_->Source(), 1, 1)) ||
      !security)
    return false;
  if (!Made(security->CreateGroup("Users", users, lock, store_->Source(), 1, 1)) || !users) return false;
  users_ = users;
  users_->AddListener(this);
  CreateRootUser(lock);
  return true;
}

void SecurityManager::CreateRootUser(TreeLock& lock) {
  void* src = store_->Source();
  const std::string initial = app_->GetDefaultUserPassword();
  GroupPtr root;
  if (!Made(users_->CreateGroup("root", root, lock, src, 1, 1)) || !root) return;
  VariablePtr password;
  std::uint32_t r = root->CreateVariable("Password", password, VT_PASSWORD, 0, lock, src, 1);
  if (r == RC_OK) {
    std::unique_lock<EntityMutex> vl(password->GetLock());
    password->SetPassword(initial, src, 1);
  }
  VariablePtr level;
  r = root->CreateVariable("UserLevel", level, VT_UINT32, ATTR_SHARED, lock, src, 1);
  if (r == RC_OK) {
    std::unique_lock<EntityMutex> vl(level->GetLock());
    level->SetUInt32(0, src, 1);
  }
  // The built-in password is known to everybody: say so at every start that uses it.
  if (initial == ServiceApplication::kDefaultUserPassword)
    Write(1, "SecurityManager: The user root is made with the built-in default password; set a password of your "
             "own in the store's settings.");
  WarnOfBuiltInPasswords(lock);
}

// Every user whose password is still the built-in one, which anybody can know.
void SecurityManager::WarnOfBuiltInPasswords(TreeLock&) {
  EntityList children;
  if (users_->GetChildren(children) != RC_OK) return;
  for (auto& child : children) {
    auto user = std::dynamic_pointer_cast<Group>(child);
    if (!user || !user->IsCreated()) continue;
    VariablePtr password;
    if (user->GetVariable("Password", password) != RC_OK || !password || !password->IsCreated()) continue;
    std::string current;
    {
      std::shared_lock<EntityMutex> vl(password->GetLock());
      if (password->GetPassword(current) != RC_OK) continue;
    }
    if (SamePassword(current, ServiceApplication::kDefaultUserPassword))
      Write(1, "SecurityManager: User \"" + user->GetName() + "\" still has the built-in default password.");
  }
}

std::uint8_t SecurityManager::Authenticate(const std::string& userName, const std::string& password) {
  if (!users_) return 0;
  GroupPtr user;
  VariablePtr stored;
  {
    boost::shared_lock<TreeMutex> lock(tree_->GetLock());
    // A removed user or password may linger in the tree until it is purged.
    if (users_->GetGroup(userName, user) != RC_OK || !user || !user->IsCreated()) return 0;
    if (user->GetVariable("Password", stored) != RC_OK || !stored || !stored->IsCreated()) return 0;
  }
  std::string text;
  {
    std::shared_lock<EntityMutex> vl(stored->GetLock());
    if (stored->GetPassword(text) != RC_OK) return 0;
  }
  return SamePassword(text, password) ? 1 : 0;
}

std::uint32_t SecurityManager::OnChanging(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                                          std::uint8_t shared) {
  if (!changed) return RC_OK;
  const std::string& name = changed->GetName();
  const bool group = changed->GetType() == ENTITY_GROUP;
  if (change == CHANGE_REMOVED) {
    if (group && name == "root") return RC_ACCESS_DENIED;
    // Removing the users group (or a group above it) would take the root user along.
    if (users_ && changed == users_.get()) return RC_ACCESS_DENIED;
    if (!group && (name == "Password" || name == "UserLevel") && ParentName(changed) == "root")
      return RC_ACCESS_DENIED;
  } else if (change == CHANGE_CHANGED) {
    // The root user's level keeps the value it was created with.
    if (!group && name == "UserLevel" && ParentName(changed) == "root" && !(store_ && source == store_->Source()))
      return RC_ACCESS_DENIED;
  }
  return RC_OK;
}

void SecurityManager::OnChange(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                               std::uint8_t shared) {
  if (!changed) return;
  if (userChanged_ && users_) {
    // The user whose log-in this change concerns: a group right below the users, or its
    // password or level.
    GroupPtr parent = changed->GetParent();
    std::string user;
    if (changed->GetType() == ENTITY_GROUP) {
      if (parent.get() == users_.get()) user = changed->GetName();
    } else if (parent && (changed->GetName() == "Password" || changed->GetName() == "UserLevel")) {
      GroupPtr above = parent->GetParent();
      if (above.get() == users_.get()) user = parent->GetName();
    }
    if (!user.empty()) userChanged_(user, source);
  }
  if (change != CHANGE_CREATED || changed->GetType() != ENTITY_GROUP) return;
  if (users_ && changed == users_.get()) return;
  // The root user made at start gets its variables there.
  if (store_ && source == store_->Source()) return;
  if (store_) store_->PostCreateUser(changed->GetName());
}

void SecurityManager::CreateConfigVariables(const std::string& userName) {
  if (!users_ || !store_) return;
  void* src = store_->Source();
  const std::string quoted = "\"" + userName + "\"";
  TreeLock lock(tree_->GetLock());
  GroupPtr user;
  if (users_->GetGroup(userName, user) != RC_OK || !user) {
    Write(0, "SecurityManager::CreateConfigVariables(): Cannot get " + quoted + " group from users group.");
    return;
  }
  VariablePtr password;
  if (user->CreateVariable("Password", password, VT_PASSWORD, 0, lock, src, 1) != RC_OK || !password) {
    Write(0, "SecurityManager::CreateConfigVariables(): Bullshit! Cannot create Password variable in " + quoted +
                 " user group.");
    return;
  }
  {
    // No password that any account could know (the store's default is root's
    // first password, or the built-in one): a random one.
    const std::string unknown = UnknownPassword();
    std::unique_lock<EntityMutex> vl(password->GetLock());
    if (unknown.empty() || password->SetPassword(unknown, src, 1) != RC_OK)
      Write(0, "SecurityManager::CreateConfigVariables(): Bullshit! Cannot set default password for Password "
               "variable in " + quoted + " user group.");
  }
  VariablePtr level;
  std::uint32_t r = user->CreateVariable("UserLevel", level, VT_UINT32, ATTR_SHARED, lock, src, 1);
  if (!Made(r) || !level) {
    Write(0, "SecurityManager::CreateConfigVariables(): Bullshit! Cannot create UserLevel variable in " + quoted +
                 " user group.");
    return;
  }
  // The lowest level: a level-0 user raises it.
  std::unique_lock<EntityMutex> vl(level->GetLock());
  if (level->SetUInt32(1, src, 1) != RC_OK)
    Write(0, "SecurityManager::CreateConfigVariables(): Bullshit! Cannot set default password for UserLevel "
             "variable in " + quoted + " user group.");
}

}  // namespace KVD
}  // namespace QVN
