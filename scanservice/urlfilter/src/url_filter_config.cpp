#include "urlfilter/url_filter_config.h"

#include "support/mb_settings.h"

namespace {

const char kGroup[] = "UrlFilter";

const char* const kSwitches[17] = {
    "UrlCatMalwareEnable",   "UrlCatScamAndFraudEnable", "UrlCatAdultContentEnable",  "UrlCatViolenceEnable",
    "UrlCatWeaponsEnable",   "UrlCatGamblingEnable",     "UrlCatOnlineGamesEnable",   "UrlCatPiracyEnable",
    "UrlCatDrugsEnable",     "UrlCatObscenceLangEnable", "UrlCatChatsEnable",         "UrlCatTerrorismEnable",
    "UrlCatE_MailEnable",    "UrlCatSocialNetEnable",    "UrlCatUserWhiteListEnable", "UrlCatUserBlackListEnable",
    "UrlCatUserTrustListEnable"};

}  // namespace

const char* CUrlFilterConfig::SwitchName(std::int32_t code) {
  return code >= 0 && code <= 16 ? kSwitches[code] : nullptr;
}

CUrlFilterConfig::CUrlFilterConfig(QVN::MB::Group* profile) { m_profile.Assign(profile); }

std::uint32_t CUrlFilterConfig::GetMode() {
  return CMBSingleSetting("UrlFilteringMode", m_profile.Get(), kGroup).GetUInt32();
}

bool CUrlFilterConfig::IsEnabled(std::int32_t code) {
  const char* name = SwitchName(code);
  if (!name) return false;
  return CMBSingleSetting(name, m_profile.Get(), kGroup).GetBoolean();
}

void CUrlFilterConfig::SplitList(const std::u16string& text, std::vector<std::u16string>& list) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(u';', start);
    if (end == std::u16string::npos) end = text.size();
    if (end > start) list.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

void CUrlFilterConfig::ReadList(const char* name, std::vector<std::u16string>& list) {
  SplitList(CMBSingleSetting(name, m_profile.Get(), kGroup).GetWString(), list);
}

void CUrlFilterConfig::GetWhiteList(std::vector<std::u16string>& list) { ReadList("UrlUserWhiteList", list); }
void CUrlFilterConfig::GetBlackList(std::vector<std::u16string>& list) { ReadList("UrlUserBlackList", list); }
void CUrlFilterConfig::GetTrustList(std::vector<std::u16string>& list) { ReadList("UrlUserTrustList", list); }
