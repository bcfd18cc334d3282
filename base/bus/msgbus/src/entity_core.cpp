// What groups and variables share, and the names they may have.
#include "entity_core.h"

#include <regex>

#include "database_manager.h"
#include "group.h"

namespace QVN {
namespace MB {

// Holds references to the database manager and the parent group for an entity's lifetime, counts
// its listeners, and checks the ancestors for listeners whose subscription already covers it.
EntityCore::EntityCore(int type, const std::string& name, const std::string& path, DataBaseManagerImpl* db,
                       GroupImpl* parent)
    : type_(type), name_(name), path_(path), db_(db), parent_(parent) {
  if (db_) db_->AddRef();
  if (parent_) parent_->AddRef();
}

EntityCore::~EntityCore() {
  if (parent_) parent_->Release();
  if (db_) db_->Release();
}

std::size_t EntityCore::ListenerCount() {
  std::shared_lock<std::shared_mutex> g(listeners_lock_);
  return listeners_.size();
}

bool EntityCore::Covered() {
  for (GroupImpl* g = parent_; g; g = g->parent()) {
    if (g->ListenerCount() > 0) return true;
  }
  return false;
}

bool IsValidName(const char* name) {
  if (!name || !*name) return false;
  // A slash is not in the set, so a name stays within one path level; the pattern is built once,
  // on first use.
  static const std::regex re(R"([\s\w\@\_\<\>\&\!\:\.\[\]\(\)\-]+)");
  return std::regex_match(name, re);
}

}  // namespace MB
}  // namespace QVN
