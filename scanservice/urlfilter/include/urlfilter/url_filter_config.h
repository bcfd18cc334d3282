// The URL filter's view of one resolved security profile: the variables of
// the profile's group "UrlFilter", each read anew at every call through the
// bus's setting readers (a read that fails throws the reader's error).
#pragma once

#include "scanservice/app_settings.h"
#include "urlfilter/url_filter.h"

class CUrlFilterConfig : public QVN::CUrlFilterConfig {
 public:
  typedef CMBApplicationSettings::ProfilePtr ProfilePtr;

  // The switch variable's name of a code, or null outside 0 to 16.
  static const char* SwitchName(std::int32_t code);
  // A list text cut at ";", empty items dropped, nothing trimmed.
  static void SplitList(const std::u16string& text, std::vector<std::u16string>& list);

  // The profile lives at least as long as this object.
  explicit CUrlFilterConfig(ProfilePtr profile);

  std::uint32_t GetMode() override;
  bool IsEnabled(std::int32_t code) override;
  void GetWhiteList(std::vector<std::u16string>& list) override;
  void GetBlackList(std::vector<std::u16string>& list) override;
  void GetTrustList(std::vector<std::u16string>& list) override;

 private:
  // The profile's variable, or an unbound one (whose reads throw) without a profile.
  const CMBSingleSetting& Setting(CMBSingleSetting CMBApplicationSettings::CMBSettingsProfile::*member) const;
  ProfilePtr m_profile;
};
