// The scan agent's request flow: both stages of one request, the scan stage
// and the anti-spam and anti-virus checks through the engine.
#include <cstring>

#include "agent_internal.h"
#include "engine/antispam.h"
#include "engine/antivirus.h"
#include "scanservice/scan_agent.h"
#include "scanservice/scan_options.h"
#include "urlfilter/url_filter.h"

namespace VXLCORE {

using namespace agent;

namespace {

// Takes one request through two stages: MakeScan runs the checks that the request's mask asks for
// and its data type allows, and MakeAction then acts on what they found. The checks go from URL
// and filter to spam and virus, and a filter finding spares the later two. Each check that ran
// sets its bit in `executed`, which is how a clean result is told from a check that never ran.
// ProceedData holds the state lock shared throughout, so a stop waits for it. A data size equal to
// kAsPath means that Data points to a path's text instead of the contents.
constexpr std::uint64_t kAsPath = ~std::uint64_t(0);
// Taken by CheckForSpm when the profile's spam settings can't be read.
constexpr std::int32_t kDefaultAntispamFlags = 789505;  // 0xC0C01

}  // namespace

bool CVXLScanAgentImpl::ProceedData(DataObject& data, const ScanDataInfo& info, const DetailDataInfo& details,
                                    std::uint32_t& executed, ProceedResultInfo& results, UpdatedDataInfo& updated,
                                    bool* notReady) {
  // Never waits behind a start or a stop: that answers as not initialised.
  boost::shared_lock<boost::shared_mutex> lock(StateLock_, boost::try_to_lock);
  const bool ready = lock.owns_lock() && State_ == 1;
  if (notReady) *notReady = !ready;
  // True with nothing done: `executed` and the results are left as the caller passed them, and
  // only notReady tells this from a finished request.
  if (!ready) return true;
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::ProceedData");
  try {
    ProfilePair profiles;
    QVN::CUrlFilterResult urlResult;
    std::uint32_t filterResult = 0;
    QVN::CSpamScanResult spamResult;
    QVN::CVirusScanResult virusResult;
    bool result = true;
    if (!MakeScan(data, info, details, executed, results, profiles, urlResult, filterResult, spamResult,
                  virusResult)) {
      LogError(__LINE__, u"VXLScanAgent::ProceedData data can not be scanned.");
      result = false;
    }
    // Runs even when the scan stage failed, so findings made before the failure are still acted
    // on; the request returns false all the same.
    if (!MakeAction(data, executed, profiles, urlResult, filterResult, spamResult, virusResult, info, details,
                    results, updated)) {
      LogError(__LINE__, u"VXLScanAgent::ProceedData scanning results can not be processed.");
      result = false;
    }
    std::uint64_t volume = data.Size;
    // For a path the size field is only the marker, so the volume comes from the file size detail;
    // without it the volume is 0 and nothing is counted.
    if (volume == kAsPath) volume = details.IsPresent<ddpFileSize>() ? details.GetValue<ddpFileSize>() : 0;
    CMBApplicationSettings& s = Settings();
    // Counted in whole units of 1024 bytes: 5000 bytes add 4, and fewer than 1024 write 0.
    if (volume != 0 && s.ExecutionLoading.m_variable) s.ExecutionLoading.m_variable->WriteUInt64(volume >> 10);
    return result;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"VXLScanAgent::ProceedData: Unknown fatal error!"));
    return false;
  }
}

