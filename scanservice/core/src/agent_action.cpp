// The scan agent's action stage: the action of every executed check, the
// records and changed data the filter reads, quarantine, incidents,
// notifications, the central server's virus reports and the counters.
#include "agent_internal.h"
#include "engine/antispam.h"
#include "engine/antivirus.h"
#include "engine/engine_manager.h"
#include "scanservice/scan_agent.h"
#include "scanservice/scan_options.h"
#include "urlfilter/url_filter.h"

namespace VXLCORE {

using namespace agent;

struct CVXLScanAgentImpl::Names {
  std::u16string show, source, destination, protocol;
};

namespace {

// A subject with a prefix before it, a blank between them (as mail programs show "Re: ..."),
// unless the prefix ends in a blank already or the subject is empty.
std::u16string PrefixedSubject(const std::u16string& prefix, const std::u16string& subject) {
  if (prefix.empty() || subject.empty() || prefix.back() == u' ' || prefix.back() == u'\t') return prefix + subject;
  return prefix + u" " + subject;
}

constexpr std::uint64_t kAsPath = ~std::uint64_t(0);
// The details of a message the black and white list let pass.
const std::u16string kWhiteListed = u"WHITE_LIST";

// The replacement body: the expanded text as UTF-16LE bytes, no terminating zero.
void SetBody(DataObject& data, const std::u16string& text) {
  data.ChangedData.clear();
  data.ChangedData.reserve(text.size() * 2);
  for (char16_t c : text) {
    data.ChangedData.push_back(static_cast<std::uint8_t>(c & 0xFF));
    data.ChangedData.push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

std::u16string Decimal(std::int32_t n) { return Wide(std::to_string(n)); }

// An address a mail server can take in "RCPT TO:<...>": one word with an "@", no blank,
// control character or angle bracket.
bool PlainAddress(const std::u16string& a) {
  if (a.find(u'@') == std::u16string::npos) return false;
  for (char16_t c : a)
    if (c <= 0x20 || c == 0x7F || c == u'<' || c == u'>' || c > 0x7E) return false;
  return true;
}

VirusVerdict Verdict(const QVN::CVirusScanResult& r) {
  VirusVerdict v;
  v.result = r->verdict;
  v.virusType = r->virus_type;
  v.names = r.GetDetails();
  return v;
}

// A decimal of at most nine digits, with its sign.
bool ParseNumber(const std::u16string& t, std::int32_t& n) {
  std::size_t i = 0;
  const bool minus = !t.empty() && t[0] == u'-';
  if (minus) i = 1;
  if (i >= t.size() || t.size() - i > 9) return false;
  std::int32_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < u'0' || t[i] > u'9') return false;
    v = v * 10 + (t[i] - u'0');
  }
  n = minus ? -v : v;
  return true;
}

// A finding its filter remembered, blocked again: no object travels with it, so nothing is
// moved, cured or deleted; what is done is the block, and that is what is recorded.
bool Remembered(const ScanDataInfo& info) {
  return info.IsPresent<sdpDataScanningType>() && (info.GetValue<sdpDataScanningType>() & dstRememberedFinding) != 0;
}

// Details longer than any the engine writes are no finding of this service.
constexpr std::size_t kMaxFindingDetails = 4096;

}  // namespace

std::u16string FindingText(const RememberedFinding& f) {
  return Decimal(static_cast<std::int32_t>(f.check)) + u";" + Decimal(f.result) + u";" + Decimal(f.virusType) + u";" +
         (f.unchecked ? u"1" : u"0") + u";" + f.details;
}

bool ParseFinding(const std::u16string& text, RememberedFinding& f) {
  std::int32_t fields[4] = {0, 0, 0, 0};
  std::size_t pos = 0;
  for (std::int32_t& field : fields) {
    const std::size_t end = text.find(u';', pos);
    if (end == std::u16string::npos || !ParseNumber(text.substr(pos, end - pos), field)) return false;
    pos = end + 1;
  }
  if (text.size() - pos > kMaxFindingDetails) return false;
  RememberedFinding r;
  r.check = static_cast<std::uint32_t>(fields[0]);
  r.result = fields[1];
  r.virusType = fields[2];
  r.unchecked = fields[3] == 1;
  r.details = text.substr(pos);
  if (fields[3] != 0 && fields[3] != 1) return false;
  if (r.check == kScanVirus) {
    if (r.result < QVN::Infected || r.result > QVN::BadObject || r.virusType < 0 || r.virusType > 8) return false;
  } else if (r.check == kScanFilter) {
    if ((r.result != 1 && r.result != 2) || r.virusType != 0 || r.unchecked) return false;
  } else {
    return false;
  }
  f = std::move(r);
  return true;
}

bool CVXLScanAgentImpl::MakeAction(DataObject& data, std::uint32_t executed, const ProfilePair& profiles,
                                   const QVN::CUrlFilterResult& urlResult, const std::uint32_t& filterResult,
                                   const QVN::CSpamScanResult& spamResult, const QVN::CVirusScanResult& virusResult,
                                   const ScanDataInfo& info, const DetailDataInfo& details,
                                   ProceedResultInfo& results, UpdatedDataInfo& updated) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::MakeAction");
  try {
    if (executed == 0) return true;
    const std::int32_t type = info.GetValue<sdpDataType>();
    Names names;
    names.show = GetShowName(type, details);
    names.source = info.GetValue<sdpDataSource>();
    names.destination = info.GetValue<sdpDataDestination>();
    names.protocol = info.GetValue<sdpTransProtocolName>();
    // A notice alone: nothing was scanned, so nothing is counted.
    if (executed & kScanUncheckedNotice) return !NoticeAction(data, virusResult, profiles, names, results, updated);
    bool failed = false;
    if (executed & kScanUrl) failed |= UrlAction(urlResult, profiles, names, info, details, results);
    if (executed & kScanFilter)
      failed |= FltAction(data, filterResult, profiles, type, names, info, details, results, updated);
    if (executed & kScanSpam)
      failed |= SpmAction(spamResult, profiles, type, names, info, details, results, updated);
    if (executed & kScanVirus)
      failed |= VrsAction(data, virusResult, profiles, type, names, info, details, results, updated);
    // A part of a message found clean is counted by its message's own request.
    const bool part = info.IsPresent<sdpDataScanningType>() &&
                      (info.GetValue<sdpDataScanningType>() & dstPartOfMessage) != 0;
    const auto clean = [&](std::uint32_t bit, auto get) { return !(executed & bit) || get() == QVN::Clean; };
    const bool found = !clean(kScanFilter, [&] { return results.GetValue<prpFilterResult>(); }) ||
                       !clean(kScanSpam, [&] { return results.GetValue<prpSpamResult>(); }) ||
                       !clean(kScanVirus, [&] { return results.GetValue<prpVirusResult>(); });
    // A message whose own anti-virus verdict was asked for and could not be had (held in a
    // file, or its check failed) is counted by its filter's check of the whole message
    // after the part checks, unless this request found spam or a filtered object.
    const bool verdictLater = type == dtvMessage && !(executed & kScanMessageVirus) &&
                              info.IsPresent<sdpDataScanningType>() &&
                              (info.GetValue<sdpDataScanningType>() & dstMessageAntivirus) != 0;
    // An action that failed makes the request fail: the road reports the object as one that
    // could not be checked, so it is not counted for what was found in it either.
    if (!failed && ((!part && !verdictLater) || found))
      UpdateScanStatistics(executed, results, urlResult.GetCategory(), virusResult->virus_type, IpcLinkUp_);
    return !failed;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::MakeAction: Unknown fatal error!"));
    return false;
  }
}

