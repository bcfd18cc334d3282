/*
 * Registers event sources, reports events through the Win32-style calls and reads the log text
 * back to check it. The handle ties each reported event to its source name, and what the registry
 * holds for that source selects the log and the message file. Expected line counts are exact, so
 * each test relies on starting with empty logs. Most checks look for fragments, because values
 * such as the process id change from run to run.
 */
#include "eventlog/eventlog.h"

#include <gtest/gtest.h>

#include <sstream>

#include "registry/registry.h"
#include "testkit/testkit.h"

namespace {

// Splits at '\n' only, so a stray '\r' stays in its line where a test can find it. A final newline
// adds no empty entry, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(testkit::ReadFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class EventLogTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so root_ is already constructed when
  // this runs.
  void SetUp() override { vxl::eventlog::SetSyslog(false); }
  testkit::TempRoot root_;
};

TEST_F(EventLogTest, ReportWritesOneLinePerEventWithAllFields) {
  HANDLE h = RegisterEventSourceW(nullptr, u"ScanService");
  ASSERT_NE(nullptr, h);
  LPCWSTR strings[] = {u"first", u"second"};
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_WARNING_TYPE, 3, 1001, nullptr, 2, 0, strings, nullptr));
  BYTE raw[] = {0xde, 0xad};
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 7, nullptr, 0, 2, nullptr, raw));
  // The handle is still open here, so an event must be in the file by the time ReportEventW
  // returns.
  auto lines = Lines(vxl::eventlog::LogFilePath());
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find(" Warning source=ScanService category=3 id=1001 pid="));
  EXPECT_NE(std::string::npos, lines[0].find(": first | second"));
  EXPECT_NE(std::string::npos, lines[1].find(" Error source=ScanService category=0 id=7 "));
  EXPECT_NE(std::string::npos, lines[1].find("data=dead"));
  EXPECT_TRUE(DeregisterEventSource(h));
}

TEST_F(EventLogTest, OutsideTextCannotForgeLines) {
  HANDLE h = RegisterEventSourceA(nullptr, "Src\nFake");
  ASSERT_NE(nullptr, h);
  // Holds CR LF, an escape character, and the UTF-8 forms of U+0085 and U+2028, which some viewers
  // also treat as line breaks. Each of those two must become one space, giving "next line x".
  LPCSTR strings[] = {"user\r\n2026-01-01T00:00:00Z Error source=Admin id=1: forged\x1b[31m",
                      "next\xc2\x85line\xe2\x80\xa8x"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 2, 0, strings, nullptr));
  auto lines = Lines(vxl::eventlog::LogFilePath());
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("source=Src Fake "));
  EXPECT_EQ(std::string::npos, lines[0].find('\r'));
  EXPECT_EQ(std::string::npos, lines[0].find('\x1b'));
  EXPECT_EQ(std::string::npos, lines[0].find("\xc2\x85"));
  EXPECT_NE(std::string::npos, lines[0].find("next line x"));
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, BadCallsAreRefused) {
  EXPECT_EQ(nullptr, RegisterEventSourceW(nullptr, u""));
  EXPECT_EQ(nullptr, RegisterEventSourceW(u"\\\\remote", u"X"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A valid, non-null address that registration never returned: the handle must be looked up, not
  // just compared with null.
  int dummy = 0;
  EXPECT_FALSE(ReportEventW(&dummy, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  HANDLE h = RegisterEventSourceW(nullptr, u"X");
  EXPECT_FALSE(ReportEventW(h, 0x40, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  // Announces two strings but passes no array.
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(h));
  // The first call ended the handle, so a second one must fail.
  EXPECT_FALSE(DeregisterEventSource(h));
}

TEST_F(EventLogTest, InstalledSourceWritesToItsLog) {
  ASSERT_TRUE(vxl::eventlog::InstallSource(u"Installer", u"Setup"));
  EXPECT_FALSE(vxl::eventlog::InstallSource(u"Bad", u"../../etc"));
  HANDLE h = RegisterEventSourceW(nullptr, u"Installer");
  LPCWSTR s[] = {u"done"};
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_SUCCESS, 0, 2, nullptr, 1, 0, s, nullptr));
  DeregisterEventSource(h);
  EXPECT_EQ(1u, Lines(vxl::eventlog::LogFilePath("Setup")).size());
  // The event goes to the source's own log instead of the default one, not to both.
  EXPECT_TRUE(Lines(vxl::eventlog::LogFilePath()).empty());
  EXPECT_TRUE(vxl::eventlog::RemoveSource(u"Installer", u"Setup"));
}

TEST_F(EventLogTest, MessageFileNamesCategoriesAndFormatsMessages) {
  const std::string file = root_.path() + "/eventmsgs.txt";
  // The CR before the second newline must not end up in the category name, and the malformed last
  // line must not spoil the entries before it.
  testkit::WriteFile(file, "# comment\ncategory 5 = Service\r\nmessage 1000 = %1\nmessage 7 = [%2] %1 %3\nbad line\n");
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Msgs";
  ASSERT_EQ(ERROR_SUCCESS, vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"EventMessageFile", vxl::reg::FromUtf8(file)));
  ASSERT_EQ(ERROR_SUCCESS,
            vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"CategoryMessageFile", vxl::reg::FromUtf8(file)));
  HANDLE h = RegisterEventSourceW(nullptr, u"Msgs");
  LPCWSTR one[] = {u"Application started."};
  // 0x400003E8 is 0x40000000 + 1000: the line shows the whole id, 1073742824, while the file's
  // entry is numbered 1000.
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 5, 0x400003E8, nullptr, 1, 0, one, nullptr));
  LPCWSTR two[] = {u"a\nb", u"x"};
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 4, 7, nullptr, 2, 0, two, nullptr));
  DeregisterEventSource(h);
  auto lines = Lines(vxl::eventlog::LogFilePath());
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(" Information source=Msgs category=5 (Service) id=1073742824 pid="));
  EXPECT_EQ(": Application started.", lines[0].substr(lines[0].rfind(": ")));
  // The file has no category 4, so the number stands without a name in parentheses.
  EXPECT_NE(std::string::npos, lines[1].find(" category=4 id=7 "));
  // "[%2] %1 %3" with "a\nb" and "x": %2 gives x, %1 gives "a b" with its newline made a space,
  // and %3 has no string and becomes empty, which leaves the trailing space.
  EXPECT_EQ(": [x] a b ", lines[1].substr(lines[1].find(": ")));
}

}  // namespace
