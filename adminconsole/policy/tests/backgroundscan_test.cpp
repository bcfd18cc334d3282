// The background-scanning switches in the registry layer and the schedule read from the
// recorded triggers of both scheduler generations.
#include <gtest/gtest.h>

#include "adminconsole/policy/backgroundscanwidget.h"
#include "registry/registry.h"
#include "tasks/scheduler.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"
#include "win/utf8.h"

using ADMIN_WC::IsBackgroundScanningEnabled;
using ADMIN_WC::ReadBackgroundScanSchedule;

namespace {

const std::string kTask = vxl::ToUtf8(ADMIN_WC::kBackgroundScanTaskName);

// Creates the key on first use and opens it afterwards. The type and byte count are passed on
// unchanged, which lets a test store a value of the wrong kind. A failed ASSERT leaves only this
// helper, not the calling test.
void SetValue(const char16_t* name, DWORD type, const void* data, DWORD bytes) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ADMIN_WC::kBackgroundScanKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &h, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
  RegCloseKey(h);
}
void SetDword(const char16_t* name, DWORD v) { SetValue(name, REG_DWORD, &v, sizeof v); }

// Writes the trigger record for the task where the scheduler layer looks for it, making the parent
// directories first.
void Record(const std::string& text) {
  std::string path = vxl::tasks::TaskTriggersPath(kTask);
  ASSERT_TRUE(vxl::MakeDirs(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(testkit::WriteFile(path, text));
}

}  // namespace

// The switch is on only when both values are DWORDs equal to 1. The values persist from step to
// step, so each check depends on the ones before it: when BackgroundScanning becomes 1, Enabled is
// still 1 from the first write.
TEST(BackgroundScan, Switches) {
  testkit::TempRoot root;
  EXPECT_FALSE(IsBackgroundScanningEnabled()) << "no key";
  SetDword(u"Enabled", 1);
  EXPECT_FALSE(IsBackgroundScanningEnabled()) << "no BackgroundScanning";
  SetDword(u"BackgroundScanning", 0);
  EXPECT_FALSE(IsBackgroundScanningEnabled());
  SetDword(u"BackgroundScanning", 2);
  EXPECT_FALSE(IsBackgroundScanningEnabled());
  SetDword(u"BackgroundScanning", 1);
  EXPECT_TRUE(IsBackgroundScanningEnabled());
  const char16_t one[] = u"1";
  // Replaces the type along with the data. BackgroundScanning is still a DWORD of 1, so the
  // refusal can come only from Enabled.
  SetValue(u"Enabled", REG_SZ, one, sizeof one);
  EXPECT_FALSE(IsBackgroundScanningEnabled()) << "a string that reads 1";
  const QWORD wide = 1;
  SetValue(u"Enabled", REG_QWORD, &wide, sizeof wide);
  EXPECT_FALSE(IsBackgroundScanningEnabled());
  SetDword(u"Enabled", 0);
  EXPECT_FALSE(IsBackgroundScanningEnabled());
  // Turns the switch on again, so that the next refusal is due to the binary value alone.
  SetDword(u"Enabled", 1);
  EXPECT_TRUE(IsBackgroundScanningEnabled());
  // The first byte is 1, but neither the type nor the length is that of a DWORD.
  const BYTE three[3] = {1, 0, 0};
  SetValue(u"BackgroundScanning", REG_BINARY, three, sizeof three);
  EXPECT_FALSE(IsBackgroundScanningEnabled());
}

// Each record is read back as display lines plus an error text. The masks count from the lowest
// bit: weekdays=34 is 2 + 32, Monday and Friday, and months=2049 is 1 + 2048, January and
// December. A disabled trigger yields no line, and one without a kind falls back to "See task
// scheduler".
TEST(BackgroundScan, Schedule) {
  testkit::TempRoot root;
  // Lines and error are separate because a failure can keep what was read before it: 2147483648
  // seconds is one past the signed 32-bit maximum, so the first trigger's line stays and the third
  // is not reached. The damaged record yields no lines at all. The numeric errors are HRESULTs in
  // signed decimal, such as -2147024894 for 0x80070002, file not found.
  struct Case {
    const char* name;
    std::string record;  // empty: no task at all
    std::vector<std::string> lines;
    std::u16string error;
  } cases[] = {
      {"no task in either scheduler", "", {}, u"-2147024894"},
      {"the older scheduler's texts, as they are",
       "text At 2:00 AM every day, starting 5/3/2012\ntext At 3:00 AM every Sun of every week (disabled)\n"
       "trigger kind=8\n",
       {"At 2:00 AM every day, starting 5/3/2012", "At 3:00 AM every Sun of every week (disabled)"},
       u""},
      {"the newer scheduler's enabled triggers",
       "scheduler 2\n"
       "trigger kind=2 start=2012-05-03T02:00:00 days=1 interval=PT1H duration=P1D\n"
       "trigger enabled=0 kind=8\n"
       "trigger kind=3 start=2013-01-07T23:30:00 weekdays=34 weeks=2\n"
       "trigger kind=4 start=2013-01-01T00:05:00 monthdays=3 lastday=1 months=2049\n"
       "trigger kind=5 start=2013-01-01T00:05:00 weeksofmonth=3 lastweek=1 weekdays=1 months=4 interval=PT30M\n"
       "trigger kind=5 start=2013-01-01T00:05:00 weeksofmonth=16 lastweek=1 weekdays=64 months=1\n"
       "trigger kind=8 start=x\n"
       "trigger interval=PT10M\n",
       {"At 02:00 every day, starting 05/03/2012 - After triggered, repeat every 1 hour for a duration of 1 day.",
        "At 23:30 every Monday, Friday every 2 weeks, starting 01/07/2013",
        "At 00:05 on day 1, 2, last of January, December, starting 01/01/2013",
        "Runs on the First, Second, Last Sunday, each March, starting 01/01/2013 - After triggered, repeat every "
        "30 minutes indefinitely.",
        "Runs on the Last Saturday, each January, starting 01/01/2013",
        "At system startup",
        "See task scheduler - After triggered, repeat every 10 minutes indefinitely."},
       u""},
      {"a seconds count past the 32-bit range stops the reading",
       "scheduler 2\ntrigger kind=8\ntrigger kind=6 interval=PT2147483648S\ntrigger kind=8\n",
       {"At system startup"},
       u"Unknown fatal error!"},
      {"a damaged record", "scheduler 2\ntrigger kind=8 kind=8\n", {}, u"-2147024883"},
      {"a short start boundary", "scheduler 2\ntrigger kind=1 start=2012-05\n", {"At  on "}, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(vxl::tasks::TaskTriggersPath(kTask).c_str());
    // The record of the previous case has just been unlinked, so an empty text here really means
    // that no task exists.
    if (!c.record.empty()) Record(c.record);
    ADMIN_WC::BackgroundScanSchedule s = ReadBackgroundScanSchedule();
    EXPECT_EQ(s.lines, c.lines);
    EXPECT_EQ(vxl::ToUtf8(s.error), vxl::ToUtf8(c.error));
  }
}
