// The process's way to the global catalog: the server's name, found once
// through the locator, and one directory search object bound to that
// server's root, renewed when its connection broke; the binds with the
// configured account and the one-attribute searches over the whole catalog.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <string>
#include <vector>

#include "ldap/adsi.h"

class CMBAppSettingsStorage;

namespace help_utils {

class CGlobalCatalog {
 public:
  static CGlobalCatalog& instance();
  ~CGlobalCatalog();

  void enable();
  // Disabled, the search object released, the name cleared; waits for the
  // lookups that run.
  void reset();
  // Empty while disabled or while no server was found.
  std::u16string gc_name();
  // The search object with one more reference (the caller releases it);
  // null while disabled or while it cannot be bound.
  IDirectorySearch* gc_search();

 private:
  CGlobalCatalog() = default;
  std::u16string gc_name_locked();
  void get_gc_name();
  void get_gc_search();

  bool enabled_ = false;
  boost::shared_mutex life_lock_;
  boost::upgrade_mutex name_lock_;
  std::u16string name_;
  boost::upgrade_mutex search_lock_;
  IDirectorySearch* search_ = nullptr;
};

// The settings the binds read (the component's settings storage).
CMBAppSettingsStorage& settings();

// Binds with the configured account (read at each bind; its reader's
// exception passes on). True when an object came back.
bool open_container(const std::u16string& path, IADsContainer** out);
bool open_object(const std::u16string& path, IADs** out);

// The first value of the first row (empty on any failure, which is logged).
void search(const std::u16string& filter, const std::u16string& attribute, std::u16string& result);
// The first value of every row, in row order (the values read before a
// failure, which is logged).
void multi_search_list(const std::u16string& filter, const std::u16string& attribute,
                       std::vector<std::u16string>& result);
// The same values joined by ";".
void multi_search(const std::u16string& filter, const std::u16string& attribute, std::u16string& result);

void free_search(IDirectorySearch* search, ADS_SEARCH_HANDLE handle);
void free_column(IDirectorySearch* search, ADS_SEARCH_COLUMN* column);

}  // namespace help_utils
