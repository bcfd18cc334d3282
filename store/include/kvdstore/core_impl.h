// The in-memory tree of the store: groups, variables and the tree itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvdstore/entity.h"
#include "kvdstore/password.h"

namespace QVN {
namespace KVD {

// Keeps the store as a tree of groups and variables, found by path or id through the core's maps
// or by name through the parent group. Database rows come in through the visitor interface and are
// linked by Init; later changes come through create, set and remove calls, which take a source
// just as the notifications do. Entities are shared: the maps, the parent group and outside
// holders can each keep one alive. One tree lock covers the structure, and each entity also has a
// lock of its own.
class CoreImpl;
class DataBase;
class GroupImpl;
class StoreServices;

// Entity is a virtual base, so the methods written here also serve the Group and Variable
// interfaces of the derived classes; with separate Entity bases those classes would stay abstract.
// The price is that an Entity pointer can be turned back into an EntityImpl by dynamic_cast but
// not by static_cast.
class EntityImpl : public virtual Entity {
 public:
  EntityImpl(CoreImpl* core, std::uint64_t id, std::int32_t kind, std::string name);
  ~EntityImpl() override;

  // Entity
  GroupPtr GetParent() override;
  std::int32_t GetType() override { return kind_; }
  std::uint64_t GetId() override { return id_; }
  const std::string& GetName() override { return name_; }
  const std::string& GetPath() override { return path_; }
  std::uint32_t Remove(void* source, std::uint8_t ignored, std::uint8_t shared) override;
  void AddListener(Events* listener) override;
  void RemoveListener(Events* listener) override;
  void SetOwnerListener(Events* listener) override;
  bool IsCreated() override { return created_.load(std::memory_order_acquire) != 0; }
  EntityMutex& GetLock() override { return lock_; }

  // The Changing pair returns a code that the caller can act on, while the Change pair returns
  // nothing and so has no way to report a refusal.
  virtual std::uint32_t NotifyChanging(std::uint32_t change, void* source, std::uint8_t shared);
  virtual void NotifyChange(std::uint32_t change, void* source, std::uint8_t shared);
  virtual std::uint32_t PropagateChanging(std::uint32_t change, Entity* changed, void* source, std::uint8_t shared);
  virtual void PropagateChange(std::uint32_t change, Entity* changed, void* source, std::uint8_t shared);
  // Frees the entity unless it is created; true when it left the tree.
  virtual bool Discard(bool detach);
  virtual void OnRemoved() = 0;
  virtual void SetParent(const std::shared_ptr<GroupImpl>& parent);
  virtual void SetCreated(bool created);

  std::uint32_t Create(void* source);

  // Returns a copy of the pointer, so the parent stays alive for the caller even if this entity is
  // given another parent meanwhile.
  std::shared_ptr<GroupImpl> ParentImpl() const { return parent_; }
  // GroupImpl is still an incomplete type here, so a body that asks the parent for its id has to
  // come after that class.
  std::uint64_t ParentId() const;
  bool IsDiscarded() const { return discarded_.load(std::memory_order_acquire); }
  CoreImpl* GetCore() const { return core_; }
  // Used by loading: the root's path is always "/".
  void ForcePath(const std::string& path) { path_ = path; }

 protected:
  // Inserts the entity's rows (not for Statistics variables).
  virtual void StoreInsert() = 0;

  // Points up with ownership while the group's child map points down with ownership. This cycle
  // keeps both alive until one side is dropped, by unlinking the child, clearing the map or
  // resetting the parent.
  std::shared_ptr<GroupImpl> parent_;
  std::atomic<std::uint8_t> created_{0};
  EntityMutex lock_;
  // Not owned: the core must outlive every call on the entity that goes through it.
  CoreImpl* core_;
  std::uint64_t id_;
  std::int32_t kind_;
  std::string name_;
  // Stored in full, so GetPath needs no walk up the tree. Changing it does not move the entity to
  // another key in the core's path map.
  std::string path_;
  // Raw pointers that are not owned; a listener has to be taken out with RemoveListener before it
  // is destroyed.
  std::vector<Events*> listeners_;
  Events* owner_ = nullptr;
  std::mutex listenerMutex_;
  std::atomic<bool> discarded_{false};
};

// A group owns its children by name and adds its own versions of the notification, discard, parent
// and created steps, since these can concern the children as well as the group.
class GroupImpl : public virtual Group, public EntityImpl {
 public:
  GroupImpl(CoreImpl* core, std::uint64_t id, std::string name);

