/*
 * Checks how a selection of period, type and aggregates becomes counter paths, and how those
 * counters are read and reset. StatVariablesFor turns a StatSelection into an ordered list;
 * RefreshStatVariables and ResetStatVariables walk that list through callbacks, so no running
 * service is needed here. Many checks index the list directly and so depend on its order: load
 * rows (absent for Total), groups of 9, 9 and 8 rows, then the URL categories when asked for.
 */
#include <gtest/gtest.h>

#include <set>

#include "adminconsole/monitoring/statpaths.h"

using namespace ADMIN_WC;

namespace {
const std::string kScan = "/VexlorScanSrv_1.0/Application Statistics/Variables/";
const std::string kQueue = "/VexlorRequestsQueue_1.0/Application Statistics/Variables/";
}  // namespace

TEST(StatPaths, Suffixes) {
  // The type index runs sum, average, minimum, maximum, and the last three use the next smaller
  // unit: type 2 for Hour gives MinPerMinForHour. Total has the single type Count.
  struct Case { StatPeriod period; int type; const char* suffix; } cases[] = {
      {StatPeriod::Total, 0, "Count"},
      {StatPeriod::Day, 0, "SumForDay"}, {StatPeriod::Day, 1, "AvgPerHourForDay"},
      {StatPeriod::Day, 2, "MinPerHourForDay"}, {StatPeriod::Day, 3, "MaxPerHourForDay"},
      {StatPeriod::Hour, 0, "SumForHour"}, {StatPeriod::Hour, 1, "AvgPerMinForHour"},
      {StatPeriod::Hour, 2, "MinPerMinForHour"}, {StatPeriod::Hour, 3, "MaxPerMinForHour"},
      {StatPeriod::Min, 0, "SumForMin"}, {StatPeriod::Min, 1, "AvgPerSecForMin"},
      {StatPeriod::Min, 2, "MinPerSecForMin"}, {StatPeriod::Min, 3, "MaxPerSecForMin"},
  };
  for (const auto& c : cases) {
    const auto& types = StatTypeKeys(c.period);
    // An assert rather than an expect, since the next line indexes types with c.type and would
    // read past its end.
    ASSERT_LT(static_cast<std::size_t>(c.type), types.size());
    // The enum's number doubles as the index into StatPeriodKeys, so the two must keep the same
    // order.
    EXPECT_EQ(StatVariableSuffix(types[c.type], StatPeriodKeys()[static_cast<int>(c.period)]), c.suffix);
  }
  EXPECT_EQ(StatTypeKeys(StatPeriod::Total).size(), 1u);
  EXPECT_EQ(StatVariableSuffix("Count", "Day"), "Count");
}

TEST(StatPaths, TotalReadsNoLoadRowsAndNoUrlCategoriesWithoutTheFlag) {
  StatSelection s;
  auto vars = StatVariablesFor(s);
  // A default selection means Total with the URL categories off. Rows 0 to 8 are scan results, 9
  // to 17 scan actions and 18 to 25 the last group, hence MovedObjects at 9 and Hacktools at 25.
  ASSERT_EQ(vars.size(), 9u + 9u + 8u);
  EXPECT_EQ(vars[0].path, kScan + "ScannedObjects_Count");
  EXPECT_EQ(vars[4].path, kScan + "InfectedObjects_Count");
  EXPECT_EQ(vars[9].path, kScan + "MovedObjects_Count");
  EXPECT_EQ(vars.back().path, kScan + "Hacktools_Count");
  for (const auto& v : vars) {
    EXPECT_FALSE(v.uint64) << v.path;
    EXPECT_EQ(v.path.find("UrlCat"), std::string::npos);
    EXPECT_NE(v.panel, StatPanel::Load);
  }
}

TEST(StatPaths, DayReadsTheLoadPanelFirst) {
  StatSelection s;
  s.period = StatPeriod::Day;
  // Slot 0 keeps its default, the average, and serves the second load row; slots 1 and 2 serve the
  // two queue rows.
  s.aggregate[1] = 2;  // queue size: MaxForLast
  s.aggregate[2] = 1;  // busy threads: MinForLast
  s.urlCategories = true;
  auto vars = StatVariablesFor(s);
  // 4 + 9 + 9 + 8 = 30 variables come before the URL categories, which is where the base index 30
  // below comes from.
  ASSERT_EQ(vars.size(), 4u + 9u + 9u + 8u + 17u);
  struct Row { const char* path; bool u64; } load[] = {
      {"ExecutionLoading_SumForDay", true},
      {"ExecutionLoading_AvgForLastDay", true},
      {"QueueSize_MaxForLastDay", false},
      {"BusyThreads_MinForLastDay", false},
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(vars[i].panel, StatPanel::Load);
    EXPECT_EQ(vars[i].row, i);
    EXPECT_EQ(vars[i].path, (i < 2 ? kScan : kQueue) + load[i].path);
    EXPECT_EQ(vars[i].uint64, load[i].u64);
  }
  EXPECT_EQ(vars[4].path, kScan + "ScannedObjects_SumForDay");
  // The URL categories come last, with the names as the service spells them.
  EXPECT_EQ(vars[30].path, kScan + "UrlCatMalware_SumForDay");
  EXPECT_EQ(vars[30 + 9].path, kScan + "UrlCatObscenceLang_SumForDay");
  EXPECT_EQ(vars[30 + 12].path, kScan + "UrlCatE_Mail_SumForDay");
  EXPECT_EQ(vars.back().path, kScan + "UrlCatUserTrustList_SumForDay");
  std::set<std::string> unique;
  for (const auto& v : vars) unique.insert(v.path);
  EXPECT_EQ(unique.size(), vars.size());
}

