// The store's tree of groups and variables: the interfaces every part of the
// store works with. Entities are shared objects: the tree holds them, and any
// holder (a subscriber, a session) may keep one alive after the tree let go.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "kvdstore/types.h"

namespace QVN {
namespace KVD {

class Entity;
class Group;
class Variable;
class Events;

using EntityPtr = std::shared_ptr<Entity>;
using GroupPtr = std::shared_ptr<Group>;
using VariablePtr = std::shared_ptr<Variable>;
using EntityList = std::list<EntityPtr>;

// The tree lock: a reader/writer lock with an upgradeable mode.
using TreeMutex = boost::shared_mutex;
// The caller's holder of the tree lock, held upgradeable; operations that insert
// entities upgrade it to exclusive while they insert.
using TreeLock = boost::upgrade_lock<TreeMutex>;
// Each entity's own reader/writer lock.
using EntityMutex = std::shared_mutex;

// A listener of changes in the tree.
class Events {
 public:
  virtual ~Events() = default;
  // 0 lets the change go ahead; any other code refuses it.
  virtual std::uint32_t OnChanging(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                                   std::uint8_t shared) = 0;
  virtual void OnChange(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                        std::uint8_t shared) = 0;
};

class Entity : public std::enable_shared_from_this<Entity> {
 public:
  virtual ~Entity() = default;
  virtual GroupPtr GetParent() = 0;
  virtual std::int32_t GetType() = 0;
  virtual std::uint64_t GetId() = 0;
  virtual const std::string& GetName() = 0;
  virtual const std::string& GetPath() = 0;
  // Removals run under the tree lock held shared; the caller must not hold the
  // entity's own lock.
  virtual std::uint32_t Remove(void* source, std::uint8_t ignored, std::uint8_t shared) = 0;
  virtual void AddListener(Events* listener) = 0;
  virtual void RemoveListener(Events* listener) = 0;
  virtual void SetOwnerListener(Events* listener) = 0;
  virtual bool IsCreated() = 0;
  virtual EntityMutex& GetLock() = 0;
};

class Group : public virtual Entity {
 public:
  // Appends every created child except Hidden variables; always 0.
  virtual std::uint32_t GetChildren(EntityList& out) = 0;
  virtual std::uint32_t CreateGroup(const std::string& name, GroupPtr& out, TreeLock& lock, void* source,
                                    std::uint8_t flag, std::uint8_t createNow) = 0;
  virtual std::uint32_t GetGroup(const std::string& name, GroupPtr& out) = 0;
  virtual std::uint32_t CreateVariable(const std::string& name, VariablePtr& out, std::int32_t valueType,
                                       std::uint32_t attributes, TreeLock& lock, void* source,
                                       std::uint8_t flag) = 0;
  virtual std::uint32_t GetVariable(const std::string& name, VariablePtr& out) = 0;
};

// A variable. The caller holds the variable's lock: shared to read a value,
// exclusive for the setters and SetAttributes.
class Variable : public virtual Entity {
 public:
  virtual std::int32_t GetValueType() = 0;
  virtual std::uint32_t GetPreviousAttributes() = 0;
  virtual std::uint32_t GetAttributes() = 0;
  virtual std::uint32_t SetAttributes(std::uint32_t attributes, std::uint32_t* previous, void* source,
                                      std::uint8_t flag) = 0;
  virtual bool IsInitialized() = 0;

