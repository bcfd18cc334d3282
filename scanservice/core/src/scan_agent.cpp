/*
 * Holds the parts of a scan request that depend on the application's settings: picking a profile
 * for each end of the transfer, running the content filter and the URL check under those profiles,
 * and turning finished results into statistics counters. The profiles travel as a pair, data
 * source first and data destination second; the filter check uses both, the URL check only the
 * second. Profile resolution and the two checks log whatever is thrown inside them and answer with
 * a failure value, while GetShowName and UpdateScanStatistics let exceptions reach their caller.
 */
#include "scanservice/scan_agent.h"

#include "agent_internal.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "qvn/common_ex.h"
#include "registry/registry.h"
#include "urlfilter/url_filter.h"
#include "urlfilter/url_filter_config.h"
#include "support/hrx.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace VXLCORE {

using namespace agent;

const char16_t kUrlFilteringKey[] = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings";

// Requires a usable Installdir string under the key, not just the key itself. A value too long for
// the buffer makes the query return an error, so it counts as not installed.
bool IsInstalledComponentKey(const std::u16string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  char16_t buffer[260] = {};
  DWORD type = 0;
  // In and out: the query takes the buffer's capacity here, 520 bytes, and leaves the size of the
  // value.
  DWORD bytes = sizeof buffer;
  const LSTATUS rc =
      RegQueryValueExW(h, u"Installdir", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || bytes % 2 != 0) return false;
  const DWORD chars = bytes / 2;
  // The registry may hand back a string without its terminator, so the last character is tested.
  // The size counts the terminator: "/opt/cnx" gives 18 bytes, 9 characters, and passes, while an
  // empty or one-character path does not. The range tests come first because they keep the index
  // inside the buffer.
  return chars > 2 && chars <= 260 && buffer[chars - 1] == 0;
}

CVXLScanAgentImpl::CVXLScanAgentImpl() = default;
CVXLScanAgentImpl::~CVXLScanAgentImpl() = default;

// Call this before the checks. The filter and the resolver may be null: the code that needs them
// tests for that and logs a warning.
void CVXLScanAgentImpl::SetComponents(const std::string& appName, IFilter* filter, IQuarantine* quarantine,
                                      IProfilesResolver* resolver, IIncidentsRegistrator* incidents) {
  AppName_ = appName;
  Filter_ = filter;
  Quarantine_ = quarantine;
  ProfilesResolver_ = resolver;
  IncidentsRegistrator_ = incidents;
}

// False means that at least one end was not resolved, not that the pair is useless: the end that
// failed has the default profile and the other is still looked up. With only the destination
// known, as "Web", the pair is Default and Web and the result is false.
bool CVXLScanAgentImpl::ResolveApplicationProfiles(const ScanDataInfo& data, ProfilePair& profiles) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::ResolveApplicationProfiles");
  try {
    CMBApplicationSettings& s = Settings();
    // Filled in before anything can fail, so that the return without a resolver and a request
    // lacking its source still leave the default profile at both ends.
    profiles.first = s.DefaultProfile();
    profiles.second = s.DefaultProfile();
    bool result = true;
    if (s.UseMultipleProfiles.GetBoolean()) {
      if (!ProfilesResolver_) {
        LogWarning(__LINE__, u"CVXLScanAgentImpl::ResolveApplicationProfiles: ProfilesResolver is not presented.");
        return false;
      }
      std::string name;
      if (ProfilesResolver_->ResolveProfile(AppName_, data.GetValue<sdpDataSource>(), name)) {
        profiles.first = s.get_SettingsProfile(name);
      } else {
        LogError(__LINE__, u"CVXLScanAgentImpl::ResolveApplicationProfiles: Profile by data source can not be resolved.");
        profiles.first = s.DefaultProfile();
        result = false;
      }
      // The string is shared by both lookups; without this the source's profile name could pass
      // for the destination's if the resolver reported success without writing one.
      name.clear();
      if (ProfilesResolver_->ResolveProfile(AppName_, data.GetValue<sdpDataDestination>(), name)) {
        profiles.second = s.get_SettingsProfile(name);
      } else {
        LogError(__LINE__,
                 u"CVXLScanAgentImpl::ResolveApplicationProfiles: Profile by data destination can not be resolved.");
        profiles.second = s.DefaultProfile();
        result = false;
      }
    }
    LogDebug(__LINE__, u"CVXLScanAgentImpl::ResolveApplicationProfiles: Profile by data source: " +
                           Wide(profiles.first.first) + u"; Profile by data destination: " +
                           Wide(profiles.second.first));
    return result;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::ResolveApplicationProfiles: Unknown fatal error!"));
    return false;
  }
}