HRESULT CVXLScanAgentImpl::MakeActionExternal(DataObject& data, std::uint32_t executed, const ProfilePair& profiles,
                                              const QVN::CUrlFilterResult& urlResult,
                                              const std::uint32_t& filterResult,
                                              const QVN::CSpamScanResult& spamResult,
                                              const QVN::CVirusScanResult& virusResult, const ScanDataInfo& info,
                                              const DetailDataInfo& details, ProceedResultInfo& results,
                                              UpdatedDataInfo& updated) {
  boost::shared_lock<boost::shared_mutex> lock(StateLock_, boost::try_to_lock);
  if (!lock.owns_lock() || State_ != 1) return E_ABORT;
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::MakeActionExternal");
  return MakeAction(data, executed, profiles, urlResult, filterResult, spamResult, virusResult, info, details,
                    results, updated)
             ? S_OK
             : E_FAIL;
}

// The notice for a file its filter could not check: the destination profile's texts for
// an object that could not be checked and is taken out (the anti-virus replacement body,
// the anti-virus name suffix), with the action Deleted, as the filter removes the object.
// No incident, quarantine move, event or count: nothing of the object was scanned here.
bool CVXLScanAgentImpl::NoticeAction(DataObject& data, const QVN::CVirusScanResult& virusResult,
                                     const ProfilePair& profiles, const Names& n, ProceedResultInfo& results,
                                     UpdatedDataInfo& updated) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::NoticeAction");
  try {
    const CMBApplicationSettings::ProfilePtr profile = Require(profiles.second);
    const QVN::ScanAction action = QVN::Delete;
    results.SetValue<prpVirusAction>(action);
    const std::u16string reason = virusResult.GetDetails();
    updated.SetValue<udpViruses>(reason);
    ReplaceByAntivirusText(data, profile, dtvFile, action, n, reason, true, updated);
    return false;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::NoticeAction: Unknown fatal error!"));
    return true;
  }
}

