/*
 * Checks that fields and the list of bases are cut out of a plain-text version report, and that
 * task times and error codes become the expected texts. VersionInfoParser holds one report:
 * GetValue takes what lies between a prefix and the next terminator and trims it, while
 * GetBasesList returns what follows the first semicolon after LastUpdate. SplitBasesList then cuts
 * that list into items.
 */
#include <gtest/gtest.h>

#include "adminconsole/monitoring/versioninfo.h"

using namespace ADMIN_WC;

TEST(VersionInfo, Fields) {
  const std::string report =
      "Build: 8.0.1.42;\n[Quarantine]\n 2.1 \n[Updater]\nupd 3\nScanClient: sc 1 ;ScanEngine: eng 5.2;"
      "Anti-Spam: as 7;\nRecords:    123 ;LastUpdate: 2011-05-31; \nbase1\nbase2";
  struct Case { const char* prefix; const char* term; const char* out; } cases[] = {
      {"Build: ", ";", "8.0.1.42"},
      {"[Quarantine]\n", "\n", "2.1"},
      {"[Updater]\n", "\n", "upd 3"},
      {"ScanClient: ", ";", "sc 1"},          // blanks inside stay
      {"ScanEngine: ", ";", "eng 5.2"},
      {"Anti-Spam: ", ";", "as 7"},
      {"Anti-spam: ", ";", ""},               // compared byte for byte
      {"Records: ", ";", "123"},
      {"LastUpdate: ", "\n", "2011-05-31;"},  // runs to the line feed, trimmed
      {"Missing: ", ";", ""},
  };
  VersionInfoParser p(report);
  for (const auto& c : cases) EXPECT_EQ(p.GetValue(c.prefix, c.term), c.out) << c.prefix;
  // The list starts right after the semicolon that ends the date and is not trimmed, so the blank
  // before the first line feed stays.
  EXPECT_EQ(p.GetBasesList(), " \nbase1\nbase2");
}

TEST(VersionInfo, EdgeTexts) {
  // A report that is exactly "Waiting!" comes back as the value for either prefix; one trailing
  // blank ends that. Two texts give their length because a plain literal would stop at the NUL,
  // which also ends what the parser sees.
  struct Case { std::string text, prefix, term, value, bases; } cases[] = {
      {"", "Build: ", ";", "", ""},
      {"Waiting!", "Build: ", ";", "Waiting!", ""},
      {"Waiting!", "Records: ", ";", "Waiting!", ""},
      {"Waiting! ", "Build: ", ";", "", ""},
      {"Build: 1;ScanEngine: 2.0", "ScanEngine: ", ";", "", ""},   // no terminator
      {"Build: 1;LastUpdate: x", "LastUpdate: ", "\n", "", ""},     // no ";" after it
      {"LastUpdate: x;", "LastUpdate: ", "\n", "", ""},
      {std::string("Build: 1;\0Records: 5;", 21), "Records: ", ";", "", ""},  // after a NUL
      {std::string("LastUpdate: d;\n\0a", 17), "Build: ", ";", "", "\n"},
      {"Records: \t\r\n;", "Records: ", ";", "", ""},
      {"Build: ;", "Build: ", ";", "", ""},
  };
  for (const auto& c : cases) {
    VersionInfoParser p(c.text);
    EXPECT_EQ(p.GetValue(c.prefix, c.term), c.value) << c.text;
    EXPECT_EQ(p.GetBasesList(), c.bases) << c.text;
  }
}

TEST(VersionInfo, BasesListItems) {
  using V = std::vector<std::string>;
  // A run of line feeds cuts once, but a leading or trailing run still leaves an empty item at
  // that end.
  struct Case { std::string list; V items; } cases[] = {
      {" \nA\n\nB\n", {" ", "A", "B", ""}},
      {"", {""}},
      {"A", {"A"}},
      {"\nA", {"", "A"}},
      {"\n\n\nA\n\n", {"", "A", ""}},
      {"A\nB", {"A", "B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitBasesList(c.list), c.items) << c.list;
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "x\n";
  EXPECT_EQ(SplitBasesList(big, 100).size(), 100u);
}

TEST(VersionInfo, LargeReportStaysBounded) {
  std::string report = "LastUpdate: d;\n";
  report.reserve(1 << 20);
  while (report.size() < (1u << 20)) report += "base\n";
  VersionInfoParser p(report);
  EXPECT_EQ(p.GetValue("LastUpdate: ", "\n"), "d;");
  // About 209,700 bases fit in the megabyte, so this holds only through the default cap on items.
  EXPECT_LE(SplitBasesList(p.GetBasesList()).size(), 10000u);
}

TEST(VersionInfo, TaskTexts) {
  // Fields run year, month, day, hour, minute, second; a second left out is 0. Zero dates and a
  // five-digit year are written as they are.
  EXPECT_EQ(FormatTaskTime({2011, 3, 7, 14, 5}), "07.03.2011 14:05:00");
  EXPECT_EQ(FormatTaskTime({2027, 1, 1, 1, 2, 3}), "01.01.2027 01:02:03");
  EXPECT_EQ(FormatTaskTime({}), "00.00.0000 00:00:00");
  EXPECT_EQ(FormatTaskTime({65535, 0, 0, 0, 0}), "00.00.65535 00:00:00");
  EXPECT_EQ(TaskFailureDetail(9), "Connection Error!");
  EXPECT_EQ(TaskFailureDetail(0x41302), "Look at vxupdater.log on Exit code = 41302");
  EXPECT_EQ(TaskFailureDetail(1), "Look at vxupdater.log on Exit code = 1");
  EXPECT_EQ(TaskFailureDetail(0xffffffffu), "Look at vxupdater.log on Exit code = ffffffff");
  // The code is a negative signed number here, yet it prints as its eight hex digits.
  EXPECT_EQ(TaskStartErrorText(static_cast<std::int32_t>(0x80070002u)), "Start Schedule Task Error: 80070002");
}
