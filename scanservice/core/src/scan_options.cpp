/*
 * Translates a security profile into what a scan works with: the action for a spam score, and the
 * scanner's option bytes and switches. InitScanOptions must run before ReadScannerSettings, which
 * adds its flags to those already present and leaves the fixed words alone. Functions that take a
 * profile throw when it is null.
 */
#include "scanservice/scan_options.h"

#include <stdexcept>
#include <utility>

#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\VXLScanAgentImpl.cpp";

void LogError(int line, const char16_t* text) {
  if (IsLogLevelEnabled0()) WriteLog0(kSource, line, text);
}

// A profile entry without its profile fails the check or action that needs it.
const CMBApplicationSettings::CMBSettingsProfile& Require(const CMBApplicationSettings::ProfilePtr& p) {
  // The reference does not keep the profile alive; the caller's pointer must outlast its use.
  if (!p) throw std::runtime_error("The security profile is not presented.");
  return *p;
}

}  // namespace

// For callers that do not need to know whether a range held the score or the default answered.
QVN::ScanAction GetSpamAction(CMBApplicationSettings::ProfilePtr profile, std::int32_t score) {
  bool held = false;
  return GetSpamAction(std::move(profile), score, &held);
}

QVN::ScanAction GetSpamAction(CMBApplicationSettings::ProfilePtr profile, std::int32_t score, bool* held) {
  const auto& p = Require(profile);
  using Category = SpamCat::CSpamCategory<QVN::ScanAction>;
  SpamCat::CSpamCategorizerImpl<QVN::ScanAction> c;
  // Takes the maximum before the minimum, while the category is built with the lower bound first;
  // swapping either order would turn the range around.
  auto range = [](const CMBSingleSetting& action, const CMBSingleSetting& max, const CMBSingleSetting& min,
                  std::uint8_t isDefault) {
    const auto a = static_cast<QVN::ScanAction>(action.GetInt32());
    const std::int32_t hi = max.GetInt32();
    const std::int32_t lo = min.GetInt32();
    return Category{a, lo, hi, isDefault};
  };
  const Category def = range(p.AntispamDefaultAction, p.AntispamDefaultScoreMax, p.AntispamDefaultScoreMin, 1);
  const Category probably = range(p.AntispamProbablyAction, p.AntispamProbablyScoreMax, p.AntispamProbablyScoreMin, 0);
  const Category exactly = range(p.AntispamExactlyAction, p.AntispamExactlyScoreMax, p.AntispamExactlyScoreMin, 0);
  // The ranges as stored overlap (the Default one holds every score above 0): the most
  // specific category that holds the score decides, "Exactly", then "Probably", then
  // "Default", which also answers for a score no range holds.
  c.AddCategory(exactly);
  c.AddCategory(probably);
  c.AddCategory(def);
  c.SetDefaultCategory(def);
  // The bounds and actions are plain numbers by now, so the profile can be let go; p must not be
  // used after this.
  profile.reset();
  if (held) *held = c.Holds(score);
  return c.Categorize(score);
}