namespace {
// The texts of an object that could not be checked, where the profile has none of its own.
const std::u16string kUncheckedSuffix = u"_unchecked.txt";
const std::u16string kUncheckedTmpl =
    u"%FEFF%%DataType% %FileName% could not be checked for viruses and has been %ScanAction% by "
    u"%ApplicationName%.%NewLine%%NewLine%Reason:%NewLine%%Viruses%";

std::u16string TextOr(const CMBSingleSetting& setting, const std::u16string& otherwise) {
  if (!setting.m_variable) return otherwise;
  try {
    return setting.GetWString();
  } catch (const std::exception&) {
    return otherwise;
  }
}
}  // namespace

void CVXLScanAgentImpl::ReplaceByAntivirusText(DataObject& data, const CMBApplicationSettings::ProfilePtr& profile,
                                               std::int32_t type, QVN::ScanAction action, const Names& n,
                                               const std::u16string& viruses, bool unchecked,
                                               UpdatedDataInfo& updated) {
  CMBApplicationSettings& s = Settings();
  TemplateVariables vars;
  s.AddStandardTemplateVariables(vars);
  s.AddDataTypeTemplateVariable(type, vars);
  s.AddScanActionTemplateVariable(action, vars);
  vars[u"FileName"] = n.show;
  vars[u"Viruses"] = viruses;
  // An object that could not be checked is not called infected: its own texts, with the
  // reason where an infected object's names its viruses.
  const std::u16string tmpl = unchecked ? TextOr(profile->AntivirusUncheckedNewFileBodyTmpl, kUncheckedTmpl)
                                        : profile->AntivirusNewFileBodyTmpl.GetWString();
  const std::u16string suffix = unchecked ? TextOr(profile->AntivirusUncheckedFileNameSuffix, kUncheckedSuffix)
                                          : profile->AntivirusFileNameSuffix.GetWString();
  SetBody(data, AgentServices().ExpandTemplate(tmpl, vars));
  const std::u16string renamed = n.show + suffix;
  if (type == dtvFile)
    updated.SetValue<udpFileName>(renamed);
  else if (type == dtvMessage)
    updated.SetValue<udpMessageSubject>(renamed);
}

void CVXLScanAgentImpl::MoveToQuarantine(const DataObject& data, const Names& n, const std::u16string& threat) {
  if (data.Size == kAsPath) {
    const char16_t* path = static_cast<const char16_t*>(data.Data);
    Quarantine_->MoveFileToQuarantine(AppName_, n.show, n.source, n.destination, n.protocol, threat,
                                      path ? path : u"");
  } else if (data.Size != 0) {
    Quarantine_->MoveBufferToQuarantine(AppName_, n.show, n.source, n.destination, n.protocol, threat, data.Data,
                                        static_cast<std::size_t>(data.Size));
  }
}