  std::uint32_t GetChildren(EntityList& out) override;
  // The lock comes by non-const reference, so the work can be done on the lock the caller already
  // holds instead of a second one on the same mutex.
  std::uint32_t CreateGroup(const std::string& name, GroupPtr& out, TreeLock& lock, void* source, std::uint8_t flag,
                            std::uint8_t createNow) override;
  std::uint32_t GetGroup(const std::string& name, GroupPtr& out) override;
  std::uint32_t CreateVariable(const std::string& name, VariablePtr& out, std::int32_t valueType,
                               std::uint32_t attributes, TreeLock& lock, void* source, std::uint8_t flag) override;
  std::uint32_t GetVariable(const std::string& name, VariablePtr& out) override;

  std::uint32_t NotifyChanging(std::uint32_t change, void* source, std::uint8_t shared) override;
  void NotifyChange(std::uint32_t change, void* source, std::uint8_t shared) override;
  bool Discard(bool detach) override;
  void OnRemoved() override;
  void SetParent(const std::shared_ptr<GroupImpl>& parent) override;
  void SetCreated(bool created) override;

  // Tree-internal: the child map (guarded by the tree lock).
  void LinkChild(const std::shared_ptr<EntityImpl>& child);
  // The map's pointer may be the last one to the child, so a caller that still needs the child
  // afterwards must hold a shared_ptr to it.
  void UnlinkChild(EntityImpl* child);
  // Drops the downward pointers only: the children's parent pointers and the core's maps keep
  // their entries.
  void ClearChildren() { children_.clear(); }
  // Counts each linked child, including one that is not yet created.
  std::size_t ChildCount() const { return children_.size(); }

 protected:
  void StoreInsert() override;

 private:
  // Drops an uncreated child of that name before a new one takes its place.
  void DiscardChild(const std::string& name);
  // The key is the name alone, so a group and a variable with the same name cannot both be
  // children here. Iteration order is unspecified.
  std::unordered_map<std::string, std::shared_ptr<EntityImpl>> children_;
};

// Holds a current and a previous value for each value type in separate fields, with valueType_
// telling which type is in force.
class VariableImpl : public virtual Variable, public EntityImpl {
 public:
  VariableImpl(CoreImpl* core, std::uint64_t id, std::string name, std::int32_t valueType, std::uint32_t attributes);

  std::int32_t GetValueType() override { return valueType_.load(std::memory_order_acquire); }
  std::uint32_t GetPreviousAttributes() override { return previousAttributes_; }
  std::uint32_t GetAttributes() override { return attributes_.load(std::memory_order_acquire); }
  std::uint32_t SetAttributes(std::uint32_t attributes, std::uint32_t* previous, void* source,
                              std::uint8_t flag) override;
  bool IsInitialized() override { return initialized_ != 0; }

  std::int32_t GetPreviousInt32() override { return prevInt32_; }
  std::uint32_t GetInt32(std::int32_t& out) override;
  std::uint32_t SetInt32(std::int32_t value, void* source, std::uint8_t flag) override;
  std::uint32_t GetPreviousUInt32() override { return prevUInt32_; }
  std::uint32_t GetUInt32(std::uint32_t& out) override;
  std::uint32_t SetUInt32(std::uint32_t value, void* source, std::uint8_t flag) override;
  std::int64_t GetPreviousInt64() override { return prevInt64_; }
  std::uint32_t GetInt64(std::int64_t& out) override;
  std::uint32_t SetInt64(std::int64_t value, void* source, std::uint8_t flag) override;
  std::uint64_t GetPreviousUInt64() override { return prevUInt64_; }
  std::uint32_t GetUInt64(std::uint64_t& out) override;
  std::uint32_t SetUInt64(std::uint64_t value, void* source, std::uint8_t flag) override;
  float GetPreviousFloat() override { return prevFloat_; }
  std::uint32_t GetFloat(float& out) override;
  std::uint32_t SetFloat(float value, void* source, std::uint8_t flag) override;
  double GetPreviousDouble() override { return prevDouble_; }
  std::uint32_t GetDouble(double& out) override;
  std::uint32_t SetDouble(double value, void* source, std::uint8_t flag) override;
  // A variable that has not held a byte string has no text block and yields an empty string,
  // without making the block.
  std::string GetPreviousString() override { return text_ ? text_->prevString : std::string(); }
  std::uint32_t GetString(std::string& out) override;
  std::uint32_t SetString(const std::string& value, void* source, std::uint8_t flag) override;
  std::string GetPreviousBinary() override { return text_ ? text_->prevBinary : std::string(); }
  std::uint32_t GetBinary(std::string& out) override;
  std::uint32_t SetBinary(const std::string& value, void* source, std::uint8_t flag) override;
  std::uint64_t GetPreviousTime() override { return prevTime_; }
  std::uint32_t GetTime(std::uint64_t& out) override;
  std::uint32_t SetTime(std::uint64_t value, void* source, std::uint8_t flag) override;
  std::uint8_t GetPreviousBoolean() override { return prevBool_; }
  std::uint32_t GetBoolean(std::uint8_t& out) override;
  std::uint32_t SetBoolean(std::uint8_t value, void* source, std::uint8_t flag) override;
  // Returns the stored bytes unchanged, with no decoding step.
  std::string GetPreviousPassword() override { return text_ ? text_->prevPassword : std::string(); }
  std::uint32_t GetPassword(std::string& out) override;
  std::uint32_t SetPassword(const std::string& text, void* source, std::uint8_t flag) override;
  std::uint32_t ResetToZero(void* source) override;