// The return value tells whether the check ran, filterResult which end matched: 1 for the source,
// 2 for the destination. It is written only on a match, so the caller must set it to 0 beforehand.
std::int32_t CVXLScanAgentImpl::CheckForFlt(const ScanDataInfo& data, const DetailDataInfo& details,
                                            const ProfilePair& profiles, std::uint32_t& filterResult) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::CheckForFlt");
  try {
    // Both entries must have a profile, even when filtering applies to one end only; a missing one
    // throws and the check ends as kCheckFailed.
    const auto& source = *Require(profiles.first);
    const auto& destination = *Require(profiles.second);
    const bool sourceOn = source.FilteringEnable.GetBoolean();
    const bool destinationOn = destination.FilteringEnable.GetBoolean();
    // Tested before the component, so a missing filter is reported only to users who have
    // filtering switched on.
    if (!sourceOn && !destinationOn) {
      LogDebug(__LINE__, u"CVXLScanAgentImpl::CheckForFlt: Filtering is disabled by user.");
      return kCheckSwitchedOff;
    }
    if (!Filter_) {
      LogWarning(__LINE__, u"CVXLScanAgentImpl::CheckForFlt: Filter is not presented.");
      return kCheckMissing;
    }
    // Each end needs two switches, the profile's general one and the one for its direction. A
    // source match returns at once and the destination's profile is not asked. With Web's source
    // switch off, the pair Web and Mail asks for Mail alone and can only give 2.
    if (sourceOn && source.FilteringEnableSource.GetBoolean()) {
      if (Filter_->IsFiltered(AppName_, profiles.first.first, data, details)) {
        filterResult = 1;
        return kCheckRan;
      }
    } else {
      LogDebug(__LINE__, u"CVXLScanAgentImpl::CheckForFlt: Filtering for data source is disabled by user.");
    }
    if (destinationOn && destination.FilteringEnableDestination.GetBoolean()) {
      if (Filter_->IsFiltered(AppName_, profiles.second.first, data, details)) filterResult = 2;
    } else {
      LogDebug(__LINE__, u"CVXLScanAgentImpl::CheckForFlt: Filtering for data destination is disabled by user.");
    }
    return kCheckRan;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::CheckForFlt: Unknown fatal error!"));
    return kCheckFailed;
  }
}

std::int32_t CVXLScanAgentImpl::CheckURL(DataObject& data, bool unicode, const ProfilePair& profiles,
                                         QVN::CUrlFilterResult& result) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::CheckURL");
  try {
    // The registry is read only when the setting is on, and again on each call, so a change to the
    // key counts from the next URL.
    if (!Settings().UrlFilteringEnable.GetBoolean() || !IsInstalledComponentKey(kUrlFilteringKey)) {
      LogDebug(__LINE__, u"CVXLScanAgentImpl::CheckURL: UrlFiltering is disabled!");
      return kCheckSwitchedOff;
    }
    // Called only for its exception: an entry without a profile has to fail here, before the
    // filter configuration is built from it.
    Require(profiles.second);
    boost::shared_ptr<QVN::CUrlFilterConfig> config(new CUrlFilterConfig(profiles.second.second));
    QVN::CUrlFilter& filter = tvk::singleton<QVN::CUrlFilter>::instance();
    // The flag alone decides how the raw pointer is read. The text must end in a zero character
    // because its length is taken from that and not from the data object's size; a null pointer is
    // checked as an empty URL.
    if (unicode) {
      const char16_t* url = static_cast<const char16_t*>(data.Data);
      filter.Check(config, std::u16string(url ? url : u""), data.ChangedData, result);
    } else {
      const char* url = static_cast<const char*>(data.Data);
      filter.Check(config, std::string(url ? url : ""), data.ChangedData, result);
    }
    return kCheckRan;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::CheckURL: Unknown fatal error!"));
    return kCheckFailed;
  }
}