bool CVXLScanAgentImpl::UrlAction(const QVN::CUrlFilterResult& urlResult, const ProfilePair& profiles,
                                  const Names& n, const ScanDataInfo& info, const DetailDataInfo& details,
                                  ProceedResultInfo& results) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::UrlAction");
  try {
    CMBApplicationSettings& s = Settings();
    const std::int32_t category = urlResult.GetCategory();
    QVN::ScanAction action = QVN::Skip;
    if (urlResult.GetVerdict() != 0)
      action = QVN::Block;
    else if (category == 16)
      action = QVN::Trust;
    results.SetValue<prpUrlAction>(action);
    if (action == QVN::Block) {
      if (IncidentsRegistrator_)
        IncidentsRegistrator_->RegisterIncident(AppName_, profiles.second.first, n.show, n.source, n.destination,
                                                n.protocol,
                                                s.Word.UrlFiltered.GetValue() + u" : " + s.GetUrlCategoryWord(category),
                                                action);
      if (s.NotifUrlChEnabled.GetBoolean())
        AgentServices().PostScanEvent(kEventUrlCategoryDetected, info, details, results, category, u"");
    } else if (category != -1 && IsLogLevelEnabled3()) {
      LogDebug(__LINE__, u"URL has been skipped. Category: " + s.GetUrlCategoryWord(category) + u"; URL: " + n.show);
    }
    return false;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::UrlAction: Unknown fatal error!"));
    return true;
  }
}

bool CVXLScanAgentImpl::FltAction(DataObject& data, const std::uint32_t& filterResult, const ProfilePair& profiles,
                                  std::int32_t type, const Names& n, const ScanDataInfo& info,
                                  const DetailDataInfo& details, ProceedResultInfo& results,
                                  UpdatedDataInfo& updated) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::FltAction");
  try {
    if (filterResult == 0) {
      results.SetValue<prpFilterAction>(QVN::Skip);
      return false;
    }
    CMBApplicationSettings& s = Settings();
    const CMBApplicationSettings::ProfileEntry& deciding = filterResult == 1 ? profiles.first : profiles.second;
    const CMBApplicationSettings::ProfilePtr profile = Require(deciding);
    QVN::ScanAction action = QVN::Skip;
    if (type == dtvMessage) {
      action = static_cast<QVN::ScanAction>(profile->FilteringMsgAction.GetInt32());
      results.SetValue<prpFilterAction>(action);
      updated.SetValue<udpMessageSubject>(PrefixedSubject(profile->FilteringSubjectPrefix.GetWString(), n.show));
      if (s.NotifFilterMsgEnabled.GetBoolean())
        AgentServices().PostScanEvent(kEventFilteredObjectDetected, info, details, results, -1, u"");
    } else if (type == dtvFile) {
      action = static_cast<QVN::ScanAction>(profile->FilteringFileAction.GetInt32());
      if (Remembered(info)) action = QVN::Block;
      results.SetValue<prpFilterAction>(action);
      // Action 9 moves to quarantine as it does for an infected object.
      if ((action == QVN::MoveToQuarantine || action == QVN::SaveInArchive) && Quarantine_)
        MoveToQuarantine(data, n, s.Word.FilteredObject.GetValue());
      TemplateVariables vars;
      s.AddStandardTemplateVariables(vars);
      s.AddDataTypeTemplateVariable(dtvFile, vars);
      s.AddScanActionTemplateVariable(action, vars);
      vars[u"FileName"] = n.show;
      SetBody(data, AgentServices().ExpandTemplate(profile->FilteringNewFileBodyTmpl.GetWString(), vars));
      updated.SetValue<udpFileName>(n.show + profile->FilteringFileNameSuffix.GetWString());
      RememberedFinding finding;
      finding.check = kScanFilter;
      finding.result = static_cast<std::int32_t>(filterResult);
      updated.SetValue<udpFinding>(FindingText(finding));
      if (s.NotifFilterFileEnabled.GetBoolean())
        AgentServices().PostScanEvent(kEventFilteredObjectDetected, info, details, results, -1, u"");
    } else {
      // Another data type: the object passes; the counters still read the action.
      results.SetValue<prpFilterAction>(action);
    }
    if (IncidentsRegistrator_) {
      // The incident names the filter that matched: "Filtered Object : NAME"; the word
      // alone when the filter component cannot name one.
      std::u16string threat = s.Word.FilteredObject.GetValue();
      std::u16string filter;
      if (Filter_) {
        try {
          filter = Filter_->MatchedFilter(AppName_, deciding.first, info, details);
        } catch (...) {
          if (IsLogLevelEnabled1())
            WriteLog1(kSource, __LINE__, CaughtText(u"CVXLScanAgentImpl::FltAction: The matched filter can not be named."));
        }
      }
      if (!filter.empty()) threat += u" : " + filter;
      IncidentsRegistrator_->RegisterIncident(AppName_, deciding.first, n.show, n.source, n.destination, n.protocol,
                                              threat, action);
    }
    return false;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::FltAction: Unknown fatal error!"));
    return true;
  }
}

