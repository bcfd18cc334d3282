#include "kvdstore/core_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kvdstore/database.h"
#include "kvdstore/services.h"

namespace QVN {
namespace KVD {

namespace {

const std::uint32_t kProtectedBits = ATTR_READONLY | ATTR_SYSTEM;

// Floating values differ when their bits say so, and always when one is not a number.
template <class F>
bool FloatDiffers(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return true;
  return a != b || std::signbit(a) != std::signbit(b);
}

bool ValidChildName(const std::string& name) { return name.find('/') == std::string::npos; }

}  // namespace

// ---------------------------------------------------------------------------
// EntityImpl

EntityImpl::EntityImpl(CoreImpl* core, std::uint64_t id, std::int32_t kind, std::string name)
    : core_(core), id_(id), kind_(kind), name_(std::move(name)) {
  path_ = name_;
  if (kind_ == ENTITY_GROUP) path_ += "/";
}

EntityImpl::~EntityImpl() = default;

GroupPtr EntityImpl::GetParent() { return parent_; }

std::uint64_t EntityImpl::ParentId() const { return parent_ ? parent_->GetId() : 0; }

void EntityImpl::AddListener(Events* listener) {
  if (!listener) return;
  std::lock_guard<std::mutex> g(listenerMutex_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void EntityImpl::RemoveListener(Events* listener) {
  std::lock_guard<std::mutex> g(listenerMutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void EntityImpl::SetOwnerListener(Events* listener) {
  std::lock_guard<std::mutex> g(listenerMutex_);
  owner_ = listener;
}

std::uint32_t EntityImpl::NotifyChanging(std::uint32_t change, void* source, std::uint8_t shared) {
  std::lock_guard<std::mutex> g(listenerMutex_);
  for (Events* l : listeners_) {
    std::uint32_t r = l->OnChanging(change, this, this, source, shared);
    if (r != RC_OK) return r;
  }
  return RC_OK;
}

void EntityImpl::NotifyChange(std::uint32_t change, void* source, std::uint8_t shared) {
  std::lock_guard<std::mutex> g(listenerMutex_);
  for (Events* l : listeners_) l->OnChange(change, this, this, source, shared);
}

std::uint32_t EntityImpl::PropagateChanging(std::uint32_t change, Entity* changed, void* source,
                                            std::uint8_t shared) {
  {
    std::lock_guard<std::mutex> g(listenerMutex_);
    for (Events* l : listeners_) {
      std::uint32_t r = l->OnChanging(change, this, changed, source, shared);
      if (r != RC_OK) return r;
    }
    if (owner_) {
      std::uint32_t r = owner_->OnChanging(change, this, changed, source, shared);
      if (r != RC_OK) return r;
    }
  }
  return parent_ ? parent_->PropagateChanging(change, changed, source, shared) : RC_OK;
}

void EntityImpl::PropagateChange(std::uint32_t change, Entity* changed, void* source, std::uint8_t shared) {
  {
    std::lock_guard<std::mutex> g(listenerMutex_);
    for (Events* l : listeners_) l->OnChange(change, this, changed, source, shared);
    if (owner_) owner_->OnChange(change, this, changed, source, shared);
  }
  if (parent_) parent_->PropagateChange(change, changed, source, shared);
}

bool EntityImpl::Discard(bool detach) {
  if (IsCreated()) return false;
  if (detach && parent_) parent_->UnlinkChild(this);
  core_->Unregister(this);
  discarded_.store(true, std::memory_order_release);
  return true;
}

void EntityImpl::SetParent(const std::shared_ptr<GroupImpl>& parent) {
  parent_ = parent;
  std::string p;
  if (parent) {
    const std::string& pp = parent->GetPath();
    if (pp.empty() || pp[0] != '/') p = "/";
    p += pp;
  }
  p += name_;
  if (kind_ == ENTITY_GROUP) p += "/";
  path_ = std::move(p);
}

void EntityImpl::SetCreated(bool created) { created_.store(created ? 1 : 0, std::memory_order_release); }

std::uint32_t EntityImpl::Create(void* source) {
  if (IsCreated()) return RC_ALREADY_EXISTS;
  if (parent_) {
    std::uint32_t r = parent_->Create(source);
    if (r != RC_OK && r != RC_ALREADY_EXISTS) return r;
  }
  std::uint32_t r = PropagateChanging(CHANGE_CREATED, this, source, 0);
  if (r != RC_OK) return r;
  if (core_->StoreWritable()) StoreInsert();
  SetCreated(true);
  PropagateChange(CHANGE_CREATED, this, source, 0);
  return RC_OK;
}

std::uint32_t EntityImpl::Remove(void* source, std::uint8_t, std::uint8_t shared) {
  // A removed (or never created) entity has nothing left to remove.
  if (IsDiscarded() || !IsCreated()) return RC_NOT_FOUND;
  std::uint32_t r = NotifyChanging(CHANGE_REMOVED, source, shared);
  if (r != RC_OK) return r;
  if (parent_) {
    r = parent_->PropagateChanging(CHANGE_REMOVED, this, source, shared);
    if (r != RC_OK) return r;
  }
  OnRemoved();
  NotifyChange(CHANGE_REMOVED, source, shared);
  if (parent_) parent_->PropagateChange(CHANGE_REMOVED, this, source, shared);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// GroupImpl

GroupImpl::GroupImpl(CoreImpl* core, std::uint64_t id, std::string name)
    : EntityImpl(core, id, ENTITY_GROUP, std::move(name)) {}

std::uint32_t GroupImpl::GetChildren(EntityList& out) {
  for (auto& kv : children_) {
    EntityImpl* c = kv.second.get();
    if (!c->IsCreated()) continue;
    if (c->GetType() == ENTITY_VARIABLE) {
      auto* v = dynamic_cast<VariableImpl*>(c);
      if (v && (v->GetAttributes() & ATTR_HIDDEN)) continue;
    }
    out.push_back(kv.second);
  }
  return RC_OK;
}

void GroupImpl::DiscardChild(const std::string& name) {
  auto it = children_.find(name);
  if (it == children_.end()) return;
  std::shared_ptr<EntityImpl> old = it->second;
  old->Discard(true);
  // Whatever stays of the old child leaves the child map: the new one takes the name.
  children_.erase(name);
}

std::uint32_t GroupImpl::CreateGroup(const std::string& name, GroupPtr& out, TreeLock& lock, void* source,
                                     std::uint8_t flag, std::uint8_t createNow) {
  if (!ValidChildName(name)) return RC_INVALID_PARAMETER;
  if (IsDiscarded()) return RC_NOT_FOUND;
  auto check = [&](std::uint32_t& result) {
    auto it = children_.find(name);
    if (it == children_.end() || !it->second->IsCreated()) return false;
    if (it->second->GetType() == ENTITY_GROUP) {
      out = std::dynamic_pointer_cast<Group>(it->second);
      result = RC_ALREADY_EXISTS;
    } else {
      result = RC_TYPE_MISMATCH;
    }
    return true;
  };
  std::uint32_t result = RC_OK;
  if (check(result)) return result;
  if (!lock.owns_lock()) return RC_INVALID_PARAMETER;
  std::shared_ptr<GroupImpl> group;
  {
    boost::upgrade_to_unique_lock<TreeMutex> exclusive(lock);
    // A removal under the shared lock may have run meanwhile: look again.
    if (check(result)) return result;
    DiscardChild(name);
    group = std::make_shared<GroupImpl>(core_, core_->NextId(), name);
    group->SetParent(std::dynamic_pointer_cast<GroupImpl>(shared_from_this()));
    children_[name] = group;
    core_->Register(group);
    if (createNow == 1) {
      std::uint32_t r = group->Create(source);
      if (r != RC_OK && r != RC_ALREADY_EXISTS) return r;
    }
  }
  out = group;
  return RC_OK;
}

std::uint32_t GroupImpl::GetGroup(const std::string& name, GroupPtr& out) {
  auto it = children_.find(name);
  if (it == children_.end()) return RC_NOT_FOUND;
  if (it->second->GetType() != ENTITY_GROUP) return RC_TYPE_MISMATCH;
  out = std::dynamic_pointer_cast<Group>(it->second);
  return RC_OK;
}

std::uint32_t GroupImpl::CreateVariable(const std::string& name, VariablePtr& out, std::int32_t valueType,
                                        std::uint32_t attributes, TreeLock& lock, void* source, std::uint8_t flag) {
  if (name.empty() || !ValidChildName(name)) return RC_INVALID_PARAMETER;
  if (IsDiscarded()) return RC_NOT_FOUND;
  auto it = children_.find(name);
  if (it != children_.end()) {
    std::shared_ptr<EntityImpl> child = it->second;
    std::unique_lock<EntityMutex> childLock(child->GetLock());
    if (!child->IsCreated()) {
      childLock.unlock();
    } else {
      if (child->GetType() != ENTITY_VARIABLE) return RC_TYPE_MISMATCH;
      auto var = std::dynamic_pointer_cast<VariableImpl>(child);
      out = var;
      // Asking for a variable never lifts its protection: Readonly and System stay
      // until they are changed on purpose through SetAttributes.
      std::uint32_t wanted = attributes | (var->GetAttributes() & kProtectedBits);
      std::uint32_t prev = 0;
      std::uint32_t r = var->SetAttributes(wanted, &prev, source, flag);
      return r == RC_ACCESS_DENIED ? RC_ACCESS_DENIED : RC_ALREADY_EXISTS;
    }
  }
  if (!lock.owns_lock()) return RC_INVALID_PARAMETER;
  std::shared_ptr<VariableImpl> var;
  {
    boost::upgrade_to_unique_lock<TreeMutex> exclusive(lock);
    auto again = children_.find(name);
    if (again != children_.end() && again->second->IsCreated()) {
      // Created meanwhile by a value set elsewhere.
      if (again->second->GetType() != ENTITY_VARIABLE) return RC_TYPE_MISMATCH;
      out = std::dynamic_pointer_cast<VariableImpl>(again->second);
      return RC_ALREADY_EXISTS;
    }
    DiscardChild(name);
    var = std::make_shared<VariableImpl>(core_, core_->NextId(), name, valueType, attributes);
    var->SetParent(std::dynamic_pointer_cast<GroupImpl>(shared_from_this()));
    children_[name] = var;
    core_->Register(var);
  }
  out = var;
  return RC_OK;
}

std::uint32_t GroupImpl::GetVariable(const std::string& name, VariablePtr& out) {
  auto it = children_.find(name);
  if (it == children_.end()) return RC_NOT_FOUND;
  if (it->second->GetType() != ENTITY_VARIABLE) return RC_TYPE_MISMATCH;
  out = std::dynamic_pointer_cast<VariableImpl>(it->second);
  return RC_OK;
}

std::uint32_t GroupImpl::NotifyChanging(std::uint32_t change, void* source, std::uint8_t shared) {
  for (auto& kv : children_) {
    std::uint32_t r = kv.second->NotifyChanging(change, source, shared);
    if (r != RC_OK) return r;
  }
  return EntityImpl::NotifyChanging(change, source, shared);
}

void GroupImpl::NotifyChange(std::uint32_t change, void* source, std::uint8_t shared) {
  for (auto& kv : children_) kv.second->NotifyChange(change, source, shared);
  EntityImpl::NotifyChange(change, source, shared);
}

bool GroupImpl::Discard(bool detach) {
  std::vector<std::shared_ptr<EntityImpl>> kids;
  kids.reserve(children_.size());
  for (auto& kv : children_) kids.push_back(kv.second);
  for (auto& k : kids) k->Discard(true);
  // A group that still has children (kept because they are created) stays too.
  if (!children_.empty()) return false;
  return EntityImpl::Discard(detach);
}

void GroupImpl::OnRemoved() {
  for (auto& kv : children_) kv.second->OnRemoved();
  if (IsCreated() && core_->StoreWritable()) core_->GetDataBase()->DeleteGroup(id_);
  SetCreated(false);
}

void GroupImpl::SetParent(const std::shared_ptr<GroupImpl>& parent) {
  EntityImpl::SetParent(parent);
  auto self = std::dynamic_pointer_cast<GroupImpl>(shared_from_this());
  for (auto& kv : children_) kv.second->SetParent(self);
}

void GroupImpl::SetCreated(bool created) {
  std::unique_lock<EntityMutex> g(lock_);
  EntityImpl::SetCreated(created);
}

void GroupImpl::LinkChild(const std::shared_ptr<EntityImpl>& child) { children_[child->GetName()] = child; }

void GroupImpl::UnlinkChild(EntityImpl* child) {
  auto it = children_.find(child->GetName());
  if (it != children_.end() && it->second.get() == child) children_.erase(it);
}

void GroupImpl::StoreInsert() { core_->GetDataBase()->InsertGroup(id_, ParentId(), name_); }

// ---------------------------------------------------------------------------
// VariableImpl

VariableImpl::VariableImpl(CoreImpl* core, std::uint64_t id, std::string name, std::int32_t valueType,
                           std::uint32_t attributes)
    : EntityImpl(core, id, ENTITY_VARIABLE, std::move(name)), valueType_(valueType), attributes_(attributes) {}

std::uint32_t VariableImpl::Commit(void* source) {
  if (!parent_) {
    changed_ = 0;
    return RC_OK;
  }
  std::uint32_t r = RC_OK;
  if (!initialized_ || !IsCreated()) {
    initialized_ = 1;
    r = Create(source);
  } else if (changed_) {
    r = NotifyChanging(CHANGE_CHANGED, source, 0);
    if (r == RC_OK) r = parent_->PropagateChanging(CHANGE_CHANGED, this, source, 0);
    if (r == RC_OK) {
      if (!(GetAttributes() & ATTR_STATISTICS) && core_->StoreWritable()) core_->GetDataBase()->UpdateValue(*this);
      NotifyChange(CHANGE_CHANGED, source, 0);
      parent_->PropagateChange(CHANGE_CHANGED, this, source, 0);
    }
  }
  changed_ = 0;
  return r;
}

template <class T>
std::uint32_t VariableImpl::SetValue(std::int32_t type, T& current, T& previous, T value, bool differs,
                                     void* source) {
  std::int32_t oldType = GetValueType();
  if (oldType != type && oldType != VT_UNSET) return RC_TYPE_MISMATCH;
  if (IsDiscarded()) return RC_NOT_FOUND;
  if (differs || !IsCreated()) changed_ = 1;
  T savedPrevious = std::move(previous);
  previous = std::move(current);
  current = std::move(value);
  valueType_.store(type, std::memory_order_release);
  std::uint32_t r = Commit(source);
  if (r != RC_OK) {
    valueType_.store(oldType, std::memory_order_release);
    current = std::move(previous);
    previous = std::move(savedPrevious);
    changed_ = 0;
  }
  return r;
}

#define KVD_GETTER(Name, Type, Code, Field)            \
  std::uint32_t VariableImpl::Get##Name(Type& out) {   \
    if (GetValueType() != Code) return RC_TYPE_MISMATCH; \
    out = Field;                                       \
    return RC_OK;                                      \
  }

KVD_GETTER(Int32, std::int32_t, VT_INT32, int32_)
KVD_GETTER(UInt32, std::uint32_t, VT_UINT32, uint32_)
KVD_GETTER(Int64, std::int64_t, VT_INT64, int64_)
KVD_GETTER(UInt64, std::uint64_t, VT_UINT64, uint64_)
KVD_GETTER(Float, float, VT_FLOAT, float_)
KVD_GETTER(Double, double, VT_DOUBLE, double_)
KVD_GETTER(String, std::string, VT_STRING, RawString())
KVD_GETTER(Binary, std::string, VT_BINARY, RawBinary())
KVD_GETTER(Time, std::uint64_t, VT_TIME, time_)
KVD_GETTER(Boolean, std::uint8_t, VT_BOOLEAN, bool_)
#undef KVD_GETTER

std::uint32_t VariableImpl::SetInt32(std::int32_t v, void* s, std::uint8_t) {
  return SetValue(VT_INT32, int32_, prevInt32_, v, v != int32_, s);
}
std::uint32_t VariableImpl::SetUInt32(std::uint32_t v, void* s, std::uint8_t) {
  return SetValue(VT_UINT32, uint32_, prevUInt32_, v, v != uint32_, s);
}
std::uint32_t VariableImpl::SetInt64(std::int64_t v, void* s, std::uint8_t) {
  return SetValue(VT_INT64, int64_, prevInt64_, v, v != int64_, s);
}
std::uint32_t VariableImpl::SetUInt64(std::uint64_t v, void* s, std::uint8_t) {
  return SetValue(VT_UINT64, uint64_, prevUInt64_, v, v != uint64_, s);
}
std::uint32_t VariableImpl::SetFloat(float v, void* s, std::uint8_t) {
  return SetValue(VT_FLOAT, float_, prevFloat_, v, FloatDiffers(v, float_), s);
}
std::uint32_t VariableImpl::SetDouble(double v, void* s, std::uint8_t) {
  return SetValue(VT_DOUBLE, double_, prevDouble_, v, FloatDiffers(v, double_), s);
}
std::uint32_t VariableImpl::SetString(const std::string& v, void* s, std::uint8_t) {
  std::int32_t t = GetValueType();
  if (t != VT_STRING && t != VT_UNSET) return RC_TYPE_MISMATCH;
  TextValues& tv = Text();
  return SetValue(VT_STRING, tv.string, tv.prevString, v, v != tv.string, s);
}
std::uint32_t VariableImpl::SetBinary(const std::string& v, void* s, std::uint8_t) {
  std::int32_t t = GetValueType();
  if (t != VT_BINARY && t != VT_UNSET) return RC_TYPE_MISMATCH;
  TextValues& tv = Text();
  return SetValue(VT_BINARY, tv.binary, tv.prevBinary, v, v != tv.binary, s);
}

const std::string& VariableImpl::Empty() {
  static const std::string empty;
  return empty;
}

VariableImpl::TextValues& VariableImpl::Text() {
  if (!text_) text_ = std::make_unique<TextValues>();
  return *text_;
}
std::uint32_t VariableImpl::SetTime(std::uint64_t v, void* s, std::uint8_t) {
  return SetValue(VT_TIME, time_, prevTime_, v, v != time_, s);
}
std::uint32_t VariableImpl::SetBoolean(std::uint8_t v, void* s, std::uint8_t) {
  v = v ? 1 : 0;
  return SetValue(VT_BOOLEAN, bool_, prevBool_, v, v != bool_, s);
}

std::uint32_t VariableImpl::GetPassword(std::string& out) {
  if (GetValueType() != VT_PASSWORD) return RC_TYPE_MISMATCH;
  return DecryptPassword(core_->GetKeyMaterial(), RawPassword(), out);
}

std::uint32_t VariableImpl::SetPassword(const std::string& text, void* s, std::uint8_t) {
  std::int32_t t = GetValueType();
  if (t != VT_PASSWORD && t != VT_UNSET) return RC_TYPE_MISMATCH;
  std::string record;
  if (!EncryptPassword(core_->GetKeyMaterial(), text, record)) {
    core_->Log(0, "VariableImpl::SetPassword() - could not encrypt the value of " + path_);
    return RC_INVALID_OPERATION;
  }
  TextValues& tv = Text();
  return SetValue(VT_PASSWORD, tv.password, tv.prevPassword, std::move(record), true, s);
}

std::uint32_t VariableImpl::ResetToZero(void* s) {
  switch (GetValueType()) {
    case VT_INT32: return SetValue(VT_INT32, int32_, prevInt32_, std::int32_t{0}, true, s);
    case VT_INT64: return SetValue(VT_INT64, int64_, prevInt64_, std::int64_t{0}, true, s);
    case VT_UINT32: return SetValue(VT_UINT32, uint32_, prevUInt32_, std::uint32_t{0}, true, s);
    case VT_UINT64: return SetValue(VT_UINT64, uint64_, prevUInt64_, std::uint64_t{0}, true, s);
    case VT_FLOAT: return SetValue(VT_FLOAT, float_, prevFloat_, 0.0f, true, s);
    case VT_DOUBLE: return SetValue(VT_DOUBLE, double_, prevDouble_, 0.0, true, s);
    case VT_TIME: return SetValue(VT_TIME, time_, prevTime_, std::uint64_t{0}, true, s);
    default: return RC_TYPE_MISMATCH;
  }
}

std::uint32_t VariableImpl::SetAttributes(std::uint32_t attributes, std::uint32_t* previous, void* source,
                                          std::uint8_t) {
  std::uint32_t held = GetAttributes();
  std::uint32_t savedPrevious = previousAttributes_;
  previousAttributes_ = held;
  attributes_.store(attributes, std::memory_order_release);
  if (previous) *previous = held;
  if (held == attributes) return RC_OK;
  if (IsDiscarded() || !IsCreated()) return RC_ACCESS_DENIED;
  changed_ = 1;
  std::uint32_t r = Commit(source);
  if (r != RC_OK) {
    attributes_.store(held, std::memory_order_release);
    previousAttributes_ = savedPrevious;
    changed_ = 0;
    return r;
  }
  if (core_->StoreWritable()) {
    DataBase* db = core_->GetDataBase();
    if (!(attributes & ATTR_STATISTICS)) {
      db->UpdateAttributes(id_, attributes);
    } else if (!(held & ATTR_STATISTICS) && initialized_) {
      db->DeleteVariable(id_, GetValueType());
    }
  }
  return RC_OK;
}

bool VariableImpl::Discard(bool detach) { return EntityImpl::Discard(detach); }

void VariableImpl::OnRemoved() {
  std::unique_lock<EntityMutex> g(lock_);
  std::int32_t type = GetValueType();
  valueType_.store(VT_UNSET, std::memory_order_release);
  if (IsCreated() && !(GetAttributes() & ATTR_STATISTICS) && core_->StoreWritable())
    core_->GetDataBase()->DeleteVariable(id_, type);
  SetCreated(false);
}

void VariableImpl::StoreInsert() {
  if (GetAttributes() & ATTR_STATISTICS) return;
  core_->GetDataBase()->InsertVariable(*this);
}

void VariableImpl::LoadValue(const EntityVisitor& row) {
  initialized_ = 1;
  switch (GetValueType()) {
    case VT_INT32: int32_ = row.GetInt32(); break;
    case VT_UINT32: uint32_ = row.GetUInt32(); break;
    case VT_INT64: int64_ = row.GetInt64(); break;
    case VT_UINT64: uint64_ = row.GetUInt64(); break;
    case VT_FLOAT: float_ = row.GetFloat(); break;
    case VT_DOUBLE: double_ = row.GetDouble(); break;
    case VT_STRING: Text().string = row.GetString(); break;
    case VT_BINARY: Text().binary = row.GetBinary(); break;
    case VT_TIME: time_ = row.GetTime(); break;
    case VT_BOOLEAN: bool_ = row.GetBoolean() ? 1 : 0; break;
    case VT_PASSWORD: Text().password = row.GetPassword(); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// CoreImpl

CoreImpl::CoreImpl(StoreServices* services)
    : services_(services),
      database_(services ? services->GetDataBase() : nullptr),
      keyMaterial_(services ? services->GetPasswordKeyMaterial() : PasswordKeyMaterial::BuiltIn()) {
  if (!keyMaterial_.IsValid()) keyMaterial_ = PasswordKeyMaterial::BuiltIn();
}

CoreImpl::~CoreImpl() {
  // Groups and their children refer to each other: break the links so that
  // everything the tree still holds is freed (holders elsewhere keep theirs).
  for (auto& kv : ids_) {
    if (auto* g = dynamic_cast<GroupImpl*>(kv.second.get())) g->ClearChildren();
  }
  for (auto& kv : staged_)
    for (auto& e : kv.second)
      if (auto* g = dynamic_cast<GroupImpl*>(e.get())) g->ClearChildren();
  if (root_) root_->ClearChildren();
}

bool CoreImpl::StoreWritable() const { return database_ && !database_->IsLoading(); }

void CoreImpl::Log(std::int32_t level, const std::string& text) {
  if (services_ && services_->GetLogLevel() >= level) services_->WriteTrace(level, text);
}

GroupPtr CoreImpl::GetRootGroup() { return root_; }

void CoreImpl::Register(const std::shared_ptr<EntityImpl>& e) {
  ids_[e->GetId()] = e;
  paths_[e->GetPath()] = e;
}

void CoreImpl::Unregister(EntityImpl* e) {
  auto i = ids_.find(e->GetId());
  if (i != ids_.end() && i->second.get() == e) ids_.erase(i);
  auto p = paths_.find(e->GetPath());
  if (p != paths_.end() && p->second.get() == e) paths_.erase(p);
}

std::vector<std::string> CoreImpl::SplitPath(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      pieces.push_back(path.substr(start));
      break;
    }
    pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

EntityPtr CoreImpl::AddLoadedEntity(const EntityVisitor& row) {
  if (row.GetId() > lastId_) lastId_ = row.GetId();
  std::shared_ptr<EntityImpl> e;
  if (row.GetType() == ENTITY_GROUP) {
    auto g = std::make_shared<GroupImpl>(this, row.GetId(), row.GetName());
    g->SetCreated(true);
    e = g;
    if (row.GetId() == 1) {
      g->ForcePath("/");
      paths_["/"] = g;
    }
  } else if (row.GetType() == ENTITY_VARIABLE) {
    auto v = std::make_shared<VariableImpl>(this, row.GetId(), row.GetName(), row.GetValueType(),
                                            row.GetAttributes());
    v->SetCreated(true);
    v->LoadValue(row);
    e = v;
  } else {
    return nullptr;
  }
  ids_[row.GetId()] = e;
  staged_[row.GetParentId()].push_back(e);
  return e;
}

std::uint32_t CoreImpl::Init() {
  std::unique_lock<TreeMutex> exclusive(treeLock_);
  if (root_) return RC_INVALID_OPERATION;  // once only
  std::vector<std::shared_ptr<EntityImpl>> linked;
  std::size_t unlinked = 0;
  for (auto& kv : staged_) {
    auto pit = ids_.find(kv.first);
    auto group = pit == ids_.end() ? nullptr : std::dynamic_pointer_cast<GroupImpl>(pit->second);
    if (!group) {
      unlinked += kv.second.size();
      continue;
    }
    for (auto& e : kv.second) {
      if (e.get() == group.get()) {
        ++unlinked;
        continue;
      }
      e->SetParent(group);
      group->LinkChild(e);
      linked.push_back(e);
    }
  }
  for (auto& e : linked) paths_[e->GetPath()] = e;
  staged_.clear();
  if (unlinked) Log(1, "CoreImpl::Init() - " + std::to_string(unlinked) + " stored entities have no parent group");

  auto rit = paths_.find("/");
  if (rit == paths_.end()) {
    auto root = std::make_shared<GroupImpl>(this, NextId(), "");
    root->SetCreated(true);
    Register(root);
    if (StoreWritable()) database_->InsertGroup(root->GetId(), 0, "");
    root_ = root;
  } else {
    root_ = std::dynamic_pointer_cast<GroupImpl>(rit->second);
  }
  return root_ ? RC_OK : RC_INITIALIZATION_ERROR;
}

std::uint32_t CoreImpl::FindEntity(const std::string& path, EntityPtr* out) {
  if (!out) return RC_INVALID_PARAMETER;
  auto it = paths_.find(path);
  if (it == paths_.end() || !it->second->IsCreated()) return RC_NOT_FOUND;
  *out = it->second;
  return RC_OK;
}

std::uint32_t CoreImpl::CreateGroup(const std::string& path, GroupPtr* out, TreeLock& lock, void* source,
                                    std::uint8_t flag) {
  if (!out) return RC_INVALID_PARAMETER;
  if (!root_) return RC_INITIALIZATION_ERROR;
  if (path.empty() || path[0] != '/') return RC_INVALID_PARAMETER;
  std::vector<std::string> pieces = SplitPath(path);
  GroupPtr current = root_;
  std::uint32_t r = RC_OK;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    GroupPtr next;
    r = current->CreateGroup(pieces[i], next, lock, source, flag, 1);
    if (r != RC_OK && r != RC_ALREADY_EXISTS) return r;
    current = next;
  }
  *out = current;
  return r;
}

std::uint32_t CoreImpl::CreateVariable(const std::string& path, std::int32_t valueType, std::uint32_t attributes,
                                       VariablePtr* out, TreeLock& lock, void* source) {
  if (!out) return RC_INVALID_PARAMETER;
  if (!root_) return RC_INITIALIZATION_ERROR;
  if (path.empty() || path[0] != '/') return RC_INVALID_PARAMETER;
  std::vector<std::string> pieces = SplitPath(path);
  if (pieces.back().empty()) return RC_INVALID_PARAMETER;
  GroupPtr current = root_;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    GroupPtr next;
    std::uint32_t r = current->CreateGroup(pieces[i], next, lock, source, 0, 1);
    if (r != RC_OK && r != RC_ALREADY_EXISTS) return r;
    current = next;
  }
  VariablePtr var;
  std::uint32_t r = current->CreateVariable(pieces.back(), var, valueType, attributes, lock, source, 0);
  if (r == RC_OK || r == RC_ALREADY_EXISTS) *out = var;
  return r;
}

void CoreImpl::PurgeRemovedEntities() {
  if (root_) root_->Discard(true);
}

// ---------------------------------------------------------------------------

const char* StoreResultText(std::uint32_t code) {
  static const char* const texts[] = {"Ok!",
                                      "Invalid parameter!",
                                      "Not found!",
                                      "Already exists!",
                                      "Unknown interface!",
                                      "Type mismath!",
                                      "Invalid operation!",
                                      "Initialization error!",
                                      "Access denied!",
                                      "Skipped!"};
  return code < 10 ? texts[code] : "Invalid operation!";
}

}  // namespace KVD
}  // namespace QVN