bool CVXLScanAgentImpl::MakeScan(DataObject& data, const ScanDataInfo& info, const DetailDataInfo& details,
                                 std::uint32_t& executed, ProceedResultInfo& results, ProfilePair& profiles,
                                 QVN::CUrlFilterResult& urlResult, std::uint32_t& filterResult,
                                 QVN::CSpamScanResult& spamResult, QVN::CVirusScanResult& virusResult) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::MakeScan");
  try {
    // The results start as clean, so a check that is skipped or fails may leave "clean" behind;
    // whether it ran must be read from `executed`.
    executed = 0;
    urlResult.Set(QVN::Clean, urlResult.GetCategory());
    filterResult = 0;
    spamResult->result = QVN::Clean;
    virusResult->verdict = QVN::Clean;
    const std::uint32_t mask = static_cast<std::uint32_t>(info.GetValue<sdpDataScanningType>());
    const std::int32_t type = info.GetValue<sdpDataType>();
    if (mask == 0) return true;
    // Not fatal here: a check that needs a missing profile fails by itself through Require.
    if (!ResolveApplicationProfiles(info, profiles))
      LogError(__LINE__, u"CVXLScanAgentImpl::MakeScan: Profiles can not be resolved.");
    // A finding its filter remembered: nothing to scan, the action stage acts on it again.
    if ((mask & kScanRemembered) && type == dtvFile) {
      RememberedFinding f;
      // The order of the tests matters: presence before the value is read, and parsing before
      // f.check is used. The finding must also belong to a check this request asked for.
      if (!info.IsPresent<sdpRememberedFinding>() || !ParseFinding(info.GetValue<sdpRememberedFinding>(), f) ||
          !(mask & f.check)) {
        LogError(__LINE__, u"CVXLScanAgentImpl::MakeScan: The remembered finding can not be read.");
        return false;
      }
      if (f.check == kScanVirus) {
        virusResult->verdict = static_cast<QVN::ScanResult>(f.result);
        virusResult->virus_type = f.virusType;
        virusResult->unchecked = f.unchecked;
        virusResult->details = f.details;
        results.SetValue<prpVirusResult>(virusResult->verdict);
      } else {
        filterResult = static_cast<std::uint32_t>(f.result);
        // The caller is told just "filtered", while the exact remembered value goes on to the
        // action stage in filterResult.
        results.SetValue<prpFilterResult>(QVN::Filtered);
      }
      // Both bits are set, so that the action stage can tell a remembered finding from a fresh
      // one.
      executed = f.check | kScanRemembered;
      return true;
    }
    // A file its filter could not check: nothing to scan, the action stage makes its notice.
    if ((mask & kScanUncheckedNotice) && type == dtvFile) {
      virusResult->verdict = QVN::BadObject;
      virusResult.SetDetails(kUncheckedObject);
      // The virus bit is left out although a virus result is set, because no virus check took
      // place.
      executed = kScanUncheckedNotice;
      results.SetValue<prpVirusResult>(QVN::BadObject);
      return true;
    }
    // Collects the codes of the checks below. One that sets bit 0 makes the stage return false,
    // but the remaining checks still run first.
    std::int32_t codes = 0;
    if ((mask & kScanUrl) && type == dtvUrl) {
      const bool unicode = details.GetValue<ddpUrlIsUnicode>();
      const std::int32_t code = CheckURL(data, unicode, profiles, urlResult);
      codes |= code;
      if (code == kCheckRan) {
        executed |= kScanUrl;
        // With this flag a verdict other than clean is turned into clean and the category is kept.
        if ((mask & dstUrlTrustOnly) && urlResult.GetVerdict() != 0) urlResult.Set(QVN::Clean, urlResult.GetCategory());
        results.SetValue<prpUrlResult>(static_cast<QVN::ScanResult>(urlResult.GetVerdict()));
      }
    }
    if ((mask & kScanFilter) && type != dtvUrl) {
      const std::int32_t code = CheckForFlt(info, details, profiles, filterResult);
      codes |= code;
      if (code == kCheckRan) {
        executed |= kScanFilter;
        results.SetValue<prpFilterResult>(filterResult != 0 ? QVN::Filtered : QVN::Clean);
      }
    }
    // A message the filter has already caught is not sent to the spam engine.
    if ((mask & kScanSpam) && type == dtvMessage && filterResult == 0) {
      // For a message, the URL's Unicode detail says how its text is encoded.
      const bool unicode = details.GetValue<ddpUrlIsUnicode>();
      std::u16string envelope;
      // An absent sender and an empty one differ. Absent passes null and the list goes to the
      // engine whole; empty matches no entry, yet the white entries are still taken out.
      const bool hasEnvelope = info.IsPresent<sdpEnvelopeSender>();
      if (hasEnvelope) envelope = info.GetValue<sdpEnvelopeSender>();
      const std::int32_t code = CheckForSpm(data, unicode, profiles, spamResult, hasEnvelope ? &envelope : nullptr);
      codes |= code;
      if (code == kCheckRan) {
        executed |= kScanSpam;
        results.SetValue<prpSpamResult>(static_cast<QVN::ScanResult>(spamResult->result));
      }
    }
    if ((mask & kScanVirus) && type == dtvFile && filterResult == 0) {
      const std::int32_t code = CheckForVrs(data, profiles, virusResult);
      codes |= code;
      if (code == kCheckRan) {
        executed |= kScanVirus;
        results.SetValue<prpVirusResult>(virusResult->verdict);
      }
    }
    // A message's own anti-virus verdict, in the message's request: the mail filter
    // learns whether the message as received is clean without a request of its own for
    // it. No action follows here (the filter decides after its part checks), nor any
    // changed data. A message named by its path is left out: the engine may cure a file
    // in place. A check that fails only leaves its bit unset.
    if ((mask & kScanMessageVirus) && type == dtvMessage && filterResult == 0 && data.Size != kAsPath) {
      // Shares the message's bytes but has its own ChangedData, so whatever the engine changes is
      // dropped with this object.
      DataObject whole;
      whole.Data = data.Data;
      whole.Size = data.Size;
      QVN::CVirusScanResult verdict;
      if (CheckForVrs(whole, profiles, verdict) == kCheckRan) {
        executed |= kScanMessageVirus;
        results.SetValue<prpVirusResult>(verdict->verdict);
      }
    }
    return (codes & 1) == 0;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::MakeScan: Unknown fatal error!"));
    return false;
  }
}

