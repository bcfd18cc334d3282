// The database manager: synchronous requests, the path cache, bound paths and
// values kept while the store is away, notifications and the statistics
// mirror.
#include "database_manager.h"

#include <algorithm>
#include <iterator>

#include "group.h"
#include "instance.h"
#include "value.h"
#include "variable.h"

namespace QVN {
namespace MB {

namespace {

// Groups are told from variables by the trailing slash: /app/ and / are groups, /app is a
// variable, and an empty path is neither.
bool IsGroupPath(const std::string& path) { return !path.empty() && path.back() == '/'; }

}  // namespace

DataBaseManagerImpl::DataBaseManagerImpl(InstanceImpl* instance) : instance_(instance) { instance_->AddRef(); }

DataBaseManagerImpl::~DataBaseManagerImpl() {
  // Callers still blocked in a request are woken with a failure first; then the references held by
  // the offline values and on the instance are given back.
  pending_.FailAll();
  for (auto& e : offline_) e.second.first->Release();
  instance_->Release();
}

// Returns 6 while there is no application group, which is the case before Start has made it and
// after Stop. The reference is added under groups_m_, so Stop cannot release the group between the
// check and AddRef.
std::uint32_t DataBaseManagerImpl::GetApplicationGroup(Group** out) {
  if (!out) return 1;
  std::lock_guard<std::mutex> g(groups_m_);
  if (!app_) return 6;
  app_->AddRef();
  *out = app_;
  return 0;
}

std::uint32_t DataBaseManagerImpl::GetRootGroup(Group** out) {
  if (!out) return 1;
  std::lock_guard<std::mutex> g(groups_m_);
  if (!root_) return 6;
  root_->AddRef();
  *out = root_;
  return 0;
}

// ---- requests ----

int DataBaseManagerImpl::GetValue(const std::string& path, ValueImpl* value) {
  RequestHandler h([value](KVD::Packet* p) {
    if (p->GetType() != KVD::GET_VALUE_RESPONSE) return 6;
    auto* r = static_cast<KVD::GetValueResponsePacket*>(p);
    // The value is filled only on result 0, so on a failure it keeps what it held before. An
    // answer of another packet type counts as 6, like no answer.
    if (r->GetResult() == 0) value->FromPacket(*r);
    return r->GetResult();
  });
  return pending_.Call([&] { return instance_->GetValue(path); }, h);
}

int DataBaseManagerImpl::GetGroupsList(const std::string& path, std::set<std::string>& names) {
  std::vector<std::string> got;
  RequestHandler h([&got](KVD::Packet* p) {
    if (p->GetType() != KVD::GET_GROUPS_LIST_RESPONSE) return 6;
    auto* r = static_cast<KVD::GetGroupsListResponsePacket*>(p);
    // Result 2 is turned into success with no names, so the caller sees an empty list and not an
    // error.
    if (r->GetResult() == 2) return 0;
    if (r->GetResult() == 0) r->GetNames(got);
    return r->GetResult();
  });
  const int r = pending_.Call([&] { return instance_->GetGroupsList(path); }, h);
  // Names are added to what the caller's set already holds: {a} with an answer of a and b becomes
  // {a, b}. On failure the set is unchanged.
  if (r == 0) names.insert(got.begin(), got.end());
  return r;
}

// A null or unset value is refused with 1 before anything is sent. Every other outcome goes
// through KeepOffline, which decides from the result whether the value must wait for the next
// connection.
int DataBaseManagerImpl::SetValue(const std::string& path, ValueImpl* value, std::uint32_t attributes) {
  if (!value || !value->IsSet()) return 1;
  RequestHandler h([](KVD::Packet* p) { return ResultOf(p, KVD::SET_VALUE_RESPONSE); });
  const int r = pending_.Call([&] { return instance_->SetValue(path, *value, attributes); }, h);
  KeepOffline(path, value, attributes, r);
  return r;
}

// Keeps at most one value per path, the latest that got no answer. If 5 and then 7 are set on one
// path without an answer, 7 replaces 5; once a later set is answered, with success or a refusal,
// the entry goes, so Resume cannot bring an outdated value back.
void DataBaseManagerImpl::KeepOffline(const std::string& path, ValueImpl* value, std::uint32_t attributes,
                                      int r) {
  std::lock_guard<std::mutex> g(offline_m_);
  auto it = offline_.find(path);
  if (r == 6) {
    // No answer: kept for the next connection, the caller still hears the failure.
    value->AddRef();
    if (it != offline_.end()) {
      it->second.first->Release();
      it->second = {value, attributes};
    } else {
      offline_[path] = {value, attributes};
    }
  } else if (it != offline_.end()) {
    it->second.first->Release();  // superseded by what the store now holds
    offline_.erase(it);
  }
}

int DataBaseManagerImpl::BindNotifications(const std::string& path) {
  {
    // The path is noted before the request is sent and stays noted if the request fails, so Resume
    // binds it on the next connection.
    std::lock_guard<std::mutex> g(bound_m_);
    bound_.insert(path);
  }
  RequestHandler h([](KVD::Packet* p) { return ResultOf(p, KVD::NOTIFICATIONS_SUBSCRIBE_RESPONSE); });
  return pending_.Call([&] { return instance_->BindNotifications(path); }, h);
}

int DataBaseManagerImpl::UnbindNotifications(const std::string& path) {
  {
    // Forgotten before the request goes out, so a Resume that copies the bound paths from here on
    // does not bind the path again.
    std::lock_guard<std::mutex> g(bound_m_);
    bound_.erase(path);
  }
  RequestHandler h([](KVD::Packet* p) { return ResultOf(p, KVD::NOTIFICATIONS_UNSUBSCRIBE_RESPONSE); });
  return pending_.Call([&] { return instance_->UnbindNotifications(path); }, h);
}

std::set<std::string> DataBaseManagerImpl::BoundPaths() {
  std::lock_guard<std::mutex> g(bound_m_);
  return bound_;
}

std::size_t DataBaseManagerImpl::OfflineCount() {
  std::lock_guard<std::mutex> g(offline_m_);
  return offline_.size();
}

// ---- path cache ----

void DataBaseManagerImpl::RegisterEntity(EntityCore* entity) {
  std::unique_lock<std::shared_mutex> g(entity_lock_);
  // The cache holds its own reference, taken only if the path was free: the first entity
  // registered for a path stays, and a second one is not cached.
  if (cache_.emplace(entity->path(), entity).second) entity->Self()->AddRef();
}

void DataBaseManagerImpl::UnregisterEntity(EntityCore* entity) {
  EntityCore* found = nullptr;
  {
    std::unique_lock<std::shared_mutex> g(entity_lock_);
    auto it = cache_.find(entity->path());
    // The pointer is compared as well as the path, so an entity that was never cached cannot push
    // out another one registered under the same path.
    if (it != cache_.end() && it->second == entity) {
      found = it->second;
      cache_.erase(it);
    }
  }
  // The cache's reference is released outside entity_lock_, so whatever the last release sets off
  // does not run under it.
  if (found) found->Self()->Release();
}

// The reference is added while the shared lock is held, so UnregisterEntity cannot drop the entity
// in between. The caller must release it.
EntityCore* DataBaseManagerImpl::Lookup(const std::string& path) {
  std::shared_lock<std::shared_mutex> g(entity_lock_);
  auto it = cache_.find(path);
  if (it == cache_.end()) return nullptr;
  it->second->Self()->AddRef();
  return it->second;
}

// ---- lifecycle ----

std::uint32_t DataBaseManagerImpl::Start() {
  statman::Container* sm = CreateSMContainer();
  if (!sm) return 7;
  statman::InstanceManager* im = nullptr;
  if (sm->GetInterface(statman::IID_InstanceManager, &im) != 0 || !im) {
    sm->Release();
    return 7;
  }
  const std::string code = instance_->ApplicationCode();
  statman::StatisticsManager* app = nullptr;
  if (im->GetStatisticsManager(code.c_str(), &app) != 0 || !app) {
    im->Release();
    sm->Release();
    return 7;
  }
  {
    std::lock_guard<std::mutex> s(stats_m_);
    sm_container_ = sm;
    sm_instances_ = im;
    sm_app_ = app;
  }
  auto* root = new GroupImpl("", "/", this, nullptr);
  // The cache takes a reference beside the one root_ keeps; Stop gives back both.
  RegisterEntity(root);
  {
    std::lock_guard<std::mutex> g(groups_m_);
    root_ = root;
  }
  if (!IsValidName(code.c_str())) return 1;
  GroupImpl* appGroup = root->ChildGroup(code, true);
  if (!appGroup) return 1;
  {
    std::lock_guard<std::mutex> g(groups_m_);
    app_ = appGroup;
  }
  // The application group reports to this object as a listener; Stop takes the entry out again.
  appGroup->AddListener(this);
  return 0;
}

// Each shared field is moved into a local under its own lock and released after that lock is gone,
// so callbacks and final releases meet none of these locks. A second call finds only empty fields
// and does nothing more.
void DataBaseManagerImpl::Stop() {
  // Blocked callers are woken first, so none waits for an answer while the state below is taken
  // apart.
  pending_.FailAll();
  GroupImpl* root;
  GroupImpl* app;
  {
    std::lock_guard<std::mutex> g(groups_m_);
    root = root_;
    app = app_;
    root_ = nullptr;
    app_ = nullptr;
  }
  if (app) {
    // The store forgets our bindings with the registration: nothing to send.
    std::unique_lock<std::shared_mutex> g(app->listeners_lock_);
    // The key is the address of the GroupEventsListener part of this object, which can differ from
    // the address of the object itself, hence the cast before the one to void.
    app->listeners_.erase(static_cast<void*>(static_cast<GroupEventsListener*>(this)));
  }
  std::unordered_map<std::string, EntityCore*> cache;
  {
    std::unique_lock<std::shared_mutex> g(entity_lock_);
    cache.swap(cache_);
  }
  // Two passes: all entities drop their cached data while the cache still references the whole
  // set, and only then do the references go.
  for (auto& e : cache) e.second->DropCachedData();
  for (auto& e : cache) e.second->Self()->Release();
  if (app) app->Release();
  if (root) root->Release();
  statman::Container* sm;
  statman::InstanceManager* im;
  statman::StatisticsManager* sa;
  std::map<statman::StatisticsVariable*, std::string> listened;
  {
    std::lock_guard<std::mutex> s(stats_m_);
    sm = sm_container_;
    im = sm_instances_;
    sa = sm_app_;
    sm_container_ = nullptr;
    sm_instances_ = nullptr;
    sm_app_ = nullptr;
    listened.swap(stat_paths_);
  }
  // Done without stats_m_, because the statistics library calls OnValue under its own locks and
  // OnValue takes stats_m_; holding it here could deadlock.
  for (auto& e : listened) e.first->RemoveEventsListener(this);
  {
    std::lock_guard<std::mutex> g(published_m_);
    published_.clear();
  }
  // Released in the reverse order of Start, each object before the one it was obtained from.
  if (sa) sa->Release();
  if (im) im->Release();
  if (sm) sm->Release();
}

void DataBaseManagerImpl::DropCachedValues() {
  GroupImpl* root;
  {
    std::lock_guard<std::mutex> g(groups_m_);
    root = root_;
    // The own reference keeps the root alive if Stop runs while the tree is being walked.
    if (root) root->AddRef();
  }
  if (!root) return;
  root->DropCachedValues();
  root->Release();
}

// Collects each cached variable that holds a value, with a reference on both, so the list outlives
// a later DropCachedValues and can serve Resynchronise as the old state. An empty list comes back
// when there is no root.
DataBaseManagerImpl::CachedValueList DataBaseManagerImpl::CachedValues() {
  CachedValueList out;
  GroupImpl* root;
  {
    std::lock_guard<std::mutex> g(groups_m_);
    root = root_;
    if (root) root->AddRef();
  }
  if (!root) return out;
  Ref<GroupImpl> hold(root, false);
  // The tree is walked with an explicit stack: a group is taken from the end, its child groups are
  // pushed and its variables are read.
  std::vector<Ref<GroupImpl>> todo{hold};
  while (!todo.empty()) {
    Ref<GroupImpl> g = todo.back();
    todo.pop_back();
    for (auto& c : g->CachedGroups()) todo.push_back(c);
    for (auto& v : g->CachedVariables()) {
      if (ValueImpl* value = v->CachedValue()) out.emplace_back(v, Ref<ValueImpl>(value, false));
    }
  }
  return out;
}

void DataBaseManagerImpl::Resynchronise(const CachedValueList& held) {
  // Changes made while this application was away from the store, or reports
  // the store could not deliver, reach the listeners as changes.
  for (const auto& e : held) {
    Ref<ValueImpl> now(e.first->Reread(), false);
    // A variable that cannot be read again is skipped, and so is an equal value. Held 5 and now 7
    // posts a change from 5 to 7; held 5 and now 5 posts nothing.
    if (!now || now->SameAs(*e.second.get())) continue;
    instance_->PostChangeValue(e.first.get(), now.get(), e.second.get());
  }
}

// Brings a new connection up to date in a fixed order: bindings, then values kept offline, then
// statistics. Bindings go first so that changes made from then on are reported.
void DataBaseManagerImpl::Resume() {
  for (const auto& path : BoundPaths()) {
    RequestHandler h([](KVD::Packet* p) { return ResultOf(p, KVD::NOTIFICATIONS_SUBSCRIBE_RESPONSE); });
    // Sent through the instance directly, since the path is in bound_ already.
    pending_.Call([&] { return instance_->BindNotifications(path); }, h);
  }
  std::unordered_map<std::string, std::pair<ValueImpl*, std::uint32_t>> offline;
  {
    std::lock_guard<std::mutex> g(offline_m_);
    // Taking the whole map leaves an empty one for values that fail during this run, and no lock
    // is held while waiting for the store.
    offline.swap(offline_);
  }
  for (auto& e : offline) {
    RequestHandler h([](KVD::Packet* p) { return ResultOf(p, KVD::SET_VALUE_RESPONSE); });
    ValueImpl* v = e.second.first;
    const int r = pending_.Call([&] { return instance_->SetValue(e.first, *v, e.second.second); }, h);
    if (r == 6) {
      // Still no answer: kept for the next connection unless a newer value came.
      std::lock_guard<std::mutex> g(offline_m_);
      // On success the map takes over the reference, so the release below is skipped. If a newer
      // value already sits under the path, emplace changes nothing and the older one is released.
      if (offline_.emplace(e.first, e.second).second) continue;
    }
    v->Release();
  }
  // The store keeps no statistics in its database, so after a restart it has
  // lost what the statistics variables published once: their last values go
  // to it again.
  RepublishStatistics();
}

// ---- notifications ----

EntityCore* DataBaseManagerImpl::MakePath(const std::string& path, std::vector<Ref<GroupImpl>>& created,
                                          std::vector<Ref<VariableImpl>>& createdVariables) {
  if (path.empty() || path[0] != '/') return nullptr;
  GroupImpl* root;
  {
    std::lock_guard<std::mutex> g(groups_m_);
    root = root_;
    if (!root) return nullptr;
    root->AddRef();
  }
  Ref<GroupImpl> current(root, false);
  std::size_t pos = 1;
  while (pos < path.size()) {
    const std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) {
      bool made = false;
      VariableImpl* v = current->ChildVariable(path.substr(pos), true, &made);
      if (!v) return nullptr;
      if (made) createdVariables.emplace_back(v);
      return v;  // the reference goes to the caller
    }
    bool made = false;
    GroupImpl* g = current->ChildGroup(path.substr(pos, slash - pos), true, &made);
    if (!g) return nullptr;
    if (made) created.emplace_back(g);
    // The new group replaces its parent as the current one, and the parent's reference is given
    // back here.
    current = Ref<GroupImpl>(g, false);
    pos = slash + 1;
  }
  GroupImpl* last = current.detach();
  return last;
}

// Asks from the bottom up: child groups, then the group's own variables, which are asked about
// changing to an unset value, then the ancestors up to the root. The first refusal ends the round,
// and nothing is changed by asking.
bool DataBaseManagerImpl::AskRemovingGroup(GroupImpl* group) {
  for (auto& child : group->CachedGroups()) {
    if (!AskRemovingGroup(child.get())) return false;
  }
  for (auto& v : group->CachedVariables()) {
    Ref<ValueImpl> unset(new ValueImpl(), false);
    if (!v->AskChanging(unset.get())) return false;
  }
  for (GroupImpl* g = group->parent(); g; g = g->parent()) {
    if (!g->AskRemoving(group)) return false;
  }
  return true;
}

// Returns whether the listeners allow a change that has not happened yet. A path nobody has cached
// here is allowed at once. A subscription on a variable asks that variable; a subscription on a
// group asks the entity that is about to change.
bool DataBaseManagerImpl::OnChanging(KVD::EventPacket* packet) {
  // No cache lock is held while listeners run: a listener may look entities up.
  EntityCore* target = Lookup(packet->GetSubscribedPath());
  if (!target) return true;
  Ref<IBase> holdTarget(target->Self(), false);
  Ref<ValueImpl> value(new ValueImpl(), false);
  // The value stays unset for a removal, which is how listeners see that the content is to go
  // away.
  if (packet->GetEventCode() != KVD::EVENT_REMOVED && packet->CarriesValue()) value->FromPacket(*packet);
  if (target->type() == 2) return static_cast<VariableImpl*>(target)->AskChanging(value.get());

  const std::string& changed = packet->GetChangedPath();
  if (changed == "/") return false;
  std::vector<Ref<GroupImpl>> created;
  std::vector<Ref<VariableImpl>> createdVariables;
  EntityCore* entity = Lookup(changed);
  // A changed entity that is not cached is made for the question, so that listeners get a real
  // object to look at.
  if (!entity) entity = MakePath(changed, created, createdVariables);
  bool answer = true;
  if (entity) {
    Ref<IBase> holdEntity(entity->Self(), false);
    if (entity->type() == 1) {
      auto* group = static_cast<GroupImpl*>(entity);
      if (packet->GetEventCode() == KVD::EVENT_CREATED) {
        // The question climbs from the new group itself to the root and stops at the first
        // refusal.
        for (GroupImpl* g = group; g && answer; g = g->parent()) answer = g->AskCreating(group, group->name());
      } else if (packet->GetEventCode() == KVD::EVENT_REMOVED) {
        answer = AskRemovingGroup(group);
      }
    } else {
      answer = static_cast<VariableImpl*>(entity)->AskChanging(value.get());
    }
  }
  // After a refusal only what this call made is undone, newest first and variables before groups,
  // so children leave before their parents. After consent the entities stay cached and OnChange
  // finds them.
  if (!answer || !entity) {
    for (auto it = createdVariables.rbegin(); it != createdVariables.rend(); ++it) {
      UnregisterEntity(it->get());
      (*it)->parent()->ForgetChild(it->get());
    }
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      UnregisterEntity(it->get());
      (*it)->parent()->ForgetChild(it->get());
    }
  }
  return answer;
}