TEST(StatPaths, AggregatesAndTypesByPeriod) {
  // Row 0 of the load panel follows the type and row 1 follows aggregate[0], so the two suffixes
  // vary independently: type 1 with aggregate 0 gives AvgPerMinForHour beside AvgForLastHour.
  struct Case { StatPeriod period; int type; int agg; const char* row0; const char* row1; } cases[] = {
      {StatPeriod::Hour, 1, 0, "ExecutionLoading_AvgPerMinForHour", "ExecutionLoading_AvgForLastHour"},
      {StatPeriod::Min, 3, 2, "ExecutionLoading_MaxPerSecForMin", "ExecutionLoading_MaxForLastMin"},
      {StatPeriod::Day, 9, 7, "ExecutionLoading_SumForDay", "ExecutionLoading_AvgForLastDay"},  // out of range: entry 0
  };
  for (const auto& c : cases) {
    StatSelection s;
    s.period = c.period;
    s.type = c.type;
    s.aggregate[0] = c.agg;
    auto vars = StatVariablesFor(s);
    EXPECT_EQ(vars[0].path, kScan + c.row0);
    EXPECT_EQ(vars[1].path, kScan + c.row1);
  }
}

// The values sit on both sides of the 32-bit limit and at the 64-bit maximum, so a lost high half
// would show.
TEST(StatPaths, DecimalText) {
  EXPECT_EQ(ToDecimalText(0), "0");
  EXPECT_EQ(ToDecimalText(4294967295u), "4294967295");
  EXPECT_EQ(ToDecimalText(4294967296ull), "4294967296");
  EXPECT_EQ(ToDecimalText(18446744073709551615ull), "18446744073709551615");
  EXPECT_EQ(ToDecimalText(1234567), "1234567");
}

TEST(StatPaths, PanelsAndKeys) {
  EXPECT_STREQ(StatPanelTitle(StatPanel::UrlCategory), "UrlCategory");
  EXPECT_EQ(StatPanelRows(StatPanel::UrlCategory).size(), 17u);
  EXPECT_STREQ(StatPanelRows(StatPanel::ScanAction)[0].caption, "Quarantined objects");
  // The base keeps its trailing underscore because the suffix is appended straight to it.
  EXPECT_STREQ(StatPanelRows(StatPanel::ScanAction)[0].base, "MovedObjects_");
  EXPECT_EQ(StatAggregateKeys().size(), 3u);
}

// A counter that cannot be read shows as unavailable (an empty text); the others are read.
TEST(StatPaths, RefreshGoesOnPastAFailedRead) {
  StatSelection s;
  s.period = StatPeriod::Day;
  auto vars = StatVariablesFor(s);
  // No path equals the empty text, so the first case has no failure. Of 30 variables the others
  // read 29; the ExecutionLoading case fails in read64, the other two in read32.
  struct Case { std::string missing; std::size_t read; } cases[] = {
      {"", vars.size()},
      {kScan + "InfectedObjects_SumForDay", vars.size() - 1},   // the fifth scan-result row
      {kScan + "ExecutionLoading_SumForDay", vars.size() - 1},  // the first load row
      {kQueue + "BusyThreads_AvgForLastDay", vars.size() - 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> shown;
    StatReader reader;
    reader.read32 = [&](const std::string& path, std::uint32_t* v) {
      if (path == c.missing) return false;
      *v = 4294967295u;
      return true;
    };
    // 5000000000 does not fit in 32 bits, so a value cut short on its way to the text would be
    // noticed.
    reader.read64 = [&](const std::string& path, std::uint64_t* v) {
      if (path == c.missing) return false;
      *v = 5000000000ull;
      return true;
    };
    std::size_t n = RefreshStatVariables(vars, reader, [&](const StatVariable& v, const std::string& text) {
      shown.push_back(text);
      EXPECT_EQ(text, v.path == c.missing ? "" : v.uint64 ? "5000000000" : "4294967295") << v.path;
    });
    EXPECT_EQ(n, c.read) << c.missing;
    // The show callback runs for the failed counter too; only the returned count leaves it out.
    EXPECT_EQ(shown.size(), vars.size()) << c.missing;
  }
}

TEST(StatPaths, ResetGoesOnPastFailures) {
  StatSelection s;  // "Total": the Count variables only
  auto vars = StatVariablesFor(s);
  std::vector<std::string> tried, cleared;
  std::size_t n = ResetStatVariables(
      vars,
      [&](const std::string& path) -> std::uint32_t {
        tried.push_back(path);
        // tried already holds the current path, so calls 3, 6 and so on up to 24 fail: 8 of 26,
        // which leaves 18 cleared. A nonzero code counts as a failure.
        return tried.size() % 3 == 0 ? 8u : 0u;  // every third refused
      },
      [&](const StatVariable& v) { cleared.push_back(v.path); });
  EXPECT_EQ(tried.size(), vars.size());
  EXPECT_EQ(n, vars.size() - vars.size() / 3);
  EXPECT_EQ(cleared.size(), n);
  EXPECT_EQ(cleared[0], kScan + "ScannedObjects_Count");
  EXPECT_EQ(cleared[1], kScan + "ClearObjects_Count");
  EXPECT_EQ(cleared[2], kScan + "SpamMessages_Count");  // the third tried was refused
}