HRESULT CVXLScanAgentImpl::MakeScanExternal(DataObject& data, const ScanDataInfo& info, const DetailDataInfo& details,
                                            std::uint32_t& executed, ProceedResultInfo& results,
                                            ProfilePair& profiles, QVN::CUrlFilterResult& urlResult,
                                            std::uint32_t& filterResult, QVN::CSpamScanResult& spamResult,
                                            QVN::CVirusScanResult& virusResult) {
  boost::shared_lock<boost::shared_mutex> lock(StateLock_, boost::try_to_lock);
  // E_ABORT means that nothing was scanned because the agent is not running; E_FAIL means that the
  // scan stage itself failed.
  if (!lock.owns_lock() || State_ != 1) return E_ABORT;
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::MakeScanExternal");
  return MakeScan(data, info, details, executed, results, profiles, urlResult, filterResult, spamResult,
                  virusResult)
             ? S_OK
             : E_FAIL;
}

void CVXLScanAgentImpl::WriteLoading(std::uint64_t volume) {
  if (volume == 0) return;
  // No waiting: the stop may hold the lock on this very thread.
  boost::shared_lock<boost::shared_mutex> lock(StateLock_, boost::try_to_lock);
  if (!lock.owns_lock() || State_ != 1) return;
  CMBApplicationSettings& s = Settings();
  // The same 1024-byte units as in ProceedData, so both add up in one counter.
  if (s.ExecutionLoading.m_variable) s.ExecutionLoading.m_variable->WriteUInt64(volume >> 10);
}

