// What groups and variables of the bus share: name, path, parent, listeners.
#pragma once

#include <cstddef>
#include <set>
#include <shared_mutex>
#include <string>

#include "msgbus/msgbus.h"

namespace QVN {
namespace MB {

class DataBaseManagerImpl;
class GroupImpl;

class EntityCore {
 public:
  EntityCore(int type, const std::string& name, const std::string& path, DataBaseManagerImpl* db,
             GroupImpl* parent);
  virtual ~EntityCore();
  virtual IBase* Self() = 0;
  // Releases the cached value(s) below this entity.
  virtual void DropCachedValues() = 0;
  // Releases cached children (groups only).
  virtual void DropCachedData() {}
  int type() const { return type_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  GroupImpl* parent() const { return parent_; }
  DataBaseManagerImpl* db() const { return db_; }
  std::size_t ListenerCount();
  // True when some ancestor group has a listener.
  bool Covered();

 protected:
  int type_;
  std::string name_, path_;
  DataBaseManagerImpl* db_;  // holds a reference
  GroupImpl* parent_;        // holds a reference (null for the root)
  friend class DataBaseManagerImpl;
  friend class GroupImpl;
  friend class VariableImpl;
  std::shared_mutex listeners_lock_;
  std::set<void*> listeners_;
};

// A group or variable name: letters, digits, blanks and @_<>&!:.[]()-.
bool IsValidName(const char* name);

}  // namespace MB
}  // namespace QVN