// Reports a removal that has taken place: first a change to unset for each cached variable in the
// subtree, with its old value, then the removal itself to the parent group. The root has no
// parent, so no removal is posted for it.
void DataBaseManagerImpl::DeliverRemoveGroup(GroupImpl* group) {
  std::function<void(GroupImpl*)> unsetAll = [&](GroupImpl* g) {
    for (auto& v : g->CachedVariables()) {
      Ref<ValueImpl> unset(new ValueImpl(), false);
      Ref<ValueImpl> old(v->SwapValue(unset.get()), false);
      instance_->PostChangeValue(v.get(), unset.get(), old.get());
    }
    for (auto& c : g->CachedGroups()) unsetAll(c.get());
  };
  unsetAll(group);
  if (group->parent()) instance_->PostRemoveGroup(group->parent(), group);
}

// Handles a change the store has made already, so nobody is asked. Unlike OnChanging it makes no
// entities: a group that is not cached is ignored, and an uncached path that is not a group can
// still be a statistics value to reset.
void DataBaseManagerImpl::OnChange(KVD::EventPacket* packet) {
  EntityCore* target = Lookup(packet->GetSubscribedPath());
  if (!target) return;
  Ref<IBase> holdTarget(target->Self(), false);
  Ref<ValueImpl> value(new ValueImpl(), false);
  if (packet->GetEventCode() != KVD::EVENT_REMOVED && packet->CarriesValue()) value->FromPacket(*packet);
  auto deliver = [&](VariableImpl* v) {
    // The cache gets the new value before the event is posted, and the swap yields the old one, so
    // listeners receive both.
    Ref<ValueImpl> old(v->SwapValue(value.get()), false);
    instance_->PostChangeValue(v, value.get(), old.get());
  };
  if (target->type() == 2) {
    deliver(static_cast<VariableImpl*>(target));
    return;
  }
  const std::string& changed = packet->GetChangedPath();
  if (changed == "/") return;
  EntityCore* entity = Lookup(changed);
  Ref<IBase> holdEntity(entity ? entity->Self() : nullptr, false);
  if (packet->GetEntityType() == KVD::ENTITY_GROUP || IsGroupPath(changed)) {
    if (!entity || entity->type() != 1) return;
    auto* group = static_cast<GroupImpl*>(entity);
    if (packet->GetEventCode() == KVD::EVENT_CREATED) instance_->PostCreateGroup(group);
    else if (packet->GetEventCode() == KVD::EVENT_REMOVED) DeliverRemoveGroup(group);
    return;
  }
  if (entity && entity->type() == 2) {
    deliver(static_cast<VariableImpl*>(entity));
    // The on-changing round of the same change leaves the path's entity behind, so a
    // mirrored statistics value that another party set (the console's Clear) is found here
    // too and is reset all the same.
    if (packet->GetEventCode() == KVD::EVENT_CHANGED) StatisticsReset(changed);
    return;
  }
  StatisticsReset(changed);
}