  bool Discard(bool detach) override;
  void OnRemoved() override;

  // Raw current values for the database writer (no type check).
  std::int32_t RawInt32() const { return int32_; }
  std::uint32_t RawUInt32() const { return uint32_; }
  std::int64_t RawInt64() const { return int64_; }
  std::uint64_t RawUInt64() const { return uint64_; }
  float RawFloat() const { return float_; }
  double RawDouble() const { return double_; }
  // The reference points into the variable, so it holds until the value is next set or the
  // variable goes; copy it to keep it longer.
  const std::string& RawString() const { return text_ ? text_->string : Empty(); }
  const std::string& RawBinary() const { return text_ ? text_->binary : Empty(); }
  std::uint64_t RawTime() const { return time_; }
  std::uint8_t RawBoolean() const { return bool_; }
  const std::string& RawPassword() const { return text_ ? text_->password : Empty(); }

  // Loading: takes the row's value as current value (a Password row's record as is).
  void LoadValue(const EntityVisitor& row);

 protected:
  void StoreInsert() override;

 private:
  // The pair is passed by reference, for example int32_ and prevInt32_, so one body can serve all
  // types. The caller works out differs itself, because how two values compare depends on the
  // type.
  template <class T>
  std::uint32_t SetValue(std::int32_t type, T& current, T& previous, T value, bool differs, void* source);
  std::uint32_t Commit(void* source);
  static const std::string& Empty();
  // The byte-string values, made when a variable first holds one.
  struct TextValues {
    std::string string, prevString;
    std::string binary, prevBinary;
    std::string password, prevPassword;
  };
  // Writers get the block here, while the readers above test text_ and fall back on Empty().
  TextValues& Text();

  std::atomic<std::int32_t> valueType_;
  std::atomic<std::uint32_t> attributes_;
  std::uint32_t previousAttributes_ = 0;
  std::uint8_t initialized_ = 0;
  // Separate fields rather than a union: storing a value of one type leaves those of the other
  // types as they were.
  std::int32_t int32_ = 0, prevInt32_ = 0;
  std::uint32_t uint32_ = 0, prevUInt32_ = 0;
  std::int64_t int64_ = 0, prevInt64_ = 0;
  std::uint64_t uint64_ = 0, prevUInt64_ = 0;
  float float_ = 0, prevFloat_ = 0;
  double double_ = 0, prevDouble_ = 0;
  // Null until needed. With libstdc++ on a 64-bit target a std::string takes 32 bytes, so the six
  // strings would add 192 bytes to each integer variable instead of 8.
  std::unique_ptr<TextValues> text_;
  std::uint64_t time_ = 0, prevTime_ = 0;
  std::uint8_t bool_ = 0, prevBool_ = 0;
  std::uint8_t changed_ = 0;
};

// One loaded database row.
class EntityVisitorImpl : public EntityVisitor {
 public:
  std::uint64_t GetId() const override { return id; }
  std::uint64_t GetParentId() const override { return parentId; }
  std::int32_t GetType() const override { return kind; }
  std::int32_t GetValueType() const override { return valueType; }
  // The string getters return references into this row, so they hold only while the row lives and
  // the field is unchanged.
  const std::string& GetName() const override { return name; }
  std::uint32_t GetAttributes() const override { return attributes; }
  std::int32_t GetInt32() const override { return int32; }
  std::uint32_t GetUInt32() const override { return uint32; }
  std::int64_t GetInt64() const override { return int64; }
  std::uint64_t GetUInt64() const override { return uint64; }
  float GetFloat() const override { return flt; }
  double GetDouble() const override { return dbl; }
  const std::string& GetString() const override { return str; }
  const std::string& GetBinary() const override { return bin; }
  std::uint64_t GetTime() const override { return time; }
  std::uint8_t GetBoolean() const override { return boolean; }
  const std::string& GetPassword() const override { return password; }

