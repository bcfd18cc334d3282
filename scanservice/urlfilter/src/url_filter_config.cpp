/*
 * Gives the URL filter its settings out of a shared profile: the mode, the switches by number and
 * the user's three lists. The switch table ties each code to a member of the profile, and each
 * read goes through Setting(), which covers a missing profile. The lists are stored as one string
 * each and split at semicolons when they are asked for.
 */
#include "urlfilter/url_filter_config.h"

namespace {

typedef CMBApplicationSettings::CMBSettingsProfile Profile;

struct Switch {
  const char* name;
  CMBSingleSetting Profile::*member;
};

// The index is the code the filter passes to IsEnabled(): 0 to 13 are the categories in the order
// of its name tables, then the white, black and trust lists. Moving a row would make one category
// obey another's switch.
const Switch kSwitches[17] = {
    {"UrlCatMalwareEnable", &Profile::UrlCatMalwareEnable},
    {"UrlCatScamAndFraudEnable", &Profile::UrlCatScamAndFraudEnable},
    {"UrlCatAdultContentEnable", &Profile::UrlCatAdultContentEnable},
    {"UrlCatViolenceEnable", &Profile::UrlCatViolenceEnable},
    {"UrlCatWeaponsEnable", &Profile::UrlCatWeaponsEnable},
    {"UrlCatGamblingEnable", &Profile::UrlCatGamblingEnable},
    {"UrlCatOnlineGamesEnable", &Profile::UrlCatOnlineGamesEnable},
    {"UrlCatPiracyEnable", &Profile::UrlCatPiracyEnable},
    {"UrlCatDrugsEnable", &Profile::UrlCatDrugsEnable},
    {"UrlCatObscenceLangEnable", &Profile::UrlCatObscenceLangEnable},
    {"UrlCatChatsEnable", &Profile::UrlCatChatsEnable},
    {"UrlCatTerrorismEnable", &Profile::UrlCatTerrorismEnable},
    {"UrlCatE_MailEnable", &Profile::UrlCatE_MailEnable},
    {"UrlCatSocialNetEnable", &Profile::UrlCatSocialNetEnable},
    {"UrlCatUserWhiteListEnable", &Profile::UrlCatUserWhiteListEnable},
    {"UrlCatUserBlackListEnable", &Profile::UrlCatUserBlackListEnable},
    {"UrlCatUserTrustListEnable", &Profile::UrlCatUserTrustListEnable},
};

}  // namespace

const char* CUrlFilterConfig::SwitchName(std::int32_t code) {
  return code >= 0 && code <= 16 ? kSwitches[code].name : nullptr;
}

// Appends the pieces to list without clearing it, skips empty ones and doesn't trim spaces.
// "a;;b;" gives "a" and "b": the pieces starting at 2 and 5 are empty, and start = 6 ends the
// loop.
void CUrlFilterConfig::SplitList(const std::u16string& text, std::vector<std::u16string>& list) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(u';', start);
    if (end == std::u16string::npos) end = text.size();
    if (end > start) list.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

CUrlFilterConfig::CUrlFilterConfig(ProfilePtr profile) : m_profile(std::move(profile)) {}

// Without a profile it returns a default-constructed setting, static so that the reference stays
// valid after the call.
const CMBSingleSetting& CUrlFilterConfig::Setting(CMBSingleSetting Profile::*member) const {
  static const CMBSingleSetting unbound;
  return m_profile ? (*m_profile).*member : unbound;
}

std::uint32_t CUrlFilterConfig::GetMode() { return Setting(&Profile::UrlFilteringMode).GetUInt32(); }

bool CUrlFilterConfig::IsEnabled(std::int32_t code) {
  // An unknown code counts as switched off, and the test keeps the table index in range.
  if (code < 0 || code > 16) return false;
  return Setting(kSwitches[code].member).GetBoolean();
}

void CUrlFilterConfig::GetWhiteList(std::vector<std::u16string>& list) {
  SplitList(Setting(&Profile::UrlUserWhiteList).GetWString(), list);
}
void CUrlFilterConfig::GetBlackList(std::vector<std::u16string>& list) {
  SplitList(Setting(&Profile::UrlUserBlackList).GetWString(), list);
}
void CUrlFilterConfig::GetTrustList(std::vector<std::u16string>& list) {
  SplitList(Setting(&Profile::UrlUserTrustList).GetWString(), list);
}