// ---- statistics mirror ----

std::uint32_t DataBaseManagerImpl::StatisticsVariable(const std::string& path, int type,
                                                      statman::StatisticsVariable** out) {
  // The statistics library calls OnValue under its own locks: none of ours is
  // held while calling into it.
  statman::StatisticsManager* app;
  {
    std::lock_guard<std::mutex> s(stats_m_);
    app = sm_app_;
    if (!app) return 1;
    // The own reference keeps the manager usable after stats_m_ is released, even if Stop runs
    // meanwhile.
    app->AddRef();
  }
  statman::StatisticsVariable* v = nullptr;
  const int r = app->GetStatisticsVariable(path.c_str(), type, &v);
  app->Release();
  if (r == 5) {
    if (v) v->Release();
    return 5;
  }
  if (r != 0 || !v) return 1;
  bool fresh;
  {
    std::lock_guard<std::mutex> s(stats_m_);
    // The map keeps the bare pointer without a reference. Asking again for a known variable finds
    // it here, so the listener is added once.
    fresh = stat_paths_.emplace(v, path).second;
  }
  if (fresh) v->AddEventsListener(this);
  *out = v;
  return 0;
}

// The entry goes first, so an OnValue that comes in from then on finds no path and stops.
// Published values of this variable are dropped too, and RepublishStatistics no longer sends them.
void DataBaseManagerImpl::ForgetStatistics(statman::StatisticsVariable* variable) {
  bool listened;
  {
    std::lock_guard<std::mutex> s(stats_m_);
    listened = stat_paths_.erase(variable) == 1;
  }
  if (listened) variable->RemoveEventsListener(this);
  std::lock_guard<std::mutex> g(published_m_);
  for (auto it = published_.begin(); it != published_.end();)
    it = it->second.first == variable ? published_.erase(it) : std::next(it);
}

