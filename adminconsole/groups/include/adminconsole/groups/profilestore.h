// Profiles and groups of the scanning service in a host's configuration store:
// the store calls the console makes for them (behind one write gate) and the
// operations of the profiles and groups folders. The operations answer what
// the folder then shows; they never show anything themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QVN {
namespace MS {
class SyncClient;
}
}  // namespace QVN

namespace ADMIN_WC {

inline const std::string kScanApp = "/VexlorScanSrv_1.0";
inline const std::string kProfilesPath = kScanApp + "/Application Settings/Profiles/";
inline const std::string kGroupsPath = kScanApp + "/Application Settings/Groups/";
inline const std::string kUseMultipleProfilesPath = kScanApp + "/Application Settings/UseMultipleProfiles";
inline const std::string kUrlFilteringEnablePath = kScanApp + "/Application Settings/UrlFilteringEnable";
inline const std::string kDefaultProfile = "Default";

std::string ProfilePath(const std::string& name);   // its group, ending with "/"
std::string PriorityPath(const std::string& name);  // its "ProfilePriority"
std::string GroupPath(const std::string& name);     // its group, ending with "/"

// The store calls of the profile and group operations, over the host's store
// connection (borrowed). Writes are refused with 8, nothing written, unless
// the logged-in level is 0 or 2. Result codes are the store client's.
class SettingsAccess {
 public:
  SettingsAccess(QVN::MS::SyncClient* sync, std::int32_t level) : sync_(sync), level_(level) {}
  virtual ~SettingsAccess() = default;

  bool CanWrite() const { return level_ == 0 || level_ == 2; }
  std::int32_t level() const { return level_; }

  std::uint32_t GetGroupsList(const std::string& path, std::vector<std::string>* names);
  // True also when the store cannot be asked.
  bool IsGroupExists(const std::string& path);
  // The whole group (variables with their attributes, child groups) under a new
  // path that must not exist; a copy that fails halfway is removed again.
  std::uint32_t CopyGroup(const std::string& from, const std::string& to);
  // A copy, then the source removed.
  std::uint32_t RenameGroup(const std::string& from, const std::string& to);
  std::uint32_t RemoveGroup(const std::string& path);
  std::uint32_t SharedRemoveGroup(const std::string& path);
  std::uint32_t CreateGroup(const std::string& path);

  bool GetSetting(const std::string& path, std::int32_t* value);
  bool GetSetting(const std::string& path, bool* value);
  bool GetSetting(const std::string& path, std::string* value);
  std::uint32_t SetSetting(const std::string& path, std::int32_t value);
  std::uint32_t SetSetting(const std::string& path, bool value);
  std::uint32_t SetSetting(const std::string& path, const std::string& value);

 private:
  std::uint32_t CopyInto(const std::string& from, const std::string& to, int depth);
  std::uint32_t Refused(const std::string& path);

  QVN::MS::SyncClient* sync_;
  std::int32_t level_;
};

// What an operation answers: ok when the store was changed as asked; else the
// key of the error box to show (empty: no box) and its first argument.
struct OpResult {
  bool ok = false;
  std::string errorKey;
  std::string argument;

  static OpResult Ok() { return {true, {}, {}}; }
  static OpResult Box(std::string key, std::string arg = {}) { return {false, std::move(key), std::move(arg)}; }
  static OpResult Failed() { return {}; }
};

struct ProfileEntry {
  std::string name;
  std::int32_t priority = 0;
};

// The profiles folder's operations.
class ProfileOps {
 public:
  explicit ProfileOps(SettingsAccess& store) : store_(store) {}

  // The profiles from the highest priority down; of profiles sharing a
  // priority only the one listed first. False when the listing or a read
  // failed (then nothing is listed).
  bool List(std::vector<ProfileEntry>* profiles);
  std::int32_t GetMaxPriority() const { return maxPriority_; }

  OpResult CreateProfile(const std::string& name);
  OpResult RenameProfile(const std::string& oldName, const std::string& newName);
  OpResult RemoveProfile(const std::string& name);

  void FixGroupProfile(const std::string& name, const std::string& newName);
  bool FixProfilePriorities();
  void UpdateUseMultipleProfilesFlag();
  std::vector<std::string> GetGroupsWithProfile(const std::string& name);
  void SetGroupsProfile(const std::vector<std::string>& groups, const std::string& name);

 private:
  bool ReadPriorities(const std::vector<std::string>& names, std::vector<ProfileEntry>* ascending);

  SettingsAccess& store_;
  std::int32_t maxPriority_ = 0;
};

// The groups folder's operations.
class GroupOps {
 public:
  explicit GroupOps(SettingsAccess& store) : store_(store) {}

  bool List(std::vector<std::string>* groups);
  OpResult CreateGroup(const std::string& name);
  OpResult RenameGroup(const std::string& oldName, const std::string& newName);
  OpResult RemoveGroup(const std::string& name);

 private:
  SettingsAccess& store_;
};

}  // namespace ADMIN_WC