namespace {

// Letters outside ASCII are left as they are and so must match exactly.
char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string LowerText(std::u16string s) {
  for (char16_t& c : s) c = LowerAscii(c);
  return s;
}

// The black and white list's lines ("+" white, "-" black, split at CR and at LF), each
// entry as stored, compared without ASCII case with the address; "@domain" and
// "*@domain" stand for a whole domain. Calls f(white, matches) for every entry line.
template <class F>
void ForEachListEntry(const std::u16string& list, const std::u16string& address, F f) {
  const std::u16string addr = LowerText(address);
  const std::size_t at = addr.find(u'@');
  const std::u16string domain = at == std::u16string::npos ? std::u16string() : addr.substr(at + 1);
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t e = list.find_first_of(u"\r\n", pos);
    if (e == std::u16string::npos) e = list.size();
    const std::u16string line = list.substr(pos, e - pos);
    const std::size_t begin = pos;
    pos = e + 1;
    // Also drops the empty line that a CR LF pair leaves between its two characters.
    if (line.size() < 2 || (line[0] != u'-' && line[0] != u'+')) continue;
    std::u16string entry = LowerText(line.substr(1));
    if (entry.compare(0, 2, u"*@") == 0) entry.erase(0, 1);
    // An empty address matches nothing. The length test keeps a lone "@" from matching an address
    // without a domain, where both sides would be empty.
    const bool match = !addr.empty() && (entry == addr || (entry.size() > 1 && entry[0] == u'@' &&
                                                           entry.substr(1) == domain));
    f(line[0] == u'+', match, begin, e);
  }
}

}  // namespace

std::int32_t CVXLScanAgentImpl::CheckForSpm(DataObject& data, bool unicode, const ProfilePair& profiles,
                                            QVN::CSpamScanResult& result) {
  // Without an envelope sender the engine gets the list with its white entries and decides on it
  // alone.
  return CheckForSpm(data, unicode, profiles, result, nullptr);
}

std::int32_t CVXLScanAgentImpl::CheckForSpm(DataObject& data, bool unicode, const ProfilePair& profiles,
                                            QVN::CSpamScanResult& result, const std::u16string* envelopeSender) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::CheckForSpm");
  try {
    // Empty data counts as checked, even without a profile, and the result stays as the caller set
    // it.
    if (data.Size == 0) return kCheckRan;
    const CMBApplicationSettings::ProfilePtr profile = Require(profiles.second);
    if (!profile->AntispamEnable.GetBoolean()) {
      LogDebug(__LINE__, u"CVXLScanAgentImpl::CheckForSpm: Antispam is disabled by user.");
      return kCheckSwitchedOff;
    }
    QVN::CAntiSpamManager manager;
    std::u16string list;
    std::int32_t flags = kDefaultAntispamFlags;
    // Has its own handler so that a missing variable does not fail the check. The list may already
    // be read when the flags throw, so both go back to their defaults together.
    try {
      list = profile->AntispamBWLEnable.GetBoolean() ? profile->AntispamBWL.GetWString() : std::u16string();
      flags = static_cast<std::int32_t>(profile->AntispamFlags.GetUInt32());
    } catch (...) {
      LogError(__LINE__, u"CVXLScanAgentImpl::CheckForSpm: An antispam variable is not found in the resolved profile!");
      list.clear();
      flags = kDefaultAntispamFlags;
    }
    if (envelopeSender && !list.empty()) {
      // The envelope's sender decides first, as the engine decides on the From field (a
      // white entry before a black one); the engine then gets the list without its white
      // entries, so that a From field the sender wrote cannot pass the message alone.
      bool white = false, black = false;
      std::u16string blackOnly;
      ForEachListEntry(list, *envelopeSender, [&](bool isWhite, bool match, std::size_t b, std::size_t e) {
        if (match) (isWhite ? white : black) = true;
        if (!isWhite) blackOnly += list.substr(b, e - b) + u"\n";
      });
      if (white || black) {
        result->result = black && !white ? QVN::Spam : QVN::Clean;
        result->score = black && !white ? 10000 : 0;
        result->details = black && !white ? u"BLACK_LIST" : u"WHITE_LIST";
        // The engine is not asked when the list has decided.
        return kCheckRan;
      }
      list = blackOnly;
    }
    manager.SetScanOptions(list, flags);
    bool ok = false;
    if (data.Size == kAsPath) {
      // The text must end with a null character, as it is read without a length; a null pointer
      // becomes an empty path.
      const char16_t* path = static_cast<const char16_t*>(data.Data);
      ok = manager.ScanFile(path ? path : u"", result);
    } else {
      QVN::CSpamScanBuffer buffer(data.Data, data.Size, unicode);
      ok = manager.ScanBuffer(buffer, result);
    }
    // The engine answered that it could not check the message: the result says so (a bad
    // object, never clean) and the error is traced.
    if (ok && result->result == QVN::BadObject)
      LogError(__LINE__, u"CVXLScanAgentImpl::CheckForSpm: The message could not be checked for spam: the engine "
                         u"could not check it (its spam checker did not answer, or the message is too large for it).");
    // The code only says whether the engine answered: a bad object still counts as a check that
    // ran.
    return ok ? kCheckRan : kCheckFailed;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::CheckForSpm: Unknown fatal error!"));
    return kCheckFailed;
  }
}

