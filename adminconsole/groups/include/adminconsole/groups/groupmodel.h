// The state of the one group the group editor shows: its name, kind, items,
// the host's profile names and the profile bound to it; loaded from the
// host's store and written back there. Directory items are stored as object
// GUIDs and shown by name: the model keeps, for every loaded item, the GUIDs
// it came from, so that a save writes them back unchanged and asks the
// directory only for items added since loading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adminconsole/groups/itemlist.h"
#include "adminconsole/groups/profilestore.h"

namespace ADMIN_WC {

// The directory accessor's three questions. Results are HRESULTs: 0 found,
// 1 (S_FALSE) not found, negative a failure.
class DirectoryNames {
 public:
  virtual ~DirectoryNames() = default;
  virtual long NameOfGuid(const std::string& guid, std::string* name) = 0;
  virtual long GuidOfName(const std::string& name, std::string* guid) = 0;
  virtual bool IsGCAccessible() = 0;
  // The names of the directory's groups, in the order the directory gives them.
  virtual long GroupList(std::vector<std::string>* names) {
    (void)names;
    return -1;
  }
};

// The directory accessor in the components host: every question builds its
// own component holder (and COM for its thread) and lets it go afterwards.
class ComponentDirectory : public DirectoryNames {
 public:
  long NameOfGuid(const std::string& guid, std::string* name) override;
  long GuidOfName(const std::string& name, std::string* guid) override;
  bool IsGCAccessible() override;
  long GroupList(std::vector<std::string>* names) override;
};

class GroupWidgetModel {
 public:
  // The store client is copied; the directory is borrowed.
  GroupWidgetModel(const SettingsAccess& store, DirectoryNames* directory);

  void ChangeCurrentGroupName(const std::string& name);
  void InitProfileBoxData();
  std::int32_t GetProfilesBoxSize();
  std::string GetProfileBoxName(std::int32_t index);
  std::string GetCurrentProfile();
  // Loads the kind and the items; the message to show, if any (an unknown
  // stored kind loads as a list group).
  std::optional<std::string> InitGroupBoxData();
  // The first path the two loads above could not read ("" when they read everything).
  std::string FailedRead();
  std::int32_t GetGroupWidgetIndex();
  void ChangeMIType(std::int32_t index);

  // The items in their order (what the selection box lists).
  std::vector<std::string> Items();
  bool HasItems();
  // The items the filter shows; nothing when the filter is no valid expression.
  std::optional<std::vector<std::string>> ApplyFilter(const std::string& filter);
  bool AddGroup(const std::string& item);
  void RemoveGroup(const std::string& item);
  void ClearGroupList();
  bool IsGCAccessible();

  // Writes "ItemList", "Profile" and "Type". True only when all three went
  // in. A directory item added since loading that the directory cannot
  // answer for (failure or not found) ends the save before any write.
  // *message gets the message to show for an unknown kind (saved as 0).
  bool OnSave(std::int32_t index, const std::string& profile, std::optional<std::string>* message = nullptr);

  // The profile a save should bind: the one chosen, or the stored one when
  // nothing listed was chosen.
  std::string ProfileForSave(const std::string& chosen);

 private:
  std::string DisplayOf(std::int32_t index, const std::string& stored);

  SettingsAccess store_;
  DirectoryNames* directory_;
  std::shared_mutex lock_;
  std::int32_t groupWidgetIndex_ = 0;
  std::string groupName_;
  std::string failedRead_;
  std::string currentProfile_;
  std::vector<std::string> profileNames_;
  std::set<std::string> items_;
  // Directory items as loaded: shown text -> the stored GUIDs behind it.
  std::map<std::string, std::vector<std::string>> storedOf_;
};

}  // namespace ADMIN_WC
