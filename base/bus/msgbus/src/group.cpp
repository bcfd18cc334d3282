// Groups: cached children, listeners, binding walks, veto rounds and change delivery.
#include "group.h"

#include "database_manager.h"
#include "instance.h"
#include "string_list.h"

namespace QVN {
namespace MB {

// Binds store notifications at the highest listened group of a branch and moves the binding as
// listeners come and go. Children are created on demand through one lookup template and kept in
// maps that own a reference, while the manager learns of new groups and variables through
// RegisterEntity. The Ask methods let a listener veto a pending change; the Tell methods report
// one that happened. Bind walks run under the manager's bind mutex, taken before a listener lock,
// and work on copies of the child maps, so no map lock is held across a store call.
std::uint32_t GroupImpl::AddListener(GroupEventsListener* listener) {
  if (!listener) return 1;
  std::lock_guard<std::recursive_mutex> b(db_->bind_mutex());
  bool first;
  {
    std::unique_lock<std::shared_mutex> g(listeners_lock_);
    first = listeners_.insert(listener).second && listeners_.size() == 1;
  }
  // Just the first listener changes the binding, and not even that one when an ancestor is
  // listened to, since the ancestor's binding already reaches this path.
  if (!first || Covered()) return 0;
  const auto r = static_cast<std::uint32_t>(db_->BindNotifications(path_));
  WalkBind(false, nullptr);  // only the highest listened entity stays bound
  return r;
}

std::uint32_t GroupImpl::RemoveListener(GroupEventsListener* listener) {
  if (!listener) return 1;
  std::lock_guard<std::recursive_mutex> b(db_->bind_mutex());
  bool last;
  {
    std::unique_lock<std::shared_mutex> g(listeners_lock_);
    last = listeners_.erase(listener) == 1 && listeners_.empty();
  }
  if (!last || Covered()) return 0;
  // The listened descendants are bound before this group is unbound, so they are not left without
  // notifications in between. With listeners on a/ and a/b/, removing the one on a/ binds a/b/
  // first and then unbinds a/.
  WalkBind(true, nullptr);
  return static_cast<std::uint32_t>(db_->UnbindNotifications(path_));
}

// Goes down each branch until it meets a listened group and stops there, because that group's
// binding covers what lies below it. A failure does not end the walk; result, when given, keeps
// the last one.
void GroupImpl::WalkBind(bool bind, std::uint32_t* result) {
  for (auto& child : CachedGroups()) {
    if (child->ListenerCount() > 0) {
      const int r = bind ? db_->BindNotifications(child->path()) : db_->UnbindNotifications(child->path());
      if (result && r) *result = static_cast<std::uint32_t>(r);
    } else {
      child->WalkBind(bind, result);
    }
  }
  for (auto& v : CachedVariables()) {
    if (v->ListenerCount() > 0) {
      const int r = bind ? db_->BindNotifications(v->path()) : db_->UnbindNotifications(v->path());
      if (result && r) *result = static_cast<std::uint32_t>(r);
    }
  }
}

namespace {

// Finds a child in one of a group's maps, or creates it there when asked: the
// map keeps one reference and the caller gets another.
template <class Child, class Make>
Child* FindOrCreateChild(std::unordered_map<std::string, Child*>& children, std::shared_mutex& lock,
                         const std::string& name, bool create, bool* created, Make make) {
  if (created) *created = false;
  {
    std::shared_lock<std::shared_mutex> g(lock);
    auto it = children.find(name);
    if (it != children.end()) {
      it->second->AddRef();
      return it->second;
    }
  }
  // The name is checked just before creation: a cached child passed this check when it was made.
  if (!create || !IsValidName(name.c_str())) return nullptr;
  std::unique_lock<std::shared_mutex> g(lock);
  // Another thread may have created the child between the two locks, so the map is searched again;
  // without this a second object would replace the first and its reference would be lost.
  auto it = children.find(name);
  if (it != children.end()) {
    it->second->AddRef();
    return it->second;
  }
  Child* child = make();  // the map's reference
  children[name] = child;
  child->AddRef();  // the caller's
  if (created) *created = true;
  return child;
}

}  // namespace

GroupImpl* GroupImpl::ChildGroup(const std::string& name, bool create, bool* created) {
  bool made = false;
  // A group's path ends in a slash and a variable's does not: below a/, the group b is a/b/ and
  // the variable b is a/b, so the two never share a path.
  GroupImpl* child = FindOrCreateChild(groups_, groups_lock_, name, create, &made,
                                       [&] { return new GroupImpl(name, path_ + name + "/", db_, this); });
  if (created) *created = made;
  if (made) db_->RegisterEntity(child);
  return child;
}

VariableImpl* GroupImpl::ChildVariable(const std::string& name, bool create, bool* created) {
  bool made = false;
  VariableImpl* child = FindOrCreateChild(variables_, variables_lock_, name, create, &made,
                                          [&] { return new VariableImpl(name, path_ + name, db_, this); });
  if (created) *created = made;
  if (made) db_->RegisterEntity(child);
  return child;
}

void GroupImpl::ForgetChild(EntityCore* child) {
  IBase* released = nullptr;
  if (child->type() == 1) {
    std::unique_lock<std::shared_mutex> g(groups_lock_);
    auto it = groups_.find(child->name());
    // The pointer is compared as well as the name, so a newer child cached under the same name
    // stays.
    if (it != groups_.end() && it->second == child) {
      released = static_cast<Group*>(it->second);
      groups_.erase(it);
    }
  } else {
    std::unique_lock<std::shared_mutex> g(variables_lock_);
    auto it = variables_.find(child->name());
    if (it != variables_.end() && it->second == child) {
      released = static_cast<Variable*>(it->second);
      variables_.erase(it);
    }
  }
  // Released after the map lock is gone, since the last release destroys the child, and that in
  // turn releases its parent.
  if (released) released->Release();
}

std::vector<Ref<GroupImpl>> GroupImpl::CachedGroups() {
  std::vector<Ref<GroupImpl>> out;
  std::shared_lock<std::shared_mutex> g(groups_lock_);
  out.reserve(groups_.size());
  for (auto& e : groups_) out.emplace_back(e.second);
  return out;
}

std::vector<Ref<VariableImpl>> GroupImpl::CachedVariables() {
  std::vector<Ref<VariableImpl>> out;
  std::shared_lock<std::shared_mutex> g(variables_lock_);
  out.reserve(variables_.size());
  for (auto& e : variables_) out.emplace_back(e.second);
  return out;
}

std::uint32_t GroupImpl::GetGroup(const char* name, Group** out) {
  if (!out || !name) return 1;
  GroupImpl* g = ChildGroup(name, true);
  if (!g) return 1;
  *out = g;
  return 0;
}

std::uint32_t GroupImpl::GetVariable(const char* name, Variable** out) {
  if (!out || !name) return 1;
  VariableImpl* v = ChildVariable(name, true);
  if (!v) return 1;
  *out = v;
  return 0;
}

std::uint32_t GroupImpl::GetGroupsList(StringList** out) {
  if (!out) return 1;
  std::set<std::string> names;
  const int r = db_->GetGroupsList(path_, names);
  if (r != 0) return static_cast<std::uint32_t>(r);
  *out = new StringListImpl(std::vector<std::string>(names.begin(), names.end()));
  return 0;
}

std::uint32_t GroupImpl::GetStatisticsVariable(const char* name, int type, statman::StatisticsVariable** out) {
  if (!out || !name || !IsValidName(name)) return 1;
  {
    std::shared_lock<std::shared_mutex> g(stats_lock_);
    auto it = stats_.find(name);
    if (it != stats_.end()) {
      // A name keeps the type it was first cached with; asking for it with another type gives 5.
      if (it->second->GetType() != type) return 5;
      it->second->AddRef();
      *out = it->second;
      return 0;
    }
  }
  statman::StatisticsVariable* v = nullptr;
  const std::uint32_t r = db_->StatisticsVariable(path_ + name, type, &v);
  if (r != 0) return r;
  {
    std::unique_lock<std::shared_mutex> g(stats_lock_);
    auto it = stats_.find(name);
    // The lock was free during the manager's call, so another caller may have cached the name
    // meanwhile. Its entry then stays, and this caller still gets the variable the manager
    // returned.
    if (it == stats_.end()) {
      v->AddRef();
      stats_[name] = v;
    }
  }
  *out = v;
  return 0;
}

void GroupImpl::DropCachedValues() {
  for (auto& g : CachedGroups()) g->DropCachedValues();
  for (auto& v : CachedVariables()) v->DropCachedValues();
}

// The maps are emptied under their locks but released outside them, so that destructors run by a
// last release do not run under a map lock.
void GroupImpl::DropCachedData() {
  std::unordered_map<std::string, GroupImpl*> groups;
  std::unordered_map<std::string, VariableImpl*> variables;
  std::unordered_map<std::string, statman::StatisticsVariable*> stats;
  {
    std::unique_lock<std::shared_mutex> g(groups_lock_);
    groups.swap(groups_);
  }
  {
    std::unique_lock<std::shared_mutex> g(variables_lock_);
    variables.swap(variables_);
  }
  {
    std::unique_lock<std::shared_mutex> g(stats_lock_);
    stats.swap(stats_);
  }
  for (auto& e : stats) {
    // The manager is told while the map's reference still keeps the variable alive.
    db_->ForgetStatistics(e.second);
    e.second->Release();
  }
  for (auto& e : groups) e.second->Release();
  for (auto& e : variables) e.second->Release();
}

// Asks this group's own listeners and no ancestor's; the first refusal ends the round. The
// listener lock is held during the callbacks, so a listener must not add or remove listeners of
// this group from inside one.
bool GroupImpl::AskChangingValue(VariableImpl* variable, ValueImpl* value) {
  std::shared_lock<std::shared_mutex> g(listeners_lock_);
  for (void* l : listeners_) {
    if (!static_cast<GroupEventsListener*>(l)->OnChangingValue(this, variable, value)) return false;
  }
  return true;
}

bool GroupImpl::AskCreating(GroupImpl* newGroup, const std::string& name) {
  std::shared_lock<std::shared_mutex> g(listeners_lock_);
  for (void* l : listeners_) {
    if (!static_cast<GroupEventsListener*>(l)->OnCreatingGroup(this, newGroup, name.c_str())) return false;
  }
  return true;
}

bool GroupImpl::AskRemoving(GroupImpl* removed) {
  std::shared_lock<std::shared_mutex> g(listeners_lock_);
  for (void* l : listeners_) {
    if (!static_cast<GroupEventsListener*>(l)->OnRemovingGroup(this, removed)) return false;
  }
  return true;
}

void GroupImpl::TellChangeValue(VariableImpl* variable, ValueImpl* oldValue, ValueImpl* newValue) {
  std::shared_lock<std::shared_mutex> g(listeners_lock_);
  for (void* l : listeners_) static_cast<GroupEventsListener*>(l)->OnChangeValue(this, variable, oldValue, newValue);
}

// Climbs from this group to the root, and each listener gets the group it listens to as the first
// argument. Started on a new group a/b/, it tells the listeners of a/b/, then of a/, then of the
// root.
void GroupImpl::TellCreate(GroupImpl* newGroup) {
  for (GroupImpl* g = this; g; g = g->parent()) {
    std::shared_lock<std::shared_mutex> l(g->listeners_lock_);
    for (void* x : g->listeners_) static_cast<GroupEventsListener*>(x)->OnCreateGroup(g, newGroup);
  }
}

void GroupImpl::TellRemove(GroupImpl* parentGroup, const std::string& name) {
  for (GroupImpl* g = this; g; g = g->parent()) {
    std::shared_lock<std::shared_mutex> l(g->listeners_lock_);
    for (void* x : g->listeners_) static_cast<GroupEventsListener*>(x)->OnRemoveGroup(g, parentGroup, name.c_str());
  }
}

}  // namespace MB
}  // namespace QVN