  virtual std::int32_t GetPreviousInt32() = 0;
  virtual std::uint32_t GetInt32(std::int32_t& out) = 0;
  virtual std::uint32_t SetInt32(std::int32_t value, void* source, std::uint8_t flag) = 0;
  virtual std::uint32_t GetPreviousUInt32() = 0;
  virtual std::uint32_t GetUInt32(std::uint32_t& out) = 0;
  virtual std::uint32_t SetUInt32(std::uint32_t value, void* source, std::uint8_t flag) = 0;
  virtual std::int64_t GetPreviousInt64() = 0;
  virtual std::uint32_t GetInt64(std::int64_t& out) = 0;
  virtual std::uint32_t SetInt64(std::int64_t value, void* source, std::uint8_t flag) = 0;
  virtual std::uint64_t GetPreviousUInt64() = 0;
  virtual std::uint32_t GetUInt64(std::uint64_t& out) = 0;
  virtual std::uint32_t SetUInt64(std::uint64_t value, void* source, std::uint8_t flag) = 0;
  virtual float GetPreviousFloat() = 0;
  virtual std::uint32_t GetFloat(float& out) = 0;
  virtual std::uint32_t SetFloat(float value, void* source, std::uint8_t flag) = 0;
  virtual double GetPreviousDouble() = 0;
  virtual std::uint32_t GetDouble(double& out) = 0;
  virtual std::uint32_t SetDouble(double value, void* source, std::uint8_t flag) = 0;
  virtual std::string GetPreviousString() = 0;
  virtual std::uint32_t GetString(std::string& out) = 0;
  virtual std::uint32_t SetString(const std::string& value, void* source, std::uint8_t flag) = 0;
  virtual std::string GetPreviousBinary() = 0;
  virtual std::uint32_t GetBinary(std::string& out) = 0;
  virtual std::uint32_t SetBinary(const std::string& value, void* source, std::uint8_t flag) = 0;
  virtual std::uint64_t GetPreviousTime() = 0;
  virtual std::uint32_t GetTime(std::uint64_t& out) = 0;
  virtual std::uint32_t SetTime(std::uint64_t value, void* source, std::uint8_t flag) = 0;
  virtual std::uint8_t GetPreviousBoolean() = 0;
  virtual std::uint32_t GetBoolean(std::uint8_t& out) = 0;
  virtual std::uint32_t SetBoolean(std::uint8_t value, void* source, std::uint8_t flag) = 0;
  // The previous encrypted record as stored.
  virtual std::string GetPreviousPassword() = 0;
  // The plain text of the current record.
  virtual std::uint32_t GetPassword(std::string& out) = 0;
  virtual std::uint32_t SetPassword(const std::string& text, void* source, std::uint8_t flag) = 0;
  // A statistics reset: an Int32, Int64, UInt32, UInt64, Float, Double or Time value becomes
  // zero and the change is committed even when it read zero already, so that the application
  // that publishes the value hears of the reset also when counts it has not reported yet
  // are all it holds; 5 for any other value type.
  virtual std::uint32_t ResetToZero(void* source) = 0;
};

// One loaded database row on its way into the tree.
class EntityVisitor {
 public:
  virtual ~EntityVisitor() = default;
  virtual std::uint64_t GetId() const = 0;
  virtual std::uint64_t GetParentId() const = 0;
  virtual std::int32_t GetType() const = 0;
  virtual std::int32_t GetValueType() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual std::uint32_t GetAttributes() const = 0;
  virtual std::int32_t GetInt32() const = 0;
  virtual std::uint32_t GetUInt32() const = 0;
  virtual std::int64_t GetInt64() const = 0;
  virtual std::uint64_t GetUInt64() const = 0;
  virtual float GetFloat() const = 0;
  virtual double GetDouble() const = 0;
  virtual const std::string& GetString() const = 0;
  virtual const std::string& GetBinary() const = 0;
  virtual std::uint64_t GetTime() const = 0;
  virtual std::uint8_t GetBoolean() const = 0;
  virtual const std::string& GetPassword() const = 0;
};

// The whole tree.
class Core {
 public:
  virtual ~Core() = default;
  virtual GroupPtr GetRootGroup() = 0;
  virtual EntityPtr AddLoadedEntity(const EntityVisitor& row) = 0;
  virtual std::uint32_t FindEntity(const std::string& path, EntityPtr* out) = 0;
  virtual std::uint32_t CreateVariable(const std::string& path, std::int32_t valueType, std::uint32_t attributes,
                                       VariablePtr* out, TreeLock& lock, void* source) = 0;
  virtual std::uint32_t CreateGroup(const std::string& path, GroupPtr* out, TreeLock& lock, void* source,
                                    std::uint8_t flag) = 0;
  virtual TreeMutex& GetLock() = 0;
  // The caller holds the tree lock exclusively.
  virtual void PurgeRemovedEntities() = 0;
};

class VersionImpl;

// Version numbers: a value handle sharing one reference-counted VersionImpl.
class Version {
 public:
  Version(std::uint32_t major, std::uint32_t minor, std::uint32_t revision, std::uint32_t build);
  virtual ~Version();
  Version(const Version& other);
  Version& operator=(const Version& other);
  std::uint32_t GetMajor() const;
  std::uint32_t GetMinor() const;
  std::uint32_t GetRevision() const;
  std::uint32_t GetBuild() const;
  const std::string& GetFullString() const;
  const std::string& GetRevisionString() const;
  const std::string& GetMajorMinorString() const;

 private:
  VersionImpl* impl_;
};

}  // namespace KVD
}  // namespace QVN