bool CVXLScanAgentImpl::SpmAction(const QVN::CSpamScanResult& spamResult, const ProfilePair& profiles,
                                  std::int32_t type, const Names& n, const ScanDataInfo& info,
                                  const DetailDataInfo& details, ProceedResultInfo& results,
                                  UpdatedDataInfo& updated) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::SpmAction");
  try {
    CMBApplicationSettings& s = Settings();
    const std::u16string score = Decimal(spamResult->score);
    const std::u16string spamDetails = spamResult->details;
    // The score decides the category, whatever the engine's own verdict: a message checked
    // clean whose score lies in a range whose action does something is spam of that range
    // (so "Unlikely spam" and a "Probably spam" below the engine's threshold act as the
    // console says). A message the engine calls spam keeps that verdict in any case, and one
    // the white list let pass stays clean.
    bool spam = spamResult->result == QVN::Spam;
    QVN::ScanAction action = QVN::Skip;
    CMBApplicationSettings::ProfilePtr profile;
    const bool whiteListed = !spam && spamDetails == kWhiteListed;
    if (spam || (spamResult->result == QVN::Clean && !whiteListed)) {
      profile = Require(profiles.second);
      bool held = false;
      action = GetSpamAction(profile, spamResult->score, &held);
      if (!spam && held && action != QVN::Skip) {
        spam = true;
        results.SetValue<prpSpamResult>(QVN::Spam);
      }
    }
    if (spam) {
      const std::int32_t checks = info.GetValue<sdpDataScanningType>();
      const std::u16string redirect = profile->AntispamRedirectAddress.GetWString();
      // A road without the envelope (POP3), or no address a server takes: the message is
      // marked for the junk folder instead, and the incident and counters say so.
      if (action == QVN::Redirect && (!(checks & dstCanRedirect) || !PlainAddress(redirect))) action = QVN::MoveToJunk;
      results.SetValue<prpSpamAction>(action);
      if (IncidentsRegistrator_)
        IncidentsRegistrator_->RegisterIncident(AppName_, profiles.second.first, n.show, n.source, n.destination,
                                                n.protocol, u"SpamScore: " + score + u"; SpamDetails: " + spamDetails,
                                                action);
      if (s.NotifSpamEnabled.GetBoolean()) {
        std::u16string text = score;
        text.push_back(u'\0');
        text += spamDetails;
        AgentServices().PostScanEvent(kEventSpamDetected, info, details, results, -1, text);
      }
      const std::u16string prefix = profile->AntispamSubjectPrefix.GetWString();
      if (type == dtvMessage)
        updated.SetValue<udpMessageSubject>(PrefixedSubject(prefix, n.show));
      else if (type == dtvFile)
        updated.SetValue<udpFileName>(prefix + n.show);
      if (action == QVN::Redirect) updated.SetValue<udpRedirectAddress>(redirect);
    } else {
      results.SetValue<prpSpamAction>(QVN::Skip);
    }
    updated.SetValue<udpSpamScore>(score);
    updated.SetValue<udpSpamDetails>(spamDetails);
    // The field is left out while the engine's version is not known, never sent empty.
    const std::u16string version = SpamVersion();
    if (!version.empty()) updated.SetValue<udpSpamVersion>(version);
    return false;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::SpmAction: Unknown fatal error!"));
    return true;
  }
}

std::u16string CVXLScanAgentImpl::SpamVersion() {
  using Clock = std::chrono::steady_clock;
  // What the engine says when its spam checker cannot tell.
  static const std::u16string kNotLoaded = u"VR_Not_Loaded";
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(EngineInfoLock_);
    if (EngineInfo_ == kNotLoaded) EngineInfo_.clear();
    const bool known = !EngineInfo_.empty();
    const bool due = EngineInfoAsked_ == Clock::time_point{} ||
                     now - EngineInfoAsked_ >= (known ? std::chrono::minutes(10) : std::chrono::seconds(10));
    // One request asks; the others meanwhile take what is known.
    if (!due || EngineInfoAsking_) return EngineInfo_;
    EngineInfoAsking_ = true;
    EngineInfoAsked_ = now;
  }
  std::u16string text;
  try {
    QVN::CScanEngineManager manager;
    if (manager.HasClient()) manager.client()->GetAntiSpamInfo(&text);
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::SpamVersion: Unknown fatal error!"));
    text.clear();
  }
  std::lock_guard<std::mutex> lock(EngineInfoLock_);
  EngineInfoAsking_ = false;
  // A spam checker that does not answer now leaves the version it told before.
  if (!text.empty() && text != kNotLoaded) EngineInfo_ = text;
  return EngineInfo_;
}

