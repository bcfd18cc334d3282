// Names of the statistics counters the console's counter page shows, and the
// store paths they are read and reset under. Everything here is pure: the page
// asks these functions which variables to read, in which order, with which type.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ADMIN_WC {

// Periods in the order of the period selector.
enum class StatPeriod { Total = 0, Day = 1, Hour = 2, Min = 3 };

// Panels in the order the page reads, shows and resets them.
enum class StatPanel { Load = 0, ScanResult, ScanAction, InfectionType, UrlCategory };

struct StatRow {
  const char* caption;   // message key of the row's caption
  const char* base;      // base name of the variable, with its trailing "_"
};

// The period selector's message keys ("Total", "Day", "Hour", "Min").
const std::vector<std::string>& StatPeriodKeys();
// The type selector's message keys for a period ("Count" alone for "Total").
const std::vector<std::string>& StatTypeKeys(StatPeriod period);
// The three aggregate selectors' keys of the load panel.
const std::vector<std::string>& StatAggregateKeys();  // "AvgForLast", "MinForLast", "MaxForLast"
// Title key of a panel ("ExecutionLoading", "ScanResult", ...).
const char* StatPanelTitle(StatPanel panel);
// Rows of a panel, in row order.
const std::vector<StatRow>& StatPanelRows(StatPanel panel);

// "Count" for the type "Count", otherwise the type key followed by the period key
// ("SumFor" under "Day" gives "SumForDay").
std::string StatVariableSuffix(const std::string& typeKey, const std::string& periodKey);

// "/" + application + "/Application Statistics/Variables/" + name.
std::string StatVariablePath(const std::string& application, const std::string& name);

extern const char* const kScanServiceApp;    // "VexlorScanSrv_1.0"
extern const char* const kRequestsQueueApp;  // "VexlorRequestsQueue_1.0"
// Setup key of the edition that has the URL categories.
extern const char* const kUrlCategoryEditionKey;

// One variable of a refresh or reset.
struct StatVariable {
  StatPanel panel;
  int row;
  std::string path;
  bool uint64;  // read with the 64-bit form (the two "ExecutionLoading_" rows)
};

// The page's selections that decide which variables stand behind its labels.
struct StatSelection {
  StatPeriod period = StatPeriod::Total;
  int type = 0;                   // index into StatTypeKeys(period)
  int aggregate[3] = {0, 0, 0};   // load rows 1-3: index into StatAggregateKeys()
  bool urlCategories = false;     // the URL-category panel is present
};

// Every variable of a refresh (and of a reset: the same names) in reading order:
// the load panel's four rows unless the period is "Total", then scan result,
// scan action, infection type and, when present, URL category. An index out of
// range counts as entry 0.
std::vector<StatVariable> StatVariablesFor(const StatSelection& selection);

// A refresh: reads the variables in order and hands each value read to shown(); a
// counter that cannot be read (one the statistics rules do not publish) is handed over
// with an empty text, to be shown as unavailable, and the others are read all the same.
// The number of values read comes back.
struct StatReader {
  std::function<bool(const std::string& path, std::uint32_t* value)> read32;
  std::function<bool(const std::string& path, std::uint64_t* value)> read64;
};
std::size_t RefreshStatVariables(const std::vector<StatVariable>& vars, const StatReader& reader,
                                 const std::function<void(const StatVariable&, const std::string& text)>& shown);
// A reset: every variable in order; those reset (result 0) are handed to cleared(),
// a failed one is skipped and the next one reset all the same. The number reset.
std::size_t ResetStatVariables(const std::vector<StatVariable>& vars,
                               const std::function<std::uint32_t(const std::string& path)>& reset,
                               const std::function<void(const StatVariable&)>& cleared);

// Plain decimal digits: no sign, grouping or leading zeros.
std::string ToDecimalText(std::uint64_t value);

}  // namespace ADMIN_WC