// Options are stored with the lowest byte first whatever the machine's own order. Each byte is
// widened before its shift, since a promoted int could overflow at 24 bits. The offset needs four
// bytes from it on.
std::uint32_t CScanOptions::U32(std::size_t o) const {
  return static_cast<std::uint32_t>(bytes[o]) | static_cast<std::uint32_t>(bytes[o + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[o + 2]) << 16 | static_cast<std::uint32_t>(bytes[o + 3]) << 24;
}

// The counterpart of U32: 0x81F is stored as 1F 08 00 00.
void CScanOptions::SetU32(std::size_t o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[o + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void InitScanOptions(CScanOptions& o, ScannerSwitches& switches) {
  // Every byte starts at zero, the padding byte at 59 included.
  o.bytes.fill(0);
  o.SetU32(kOptFixed1, 12);
  o.SetU32(kOptMaxTimeMills, 0);
  o.SetU32(kOptFixed2, 1000);
  o.SetU32(kOptMaxArchLevel, 16);
  o.SetU32(kOptMaxArchSize, 0);
  o.SetU32(kOptMaxCompressionRatio, 1000);
  o.SetU32(kOptMaxSizeToExtract, 0x80000);
  o.SetU32(kOptRatioCheckThreshold, 1024);
  // A floor for the flags: ReadScannerSettings can add bits to these but not clear them.
  o.SetU32(kOptFlags, 0x81F);
  o.SetU32(kOptFixed3, 2);
  switches.fill(true);
}

// Only the flags and the six "as bad" switches have a fallback. An exception from another setting
// leaves the call with the options partly written, so they should not be used then.
void ReadScannerSettings(CMBApplicationSettings::ProfilePtr profile, CScanOptions& o, ScannerSwitches& sw) {
  const auto& p = Require(profile);
  try {
    // A profile value of 0x20 gives 0x83F, and 0x1 changes nothing. If the read throws, the flags
    // stay as they were.
    o.SetU32(kOptFlags, o.U32(kOptFlags) | static_cast<std::uint32_t>(p.ScannerFlags.GetInt32()));
  } catch (const std::exception&) {
    LogError(__LINE__, u"ScannerFlags variable is not found in the resolved profile!");
  }
  o.SetU32(kOptMaxArchLevel, static_cast<std::uint32_t>(p.ScannerMaxArchLevel.GetInt32()));
  o.SetU32(kOptMaxArchSize, static_cast<std::uint32_t>(p.ScannerMaxArchSize.GetInt32()));
  o.SetU32(kOptMaxCompressionRatio, static_cast<std::uint32_t>(p.ScannerMaxCompressionRatio.GetInt32()));
  o.SetU32(kOptMaxSizeToExtract, static_cast<std::uint32_t>(p.ScannerMaxSizeToExtract.GetInt32()));
  o.SetU32(kOptRatioCheckThreshold, static_cast<std::uint32_t>(p.ScannerRatioCheckThreshold.GetInt32()));
  o.SetU32(kOptMaxTimeMills, static_cast<std::uint32_t>(p.ScannerMaxTimeMills.GetInt32()));
  sw[kCheckArchives] = p.ScannerCheckArchives.GetBoolean();
  sw[kUseHeuristic] = p.ScannerUseHeuristic.GetBoolean();
  sw[kCheckContainers] = p.ScannerCheckContainers.GetBoolean();
  try {
    // Starts from the current switches so that the three just read survive the assignment back,
    // which happens only once all six reads have succeeded.
    ScannerSwitches six = sw;
    six[kTreatPswrdArchivesAsBad] = p.ScannerTreatPswrdArchivesAsBad.GetBoolean();
    six[kTreatIncompleteArchivesAsBad] = p.ScannerTreatIncompleteArchivesAsBad.GetBoolean();
    six[kTreatPackedArchivesAsBad] = p.ScannerTreatPackedArchivesAsBad.GetBoolean();
    six[kTreatRestrictedArchivesAsBad] = p.ScannerTreatRestrictedArchivesAsBad.GetBoolean();
    six[kTreatDeepArchivesAsBad] = p.ScannerTreatDeepArchivesAsBad.GetBoolean();
    six[kTreatBigArchivesAsBad] = p.ScannerTreatBigArchivesAsBad.GetBoolean();
    sw = six;
  } catch (const std::exception&) {
    LogError(__LINE__, u"ArchivesAsBadObject variables is not found in the resolved profile!");
    // One unreadable setting turns on all six, dropping values already read. The loop relies on
    // the six indexes being consecutive, from kTreatPswrdArchivesAsBad to kTreatBigArchivesAsBad.
    for (int i = kTreatPswrdArchivesAsBad; i <= kTreatBigArchivesAsBad; ++i) sw[i] = true;
  }
  // Each action has one byte, so higher bits are dropped: 0x102 is stored as 2.
  auto low = [](const CMBSingleSetting& s) { return static_cast<std::uint8_t>(s.GetInt32() & 0xFF); };
  o.bytes[kOptActionSuspicious] = low(p.ScannerActionsSuspicious);
  o.bytes[kOptActionAdware] = low(p.ScannerActionsAdware);
  o.bytes[kOptActionRiskware] = low(p.ScannerActionsRiskware);
  o.bytes[kOptActionJoke] = low(p.ScannerActionsJoke);
  o.bytes[kOptActionDialer] = low(p.ScannerActionsDialer);
  o.bytes[kOptActionHacktool] = low(p.ScannerActionsHacktool);
  o.bytes[kOptActionFile] = low(p.ScannerActionsFile);
  // Cleared on each call, so these bytes end as zero whatever the options held before.
  for (std::size_t b : {53, 52, 51, 49}) o.bytes[b] = 0;
}