// A detail that the request does not carry throws instead of giving an empty name, so the caller
// must have set the one that belongs to the data type.
std::u16string CVXLScanAgentImpl::GetShowName(std::int32_t dataType, const DetailDataInfo& details) {
  switch (dataType) {
    case dtvUrl:
      return details.GetValue<ddpUrl>();
    case dtvFile:
      return details.GetValue<ddpFileName>();
    case dtvMessage:
      return details.GetValue<ddpMessageSubject>();
    default:
      return u"unknown data type";
  }
}

// The mask names the checks that ran, and one call counts at most one object. The object goes
// under a single reason, tried in the order URL, filter, spam, virus, together with the action
// taken for that reason.
void CVXLScanAgentImpl::UpdateScanStatistics(std::uint32_t mask, const ProceedResultInfo& r, std::int32_t urlCategory,
                                             std::int32_t virusType, bool ipcLinkUp) {
  // A message's own anti-virus verdict counts the message as checked only when clean: one
  // that is not is checked and counted by the request of the part (or of the message
  // checked again) that finds it, so it counts here only for a spam or filter finding.
  if ((mask & kScanMessageVirus) && r.IsPresent<prpVirusResult>() && r.GetValue<prpVirusResult>() != QVN::Clean) {
    mask &= ~static_cast<std::uint32_t>(kScanMessageVirus);
    const bool spam = (mask & kScanSpam) && r.GetValue<prpSpamResult>() != QVN::Clean;
    const bool filtered = (mask & kScanFilter) && r.GetValue<prpFilterResult>() != QVN::Clean;
    // With mask 38 (32 message virus, 4 spam, 2 filter), an infected message whose spam and filter
    // results are clean stops here uncounted. Had it been spam, it would go on with mask 6.
    if (!spam && !filtered) return;
  }
  if (mask == 0) return;
  CMBApplicationSettings& s = Settings();
  // A URL check that lets its request on to be scanned (clean, skipped) is no object of its
  // own: the object is what the request brings, counted by its scan. A white-listed URL is
  // counted under its list alone; a URL that is blocked or trusted (its body goes
  // unscanned) is the object and is counted here.
  if (mask == kScanUrl && r.IsPresent<prpUrlResult>() && r.GetValue<prpUrlResult>() == QVN::Clean &&
      r.IsPresent<prpUrlAction>() && r.GetValue<prpUrlAction>() == QVN::Skip) {
    if (urlCategory == 14) Count(s.UrlCatUserWhiteList);
    return;
  }
  Count(s.ScannedObjects);
  // A check that did not run yields 0, the same as clean, and its property is not read. That is
  // why the getter is passed as a lambda.
  auto result = [&](bool ran, auto get) { return ran ? static_cast<std::int32_t>(get()) : 0; };
  const std::int32_t url = result(mask & kScanUrl, [&] { return r.GetValue<prpUrlResult>(); });
  const std::int32_t flt = result(mask & kScanFilter, [&] { return r.GetValue<prpFilterResult>(); });
  const std::int32_t spm = result(mask & kScanSpam, [&] { return r.GetValue<prpSpamResult>(); });
  const std::int32_t vrs = result(mask & kScanVirus, [&] { return r.GetValue<prpVirusResult>(); });
  // Sent for clean verdicts as well, and whichever reason the object is counted under below.
  if ((mask & kScanVirus) && ipcLinkUp) {
    VirusVerdict verdict;
    verdict.result = vrs;
    verdict.virusType = virusType;
    AgentServices().SendVirusStatistics(verdict, static_cast<std::int32_t>(r.GetValue<prpVirusAction>()));
  }
  // Indexed by the action's number, so the order is fixed: 2 is skipped, 5 blocked, 6 trusted. A
  // number outside the table, such as 9, counts no action.
  CMBStatisticsBinding* actions[] = {&s.MovedObjects,        &s.DeletedObjects, &s.SkippedObjects,
                                     &s.CuredObjects,        &s.ChangedSubjMessages, &s.BlockedObjects,
                                     &s.TrustedObjects,      &s.RedirectedMessages,  &s.JunkMessages};
  auto countAction = [&](std::int32_t action) {
    if (action >= 0 && action <= 8) Count(*actions[action]);
  };
  // Indexed by URL category. The literals 14 and 16 used in this method are the white list and
  // trust list positions here, so moving an entry means changing them too.
  CMBStatisticsBinding* cats[] = {
      &s.UrlCatMalware,      &s.UrlCatScamAndFraud, &s.UrlCatAdultContent,  &s.UrlCatViolence,
      &s.UrlCatWeapons,      &s.UrlCatGambling,     &s.UrlCatOnlineGames,   &s.UrlCatPiracy,
      &s.UrlCatDrugs,        &s.UrlCatObscenceLang, &s.UrlCatChats,         &s.UrlCatTerrorism,
      &s.UrlCatE_Mail,       &s.UrlCatSocialNet,    &s.UrlCatUserWhiteList, &s.UrlCatUserBlackList,
      &s.UrlCatUserTrustList};
  if (url == 0 && flt == 0 && spm == 0 && vrs == 0) {
    Count(s.ClearObjects);
    // A URL that the user's white list or trust list lets pass is clean and is counted under
    // its list too, with the action it got (skipped, trusted); a clean URL of any other
    // category counts as clean alone.
    if ((mask & kScanUrl) && (urlCategory == 14 || urlCategory == 16)) {
      Count(*cats[urlCategory]);
      countAction(static_cast<std::int32_t>(r.GetValue<prpUrlAction>()));
    } else {
      Count(s.SkippedObjects);
    }
    return;
  }
  // Category -1 means that the URL fell in none, which leaves the object to the later branches. A
  // blocked URL of category 15 with action 5 raises UrlCatUserBlackList and BlockedObjects.
  if ((mask & kScanUrl) && urlCategory != -1) {
    if (urlCategory >= 0 && urlCategory <= 16) Count(*cats[urlCategory]);
    countAction(static_cast<std::int32_t>(r.GetValue<prpUrlAction>()));
  } else if ((mask & kScanFilter) && flt == 7) {
    Count(s.FilteredObjects);
    countAction(static_cast<std::int32_t>(r.GetValue<prpFilterAction>()));
  } else if ((mask & kScanSpam) && spm == 6) {
    Count(s.SpamMessages);
    countAction(static_cast<std::int32_t>(r.GetValue<prpSpamAction>()));
  } else if (mask & kScanVirus) {
    // Result and virus type are counted independently: result 1 with type 4 and action 0 raises
    // InfectedObjects, Adware and MovedObjects. The null first entries are never reached, since
    // both range tests start at 1.
    CMBStatisticsBinding* results[] = {nullptr, &s.InfectedObjects, &s.SuspiciousObjects, &s.CurableObjects,
                                       &s.CurableByDeletionObjects, &s.BadObjects};
    if (vrs >= 1 && vrs <= 5) Count(*results[vrs]);
    CMBStatisticsBinding* types[] = {nullptr,    &s.KnownViruses, &s.VirusModifications, &s.UnknownViruses,
                                     &s.Adware,  &s.Dialers,      &s.Jokes,              &s.Riskware,
                                     &s.Hacktools};
    if (virusType >= 1 && virusType <= 8) Count(*types[virusType]);
    countAction(static_cast<std::int32_t>(r.GetValue<prpVirusAction>()));
  }
}

}  // namespace VXLCORE