  // The fields are public so that whoever reads the row can fill them directly; the tree sees them
  // through the const getters. Unfilled fields describe a group with id 0 and no value type.
  std::uint64_t id = 0;
  std::uint64_t parentId = 0;
  std::int32_t kind = ENTITY_GROUP;
  std::int32_t valueType = VT_UNSET;
  std::string name;
  std::uint32_t attributes = 0;
  std::int32_t int32 = 0;
  std::uint32_t uint32 = 0;
  std::int64_t int64 = 0;
  std::uint64_t uint64 = 0;
  float flt = 0;
  double dbl = 0;
  std::string str;
  std::string bin;
  std::uint64_t time = 0;
  std::uint8_t boolean = 0;
  std::string password;
};

// Owns the tree and its indexes. The order of use is construction, SetKeyMaterial, AddLoadedEntity
// for each row, Init, and then the path calls under the tree lock.
class CoreImpl : public Core {
 public:
  // services may be none: a tree without database and log (tests, tools).
  explicit CoreImpl(StoreServices* services);
  ~CoreImpl() override;
  // Each entity points back to its core, so a copied core would share entities that still refer to
  // the first one.
  CoreImpl(const CoreImpl&) = delete;
  CoreImpl& operator=(const CoreImpl&) = delete;

  GroupPtr GetRootGroup() override;
  EntityPtr AddLoadedEntity(const EntityVisitor& row) override;
  std::uint32_t FindEntity(const std::string& path, EntityPtr* out) override;
  std::uint32_t CreateVariable(const std::string& path, std::int32_t valueType, std::uint32_t attributes,
                               VariablePtr* out, TreeLock& lock, void* source) override;
  std::uint32_t CreateGroup(const std::string& path, GroupPtr* out, TreeLock& lock, void* source,
                            std::uint8_t flag) override;
  TreeMutex& GetLock() override { return treeLock_; }
  // Takes no lock argument, so the caller must already hold the exclusive tree lock.
  void PurgeRemovedEntities() override;

  // Links the loaded entities and makes the root when there is none. Once.
  std::uint32_t Init();

  // For the database and the entities.
  DataBase* GetDataBase() const { return database_; }
  // Writes through to the database are dropped while it loads.
  bool StoreWritable() const;
  const PasswordKeyMaterial& GetKeyMaterial() const { return keyMaterial_; }
  // The installation's key material, given before the tree is used (before
  // Init); invalid material is ignored.
  void SetKeyMaterial(const PasswordKeyMaterial& material) {
    // Invalid material leaves the earlier one in place, and the caller gets no sign of it.
    if (material.IsValid()) keyMaterial_ = material;
  }
  void Log(std::int32_t level, const std::string& text);
  std::uint64_t GetLastId() const { return lastId_; }
  // Counts entries of the id map, so loaded entities still waiting in staged_ are not included
  // unless they are registered too.
  std::size_t EntityCount() const { return ids_.size(); }

  // Map bookkeeping, under the exclusive tree lock.
  std::uint64_t NextId() { return ++lastId_; }
  void Register(const std::shared_ptr<EntityImpl>& e);
  // Both maps hold owning pointers, so dropping the entries can destroy the entity; hold a
  // shared_ptr if it is used afterwards.
  void Unregister(EntityImpl* e);

  // Splits a path at every "/" (empty pieces included).
  static std::vector<std::string> SplitPath(const std::string& path);

 private:
  // May be null, so each use has to allow for a tree without services.
  StoreServices* services_;
  DataBase* database_;
  std::shared_ptr<GroupImpl> root_;
  // Maps a whole path straight to its entity, so a lookup need not walk the groups. An entity must
  // be filed again when its path changes.
  std::unordered_map<std::string, std::shared_ptr<EntityImpl>> paths_;
  std::unordered_map<std::uint64_t, std::shared_ptr<EntityImpl>> ids_;
  // Members are destroyed in reverse order, so this mutex goes before the maps above it. Entities
  // released with those maps must not try to lock it.
  TreeMutex treeLock_;
  // NextId raises this before returning it: from 0 the first id is 1, and after a load that ends
  // at 41 the next is 42. It must not lie below the highest loaded id, or a new entity would take
  // an id already in use.
  std::uint64_t lastId_ = 0;
  // A list for each id lets siblings wait together until Init links them, so a row need not come
  // after its parent's row.
  std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<EntityImpl>>> staged_;
  PasswordKeyMaterial keyMaterial_;
};

}  // namespace KVD
}  // namespace QVN