std::int32_t CVXLScanAgentImpl::CheckForVrs(DataObject& data, const ProfilePair& profiles,
                                            QVN::CVirusScanResult& result) {
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::CheckForVrs");
  try {
    // As in the spam check, empty data counts as checked and the result is not touched.
    if (data.Size == 0) return kCheckRan;
    const CMBApplicationSettings::ProfilePtr profile = Require(profiles.second);
    QVN::CAntiVirusManager manager;
    CScanOptions options;
    ScannerSwitches switches;
    InitScanOptions(options, switches);
    ReadScannerSettings(profile, options, switches);
    CMBApplicationSettings& s = Settings();
    // Clears bit 3 and keeps the others, so 0xF becomes 0x7. It follows the reading of the profile
    // so that the general setting has the last word when it is off.
    if (!s.CheckInCloud.GetBoolean()) options.SetU32(kOptFlags, options.U32(kOptFlags) & ~0x8u);
    const std::u16string types = s.SuspiciousTypesInsideContainer.GetWString();
    // With no types configured the manager keeps what it has by default.
    if (!types.empty()) manager.SetProhibitedTypes(types);
    EngineScanParams params;
    // The copy below takes the whole record at once, so the sizes must agree or it would run past
    // the options' bytes.
    static_assert(sizeof params == CScanOptions::kSize, "the engine's record is the options record");
    std::memcpy(&params, options.bytes.data(), sizeof params);
    // The switches are told apart by position alone; two of them swapped would still compile.
    manager.SetScanOptions(params, switches[kCheckArchives], switches[kUseHeuristic], switches[kCheckContainers],
                           switches[kTreatPswrdArchivesAsBad], switches[kTreatIncompleteArchivesAsBad],
                           switches[kTreatPackedArchivesAsBad], switches[kTreatRestrictedArchivesAsBad],
                           switches[kTreatDeepArchivesAsBad], switches[kTreatBigArchivesAsBad]);
    bool ok = false;
    if (data.Size == kAsPath) {
      const char16_t* path = static_cast<const char16_t*>(data.Data);
      ok = manager.ScanFile(std::u16string(path ? path : u""), result);
    } else {
      // The engine may hand back changed contents through data.ChangedData; the path branch passes
      // no such place.
      QVN::CVirusScanBuffer buffer(static_cast<const std::uint8_t*>(data.Data), data.Size, &data.ChangedData);
      ok = manager.ScanBuffer(buffer, result);
    }
    // A part of the check that failed left the object unchecked (the verdict says so).
    if (!result->error.empty()) LogError(__LINE__, u"CVXLScanAgentImpl::CheckForVrs: " + result->error);
    return ok ? kCheckRan : kCheckFailed;
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::CheckForVrs: Unknown fatal error!"));
    return kCheckFailed;
  }
}

}  // namespace VXLCORE