// Turns a reported statistics value into a store value. A value with a name gets it as a suffix:
// path /app/load and name avg give /app/load_avg. Named values wait in step_ for OnStepDelivered;
// a value without a name is written at once.
void DataBaseManagerImpl::OnValue(statman::StatisticsVariable* variable, const statman::StatisticsValue* value) {
  if (!variable || !value) return;
  std::string path;
  {
    std::lock_guard<std::mutex> s(stats_m_);
    auto it = stat_paths_.find(variable);
    if (it == stat_paths_.end()) return;
    path = it->second;
  }
  const char* name = value->GetName();
  if (name && *name) path += std::string("_") + name;
  Ref<ValueImpl> v(new ValueImpl(), false);
  switch (value->GetType()) {
    case statman::QVN_DATA_TYPE_INT32: v->SetInt32(value->GetInt32()); break;
    case statman::QVN_DATA_TYPE_INT64: v->SetInt64(value->GetInt64()); break;
    case statman::QVN_DATA_TYPE_UINT32: v->SetUInt32(value->GetUInt32()); break;
    case statman::QVN_DATA_TYPE_UINT64: v->SetUInt64(value->GetUInt64()); break;
    case statman::QVN_DATA_TYPE_FLOAT: v->SetFloat(value->GetFloat()); break;
    case statman::QVN_DATA_TYPE_DOUBLE: v->SetDouble(value->GetDouble()); break;
    case statman::QVN_DATA_TYPE_STRING: v->SetString(value->GetString() ? value->GetString() : ""); break;
    case statman::QVN_DATA_TYPE_BOOL: v->SetBoolean(value->GetBool()); break;
    default: return;
  }
  if (name && *name) {
    // A setting's result: it goes with the other results of its second.
    std::lock_guard<std::mutex> g(step_m_);
    step_.emplace_back(path, std::make_pair(variable, v));
    return;
  }
  // write_m_ is held over both the note in published_ and the write, so two writers cannot reach
  // the store in another order than they were noted.
  std::lock_guard<std::mutex> order(write_m_);
  {
    std::lock_guard<std::mutex> g(published_m_);
    published_[path] = {variable, v};
  }
  SetValue(path, v.get(), KVD::ATTR_STATISTICS);
}

