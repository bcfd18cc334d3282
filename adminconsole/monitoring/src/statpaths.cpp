/*
 * Maps a choice of period, type and aggregates to the paths of the statistics variables, and runs
 * reads and resets over such a list. The key and row tables are the shared base: their positions
 * serve as combo box indexes and as label rows, so reordering a table changes what an index means
 * elsewhere. StatVariablesFor joins table entries into paths, and the refresh and reset functions
 * walk its result, leaving store access and display to the functions passed in.
 */
#include "adminconsole/monitoring/statpaths.h"

#include <sstream>

namespace ADMIN_WC {

const char* const kScanServiceApp = "VexlorScanSrv_1.0";
const char* const kRequestsQueueApp = "VexlorRequestsQueue_1.0";
const char* const kUrlCategoryEditionKey = "SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings";

// The positions must match the values of StatPeriod, which is cast to an index into this list. The
// strings do double duty, as translation keys and as endings of variable names.
const std::vector<std::string>& StatPeriodKeys() {
  static const std::vector<std::string> keys{"Total", "Day", "Hour", "Min"};
  return keys;
}

// The lists differ by period because the averages, minimums and maximums are taken per smaller
// unit: per hour within a day, per minute within an hour, per second within a minute. A period
// outside 0 to 3 gets the list of the total.
const std::vector<std::string>& StatTypeKeys(StatPeriod period) {
  static const std::vector<std::string> lists[4] = {
      {"Count"},
      {"SumFor", "AvgPerHourFor", "MinPerHourFor", "MaxPerHourFor"},
      {"SumFor", "AvgPerMinFor", "MinPerMinFor", "MaxPerMinFor"},
      {"SumFor", "AvgPerSecFor", "MinPerSecFor", "MaxPerSecFor"},
  };
  int i = static_cast<int>(period);
  return lists[(i >= 0 && i < 4) ? i : 0];
}

const std::vector<std::string>& StatAggregateKeys() {
  static const std::vector<std::string> keys{"AvgForLast", "MinForLast", "MaxForLast"};
  return keys;
}

const char* StatPanelTitle(StatPanel panel) {
  switch (panel) {
    case StatPanel::Load: return "ExecutionLoading";
    case StatPanel::ScanResult: return "ScanResult";
    case StatPanel::ScanAction: return "ScanAction";
    case StatPanel::InfectionType: return "InfectionType";
    case StatPanel::UrlCategory: return "UrlCategory";
  }
  return "";
}

// Each row pairs a caption key with the start of a variable name. That start ends in an underscore
// because the suffix is appended directly. The tables are static, so the returned references stay
// valid between calls.
const std::vector<StatRow>& StatPanelRows(StatPanel panel) {
  // The first two rows share one base and differ by suffix: for Day they may become
  // "ExecutionLoading_SumForDay" and "ExecutionLoading_AvgForLastDay".
  static const std::vector<StatRow> load{
      {"Scanned (KB)", "ExecutionLoading_"},
      {"Object size (KB)", "ExecutionLoading_"},
      {"Queue size", "QueueSize_"},
      {"Busy threads", "BusyThreads_"},
  };
  static const std::vector<StatRow> result{
      {"Scanned objects", "ScannedObjects_"},
      {"Clear objects", "ClearObjects_"},
      {"Filtered objects", "FilteredObjects_"},
      {"Spam messages", "SpamMessages_"},
      {"Infected objects", "InfectedObjects_"},
      {"Suspicious objects", "SuspiciousObjects_"},
      {"Curable objects", "CurableObjects_"},
      {"Curable by deletion objects", "CurableByDeletionObjects_"},
      {"Bad objects", "BadObjects_"},
  };
  static const std::vector<StatRow> action{
      {"Quarantined objects", "MovedObjects_"},
      {"Deleted objects", "DeletedObjects_"},
      {"Skipped objects", "SkippedObjects_"},
      {"ChangedSubjMessages", "ChangedSubjMessages_"},
      {"Blocked objects", "BlockedObjects_"},
      {"Trusted objects", "TrustedObjects_"},
      {"Cured objects", "CuredObjects_"},
      {"Redirected messages", "RedirectedMessages_"},
      {"Junk messages", "JunkMessages_"},
  };
  static const std::vector<StatRow> infection{
      {"KnownViruses", "KnownViruses_"},
      {"VirusModifications", "VirusModifications_"},
      {"UnknownViruses", "UnknownViruses_"},
      {"Adware", "Adware_"},
      {"Dialers", "Dialers_"},
      {"Jokes", "Jokes_"},
      {"Riskware", "Riskware_"},
      {"Hacktools", "Hacktools_"},
  };
  static const std::vector<StatRow> url{
      {"Known infection sources", "UrlCatMalware_"},
      {"Not recommended sites", "UrlCatScamAndFraud_"},
      {"Adult content", "UrlCatAdultContent_"},
      {"Violence", "UrlCatViolence_"},
      {"Weapons", "UrlCatWeapons_"},
      {"Gambling", "UrlCatGambling_"},
      {"OnlineGames", "UrlCatOnlineGames_"},
      {"Piracy", "UrlCatPiracy_"},
      {"Drugs", "UrlCatDrugs_"},
      {"Obscene language", "UrlCatObscenceLang_"},
      {"Chats", "UrlCatChats_"},
      {"Terrorism", "UrlCatTerrorism_"},
      {"E-Mail", "UrlCatE_Mail_"},
      {"Social networks", "UrlCatSocialNet_"},
      {"White list", "UrlCatUserWhiteList_"},
      {"Black list", "UrlCatUserBlackList_"},
      {"Trust list", "UrlCatUserTrustList_"},
  };
  switch (panel) {
    case StatPanel::Load: return load;
    case StatPanel::ScanResult: return result;
    case StatPanel::ScanAction: return action;
    case StatPanel::InfectionType: return infection;
    case StatPanel::UrlCategory: return url;
  }
  return result;
}

// The total has a single figure and no period in its name. Otherwise the period follows the type,
// so "AvgPerHourFor" and "Day" give "AvgPerHourForDay".
std::string StatVariableSuffix(const std::string& typeKey, const std::string& periodKey) {
  if (typeKey == "Count") return "Count";
  return typeKey + periodKey;
}

std::string StatVariablePath(const std::string& application, const std::string& name) {
  return "/" + application + "/Application Statistics/Variables/" + name;
}

namespace {
// Falls back to the first entry for an index outside the list, such as the -1 of a combo box
// without a choice. The list must not be empty.
template <class List>
const std::string& Pick(const List& list, int index) {
  return list[(index >= 0 && static_cast<std::size_t>(index) < list.size()) ? index : 0];
}
}  // namespace

// Lists the variables in panel and row order. The total gives 26 of them (9 results, 9 actions, 8
// infection types), another period adds the 4 Load rows, and URL categories add 17 more.
std::vector<StatVariable> StatVariablesFor(const StatSelection& s) {
  int p = static_cast<int>(s.period);
  StatPeriod period = (p >= 0 && p < 4) ? s.period : StatPeriod::Total;
  const std::string& periodKey = StatPeriodKeys()[static_cast<int>(period)];
  const std::string suffix = StatVariableSuffix(Pick(StatTypeKeys(period), s.type), periodKey);

  std::vector<StatVariable> out;
  // Load figures exist just for a limited period. Row 0 uses the type suffix, while rows 1 to 3
  // each use their own aggregate.
  if (period != StatPeriod::Total) {
    const auto& rows = StatPanelRows(StatPanel::Load);
    out.push_back({StatPanel::Load, 0, StatVariablePath(kScanServiceApp, rows[0].base + suffix), true});
    for (int r = 1; r < 4; ++r) {
      std::string name = rows[r].base + Pick(StatAggregateKeys(), s.aggregate[r - 1]) + periodKey;
      // The object size comes from the scan service; queue size and busy threads come from the
      // requests queue application. The last field asks for a 64-bit read, which applies to rows 0
      // and 1 alone.
      const char* app = r == 1 ? kScanServiceApp : kRequestsQueueApp;
      out.push_back({StatPanel::Load, r, StatVariablePath(app, name), r == 1});
    }
  }
  for (StatPanel panel : {StatPanel::ScanResult, StatPanel::ScanAction, StatPanel::InfectionType,
                          StatPanel::UrlCategory}) {
    // Leaving the loop is enough, as this panel is the last in the list; a panel added after it
    // would be skipped too.
    if (panel == StatPanel::UrlCategory && !s.urlCategories) break;
    const auto& rows = StatPanelRows(panel);
    for (std::size_t r = 0; r < rows.size(); ++r)
      out.push_back({panel, static_cast<int>(r),
                     StatVariablePath(kScanServiceApp, rows[r].base + suffix), false});
  }
  return out;
}

// Returns how many variables were read. One that fails does not stop the others.
std::size_t RefreshStatVariables(const std::vector<StatVariable>& vars, const StatReader& reader,
                                 const std::function<void(const StatVariable&, const std::string&)>& shown) {
  std::size_t n = 0;
  for (const auto& v : vars) {
    std::string text;
    if (v.uint64) {
      std::uint64_t value = 0;
      if (reader.read64 && reader.read64(v.path, &value)) text = ToDecimalText(value);
    } else {
      std::uint32_t value = 0;
      if (reader.read32 && reader.read32(v.path, &value)) text = ToDecimalText(value);
    }
    if (!text.empty()) ++n;
    // Called for failed reads as well, with an empty text. A value of zero arrives as "0", so the
    // two cannot be mixed up.
    shown(v, text);
  }
  return n;
}

std::size_t ResetStatVariables(const std::vector<StatVariable>& vars,
                               const std::function<std::uint32_t(const std::string&)>& reset,
                               const std::function<void(const StatVariable&)>& cleared) {
  std::size_t n = 0;
  for (const auto& v : vars) {
    // Zero means success. Any other code skips the variable, which is then neither reported as
    // cleared nor counted.
    if (reset(v.path) != 0) continue;
    cleared(v);
    ++n;
  }
  return n;
}

std::string ToDecimalText(std::uint64_t value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

}  // namespace ADMIN_WC
