// The directory accessor's settings: five live handles in the group
// "Application Settings" of "VexlorADAccessor_1.0", bound when the connector
// hands over the application's group. Each read throws the reader's
// standard exception for a missing or unreadable value.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <cstdint>
#include <string>

#include "support/mb_connector.h"
#include "support/mb_settings.h"

class CMBAppSettingsStorage : public IVariableContainer {
 public:
  CMBAppSettingsStorage() = default;
  ~CMBAppSettingsStorage() override;
  CMBAppSettingsStorage(const CMBAppSettingsStorage&) = delete;
  CMBAppSettingsStorage& operator=(const CMBAppSettingsStorage&) = delete;

  bool BindApplicationGroup(QVN::IBase* group) override { return Load(group); }
  void Unbind() override { Release(); }

  // False (nothing bound) when "Application Settings" is missing; a variable
  // the group lacks leaves its handle empty.
  bool Load(QVN::IBase* group);
  void Release();

  std::u16string AccountName();
  std::u16string AccountPassword();
  std::uint32_t CacheResetTimeout();
  std::string CacheLibPath();
  std::string CacheDBPath();

 private:
  boost::shared_mutex lock_;
  CMBSingleSetting user_name_;
  CMBSingleSetting password_;
  CMBSingleSetting reset_timeout_;
  CMBSingleSetting lib_path_;
  CMBSingleSetting db_path_;
};
