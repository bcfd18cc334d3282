// The scanning service's settings: a handle per store variable of its
// application group (every read asks the bus for the current value; each is
// asked for once when bound, so that the bus holds every value a check may
// need while the store is away), its
// statistics variables and localized words, and the table of security
// profiles, which follows profile groups added and removed in the store.
// Changes of the Default profile's anti-spam, anti-virus and scanner settings
// are pushed to the central server while the push is on.
//
// Use it through tvk::singleton<CMBApplicationSettings>::instance().
#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>
#include <memory>
#include <string>
#include <utility>

#include "msgbus/msgbus.h"
#include "qvn/queue_thread.h"
#include "scanservice/settings_tables.h"
#include "support/kvd_ptr.h"
#include "support/mb_connector.h"
#include "support/mb_settings.h"

// The central server's setters the push calls (the central link's exports).
// Each answers the link's result code (0 success).
class ICentralSettingsPush {
 public:
  virtual ~ICentralSettingsPush() = default;
  // function: the export's name, such as "cnx9_Set_AntispamEnable".
  virtual std::int32_t SetInt(const char* function, std::int32_t value) = 0;
  virtual std::int32_t SetText(const char* function, const char* value) = 0;
};

// Name -> value of a notification or replacement-body template.
using TemplateVariables = std::map<std::u16string, std::u16string>;

// The name of a central-link result code ("HQINFO_SENDER_API_..."); codes
// outside 0..8 give "HQINFO_SENDER_API_UNEXPECTED_ERROR".
const char* HQSenderResultName(std::int32_t code);
// Returns for 0; otherwise throws std::runtime_error with the code's name.
void CheckHQSenderResult(std::int32_t code);

// Splits at every character of the delimiter set, drops empty pieces;
// returns the number of pieces.
std::size_t SplitTokens(const std::u16string& text, const std::u16string& delimiters,
                        std::vector<std::u16string>& pieces);

class CMBApplicationSettings : public IVariableContainer, public QVN::MB::GroupEventsListener {
 public:
  // One security profile: a handle per profile variable.
  class CMBSettingsProfile : public IVariableContainer {
   public:
    // False only when the argument is not a group.
    bool BindApplicationGroup(QVN::IBase* group) override;
    void Unbind() override;

#define VXL_X(name, sub) CMBSingleSetting name;
    VXL_SCAN_PROFILE_VARIABLES(VXL_X)
#undef VXL_X
  };
  using ProfilePtr = std::shared_ptr<CMBSettingsProfile>;
  // A profile's name and the profile (empty name and null when none).
  using ProfileEntry = std::pair<std::string, ProfilePtr>;

  enum MessageId : std::int32_t {
    kChangeAntispam = 2000,
    kChangeAntivirus = 2001,
    kChangeScanner = 2002,
    kAddGroupProfile = 2003,
    kRemoveGroupProfile = 2004,
  };

  CMBApplicationSettings();
  ~CMBApplicationSettings() override;
  CMBApplicationSettings(const CMBApplicationSettings&) = delete;
  CMBApplicationSettings& operator=(const CMBApplicationSettings&) = delete;

  // IVariableContainer: the store's root group, then the application group.
  bool BindRootGroup(QVN::IBase* group) override;
  // Throws the reader's error when DefaultProfileName cannot be read.
  bool BindApplicationGroup(QVN::IBase* group) override;
  void Unbind() override;

  // The named profile, or the default profile entry when the name is not loaded.
  ProfileEntry get_SettingsProfile(const std::string& name);
  const ProfileEntry& DefaultProfile() const { return default_; }
  // Starts following the profile groups; the bus's result code.
  std::uint32_t add_profiles_group_listener();
  // Names of the loaded profiles (sorted), for tests and diagnostics.
  std::vector<std::string> ProfileNames();

  // The central-server push of the Default profile's changes.
  bool get_groups_for_update();
  bool add_listeners_for_update();
  void stop_update();
  // The setters the push calls; null (the link is gone): a push is logged
  // with the "disconnected" code's name and sends nothing.
  void set_central_push(ICentralSettingsPush* push);

  // Template variables.
  void AddStandardTemplateVariables(TemplateVariables& map);
  void AddDataTypeTemplateVariable(std::int32_t dataType, TemplateVariables& map);
  void AddScanActionTemplateVariable(std::int32_t action, TemplateVariables& map);
  std::u16string GetUrlCategoryWord(std::int32_t category);
  static std::u16string DecodeCharCodes(const std::u16string& text);

  // Waits until the queue thread has handled every message posted before the call.
  void Flush();

  // GroupEventsListener.
  bool OnChangingValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*) override { return true; }
  void OnChangeValue(QVN::MB::Group* group, QVN::MB::Variable* variable, QVN::MB::Value* oldValue,
                     QVN::MB::Value* newValue) override;
  bool OnCreatingGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override { return true; }
  void OnCreateGroup(QVN::MB::Group* group, QVN::MB::Group* newGroup) override;
  bool OnRemovingGroup(QVN::MB::Group* group, QVN::MB::Group* groupToRemove) override;
  void OnRemoveGroup(QVN::MB::Group* group, QVN::MB::Group* parentGroup, const char* removedName) override;

  // The store's root password (a Password value).
  CMBSingleSetting RootPassword;
#define VXL_X(name, sub) CMBSingleSetting name;
  VXL_SCAN_APP_SETTINGS(VXL_X)
#undef VXL_X
#define VXL_X(name) CMBStatisticsBinding name;
  VXL_SCAN_COUNTERS(VXL_X)
#undef VXL_X
  CMBStatisticsBinding ExecutionLoading;
  CMBStatisticsBinding NotifQueueSize;
  CMBStatisticsBinding FullVersionInfo;
  struct Words {
#define VXL_X(name) mb_localized_word name;
    VXL_SCAN_WORDS(VXL_X)
#undef VXL_X
  } Word;

  // Handlers of the queue thread's messages (public for the tests' order checks).
  void OnAddGroupProfile(QVN::MB::Group* group);
  void OnRemoveGroupProfile(const std::string& name);

 private:
  class CQueue;
  void OnHandleMessage(QVN::CMessage* message);
  void update_settings(int group, QVN::MB::Variable* variable, QVN::MB::Value* newValue);
  // The Profiles group when `group` is it, else an empty holder.
  CKVDPtr<QVN::MB::Group> ListenedProfiles(QVN::MB::Group* group);
  void Post(QVN::CMessage* message);

  CKVDPtr<QVN::MB::Group> profiles_;
  boost::unordered_map<std::string, ProfilePtr> table_;
  ProfileEntry default_;
  ProfilePtr update_;
  boost::upgrade_mutex profile_lock_;
  // The Default profile's groups of the push; the bus thread compares with
  // them while the start and stop set and release them.
  std::mutex groups_lock_;
  CKVDPtr<QVN::MB::Group> antivirus_, scanner_, antispam_;
  std::atomic<ICentralSettingsPush*> push_{nullptr};
  std::mutex queue_lock_;  // guards queue_ against its start and stop
  std::unique_ptr<CQueue> queue_;
  bool listening_profiles_ = false;
};