// Writes the named values gathered since the last call. They pass two filters, forgotten variables
// and unchanged values, and the rest goes out in batches. If 10 is published, a new 10 is dropped
// and an 11 is written.
void DataBaseManagerImpl::OnStepDelivered() {
  decltype(step_) step;
  {
    std::lock_guard<std::mutex> g(step_m_);
    step.swap(step_);
  }
  if (step.empty()) return;
  std::lock_guard<std::mutex> order(write_m_);
  {
    // A variable forgotten meanwhile publishes nothing more.
    std::lock_guard<std::mutex> s(stats_m_);
    step.erase(std::remove_if(step.begin(), step.end(),
                              [this](const auto& e) { return stat_paths_.count(e.second.first) == 0; }),
               step.end());
  }
  {
    // A value the store holds already from this process is not written again: a quiet
    // second costs the store nothing.
    std::lock_guard<std::mutex> g(published_m_);
    step.erase(std::remove_if(step.begin(), step.end(),
                              [this](const auto& e) {
                                auto it = published_.find(e.first);
                                return it != published_.end() && it->second.second->SameAs(*e.second.second.get());
                              }),
               step.end());
    // Noted before sending; a refusal below takes the note back, while a missing answer leaves it
    // and KeepOffline keeps the value.
    for (auto& e : step) published_[e.first] = e.second;
  }
  if (step.empty()) return;
  // The second's results in as few requests as the packet holds: the store's load
  // does not grow with the number of values that moved.
  constexpr std::size_t kPerRequest = KVD::SetValueRequestPacket::kMaxMore + 1;
  // With room for 4 values per request, ten values would go out as 0 to 3, 4 to 7 and 8 to 9; min
  // cuts the last batch short.
  for (std::size_t from = 0; from < step.size(); from += kPerRequest) {
    const std::size_t to = std::min(step.size(), from + kPerRequest);
    std::vector<std::pair<std::string, const ValueImpl*>> values;
    values.reserve(to - from);
    // The list holds plain pointers; step keeps the references until the batches are done.
    for (std::size_t i = from; i < to; ++i) values.emplace_back(step[i].first, step[i].second.second.get());
    RequestHandler h([](KVD::Packet* p) { return ResultOf(p, KVD::SET_VALUE_RESPONSE); });
    const int r = pending_.Call([&] { return instance_->SetValues(values, KVD::ATTR_STATISTICS); }, h);
    // The request has one result for the whole batch, so each of its values is kept or cleared by
    // the same code.
    for (std::size_t i = from; i < to; ++i)
      KeepOffline(step[i].first, step[i].second.second.get(), KVD::ATTR_STATISTICS, r);
    if (r != 0 && r != 6) {
      // Refused: not taken for what the store holds, so the next report writes it again.
      std::lock_guard<std::mutex> g(published_m_);
      for (std::size_t i = from; i < to; ++i) {
        auto it = published_.find(step[i].first);
        // The entry is erased only if it still holds this very object, so a later value noted for
        // the same path survives.
        if (it != published_.end() && it->second.second.get() == step[i].second.second.get()) published_.erase(it);
      }
    }
  }
}