bool CVXLScanAgentImpl::VrsAction(DataObject& data, const QVN::CVirusScanResult& virusResult,
                                  const ProfilePair& profiles, std::int32_t type, const Names& n,
                                  const ScanDataInfo& info, const DetailDataInfo& details,
                                  ProceedResultInfo& results, UpdatedDataInfo& updated) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::VrsAction");
  try {
    CMBApplicationSettings& s = Settings();
    const CMBApplicationSettings::ProfilePtr profile = Require(profiles.second);
    const std::int32_t verdict = virusResult->verdict;
    QVN::ScanAction action = QVN::Skip;
    switch (verdict) {
      case QVN::Curable:
        action = static_cast<QVN::ScanAction>(profile->AntivirusCurableAction.GetInt32());
        break;
      case QVN::Suspicious:
        action = static_cast<QVN::ScanAction>(profile->AntivirusSuspiciousAction.GetInt32());
        break;
      case QVN::BadObject:
        // Stopped at a limit its treat-as-bad switch does not count as bad: an object
        // that could not be checked is taken out with its reason, not quarantined.
        action = virusResult->unchecked ? QVN::Delete
                                        : static_cast<QVN::ScanAction>(profile->AntivirusIncurableAction.GetInt32());
        break;
      case QVN::Infected:
      case QVN::CurableByDeletion:
        action = static_cast<QVN::ScanAction>(profile->AntivirusIncurableAction.GetInt32());
        break;
      default:
        break;
    }
    // A cure is reported only where it is carried out: the engine cured the object (its
    // cured bytes in the changed data of a buffer, a file cured in place) and the road
    // delivers the cured object. Otherwise the object gets the action of an infected one.
    if (action == QVN::Cure) {
      const bool delivers = (info.GetValue<sdpDataScanningType>() & dstDeliversCured) != 0;
      const bool cured = verdict == QVN::Curable && (data.Size == kAsPath || !data.ChangedData.empty());
      if (!delivers || !cured) {
        action = static_cast<QVN::ScanAction>(profile->AntivirusIncurableAction.GetInt32());
        if (action == QVN::Cure || action == QVN::Skip) action = QVN::Delete;
      }
    }
    if (Remembered(info) && verdict != QVN::Clean) action = QVN::Block;
    results.SetValue<prpVirusAction>(action);
    const std::u16string viruses = virusResult.GetDetails();
    updated.SetValue<udpViruses>(viruses);
    if (verdict != QVN::Clean) {
      RememberedFinding finding;
      finding.check = kScanVirus;
      finding.result = verdict;
      finding.virusType = virusResult->virus_type;
      finding.unchecked = virusResult->unchecked;
      finding.details = viruses;
      updated.SetValue<udpFinding>(FindingText(finding));
      if (IncidentsRegistrator_)
        IncidentsRegistrator_->RegisterIncident(AppName_, profiles.second.first, n.show, n.source, n.destination,
                                                n.protocol, viruses, action);
      if (s.NotifInfectEnabled.GetBoolean())
        AgentServices().PostScanEvent(kEventInfectionDetected, info, details, results, -1, viruses);
      if (IpcLinkUp_) AgentServices().SendVirusIncident(n.show, Verdict(virusResult), action, n.source, UserName_);
    }
    if (Quarantine_ && (action == QVN::MoveToQuarantine || action == QVN::SaveInArchive))
      MoveToQuarantine(data, n, viruses);
    if (action == QVN::Block || action == QVN::MoveToQuarantine || action == QVN::Delete ||
        action == QVN::SaveInArchive)
      ReplaceByAntivirusText(data, profile, type, action, n, viruses, verdict == QVN::BadObject, updated);
    return false;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::VrsAction: Unknown fatal error!"));
    return true;
  }
}

}  // namespace VXLCORE