void DataBaseManagerImpl::RepublishStatistics() {
  std::lock_guard<std::mutex> order(write_m_);
  std::vector<std::pair<std::string, Ref<ValueImpl>>> values;
  {
    std::lock_guard<std::mutex> g(published_m_);
    // Copied with references so that published_m_ is free during the requests, while write_m_
    // keeps a newer value from being overwritten by one of these copies.
    for (auto& e : published_) values.emplace_back(e.first, e.second.second);
  }
  for (auto& e : values) SetValue(e.first, e.second.get(), KVD::ATTR_STATISTICS);
}

// Undoes the naming of OnValue at the last underscore: /app/load_avg gives the variable path
// /app/load and the setting avg. A path without an underscore, without a matching variable or
// without such a setting resets nothing in the library.
void DataBaseManagerImpl::StatisticsReset(const std::string& path) {
  const auto underscore = path.rfind('_');
  if (underscore == std::string::npos || underscore == 0) return;
  const std::string base = path.substr(0, underscore);
  const std::string valueName = path.substr(underscore + 1);
  {
    // The store holds 0 now: what was published before the reset is not written again.
    std::lock_guard<std::mutex> g(published_m_);
    // OnStepDelivered skips values equal to the published one; with the entry gone, a report equal
    // to the value before the reset is written again.
    published_.erase(path);
  }
  statman::StatisticsVariable* v = nullptr;
  {
    std::lock_guard<std::mutex> s(stats_m_);
    for (auto& e : stat_paths_) {
      if (e.second == base) {
        v = e.first;
        // The map holds no reference, so one is taken under the lock to keep the variable alive
        // through the calls below, which run without it.
        v->AddRef();
        break;
      }
    }
  }
  if (!v) return;
  statman::StringList* names = nullptr;
  if (v->GetSettingNames(&names) == 0 && names) {
    for (std::uint32_t i = 0; i < names->GetCount(); ++i) {
      const char* n = names->GetAt(i);
      if (n && valueName == n) {
        v->ResetSetting(n);
        break;
      }
    }
    names->Release();
  }
  v->Release();
}

}  // namespace MB
}  // namespace QVN
