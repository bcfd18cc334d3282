// The parts of the notifications that need no store: the template filler,
// the setup install folder, the interval rule, the event-log notificator's
// records and source registration, and the pool's delivery and stop.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "eventlog/eventlog.h"
#include "events/notifier.h"
#include "events/notificators.h"
#include "registry/registry.h"
#include "testkit/testkit.h"

namespace {

using QVN::NotificationEntry;

// Splits the whole file at line feeds. A last line without one still counts, and an empty file
// gives an empty vector, so the size can be compared directly with the number of records written.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(testkit::ReadFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string Utf8(const std::u16string& s) { return vxl::reg::ToUtf8(s); }

// An empty boost::any leaves its attribute out of the map, which is how a case builds an entry
// without a Category. The other values keep their exact C++ type inside the any, so 0ul and 0 make
// different entries; the cases below depend on that.
NotificationEntry Entry(const boost::any& text, const boost::any& type, const boost::any& category) {
  std::map<std::string, boost::any> a;
  if (!type.empty()) a["Type"] = type;
  if (!category.empty()) a["Category"] = category;
  return NotificationEntry(text, a);
}

// The percent signs pair up from the left, and an unknown name gives nothing. In "42 %a few words
// %DataType%" the first pair encloses "a few words ", which is no field, so "DataType" is plain
// text and the last sign, left without a partner, is copied: "42 DataType%". Likewise "%%" is an
// empty name and vanishes. Names are case-sensitive, and inserted values are not scanned again, so
// Loop yields the literal "%FileName%".
TEST(NotificationsBuilder, FillsTemplates) {
  const TemplateVariables file = {{u"FileName", u"a.exe"}, {u"DataSource", u"10.0.0.1"}, {u"ScanAction", u"deleted"},
                                  {u"DataType", u"file"}, {u"Loop", u"%FileName%"}};
  // Has no FileName on purpose: the field becomes empty while the spaces around it stay, hence the
  // double space in "File  from".
  const TemplateVariables mail = {{u"DataSource", u"x@example.com"}, {u"ScanAction", u"blocked"}};
  struct Case {
    const char16_t* tmpl;
    const TemplateVariables* record;
    const char16_t* out;
  } cases[] = {
      {u"File %FileName% from %DataSource% is %ScanAction%.", &file, u"File a.exe from 10.0.0.1 is deleted."},
      {u"File %FileName% from %DataSource% is %ScanAction%.", &mail, u"File  from x@example.com is blocked."},
      {u"42 %a few words %DataType%", &file, u"42 DataType%"},
      {u"100%% sure", &file, u"100 sure"},
      {u"%Loop%", &file, u"%FileName%"},
      {u"%datasource%", &file, u""},
      {u"no fields", &file, u"no fields"},
      {u"%", &file, u"%"},
      {u"", &file, u""},
      {u"%FileName%%DataType%%", &file, u"a.exefile%"},
  };
  for (const auto& c : cases) {
    // Starts non-empty so that a Build that appends to the output, or returns early for the empty
    // template, fails the comparison.
    std::u16string out = u"old";
    CNotificationsBuilderImpl().Build(c.tmpl, *c.record, out);
    EXPECT_EQ(Utf8(c.out), Utf8(out)) << Utf8(c.tmpl);
  }
}

// Ids just outside 10001 to 10013, and 0, must give an empty name. The spam text is split at its
// first NUL only: the part before is the score, all the rest is the details.
TEST(NotificationsVocabulary, EventNamesAndSpamText) {
  const std::pair<std::int32_t, const char*> names[] = {
      {10001, "ApplicationStart"}, {10002, "ApplicationStop"},     {10003, "ApplicationInitFail"},
      {10004, "UrlCategoryDetected"}, {10005, "FilteredObjectDetected"}, {10006, "SpamDetected"},
      {10007, "InfectionDetected"}, {10008, "BadSE"},              {10009, "HQMode"},
      {10010, "BadBases"},         {10011, "FullProdInfo"},        {10012, "KeepAliveSucceeded"},
      {10013, "KeepAliveFailed"},  {9999, ""},                     {10014, ""},
      {0, ""}};
  for (const auto& n : names) EXPECT_EQ(n.second, notifications::event_name(n.first)) << n.first;
  // Texts with a NUL inside are built with an explicit length, as the pointer constructor would
  // stop at the first NUL. "7.5", the NUL and the 14 units of the rules make 18. In the last case
  // the second NUL stays in the details, which are 3 units long.
  struct Spam {
    std::u16string text, score, details;
  } spam[] = {{std::u16string(u"7.5\0rule A; rule B", 18), u"7.5", u"rule A; rule B"},
              {std::u16string(u"3\0", 2), u"3", u""},
              {u"12", u"12", u""},
              {std::u16string(u"1\0a\0b", 5), u"1", std::u16string(u"a\0b", 3)}};
  for (const auto& s : spam) {
    std::u16string score, details;
    notifications::split_spam_text(s.text, score, details);
    EXPECT_EQ(s.score, score);
    EXPECT_EQ(s.details, details);
  }
}

class InstallFolder : public ::testing::Test {
 protected:
  // Writes the raw bytes under the given type, so a case can store an odd size or a string without
  // its terminator. A failed ASSERT here leaves only this helper, not the calling test.
  void Set(DWORD type, const std::vector<BYTE>& bytes) {
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSetupKey, 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                                             nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(h, u"Installdir", 0, type, bytes.data(), static_cast<DWORD>(bytes.size())));
    RegCloseKey(h);
  }
  // Copies the UTF-16 units as bytes. The terminator is one unit, thus two zero bytes; with nul
  // false, "/opt/x" is stored as exactly 12 bytes.
  static std::vector<BYTE> Bytes(const std::u16string& s, bool nul = true) {
    std::vector<BYTE> b(reinterpret_cast<const BYTE*>(s.data()), reinterpret_cast<const BYTE*>(s.data() + s.size()));
    if (nul) b.insert(b.end(), {0, 0});
    return b;
  }
  testkit::TempRoot root_;
};

// An accepted value is a terminated string of even size holding an absolute path that fits the
// buffer. It is cut at the first NUL, and REG_EXPAND_SZ comes back with its %NAME% unexpanded.
// Everything else reads as an empty folder.
TEST_F(InstallFolder, ReadsOnlyAcceptableValues) {
  EXPECT_EQ(u"", GetSetupInstallFolder());  // no key
  ASSERT_EQ(ERROR_SUCCESS, vxl::reg::CreateKey(HKEY_LOCAL_MACHINE, kSetupKey));
  EXPECT_EQ(u"", GetSetupInstallFolder());  // no value
  struct Case {
    DWORD type;
    std::vector<BYTE> bytes;
    std::u16string folder;
  } cases[] = {
      {REG_SZ, Bytes(u"/opt/vxlgate"), u"/opt/vxlgate"},
      {REG_EXPAND_SZ, Bytes(u"/opt/%NAME%"), u"/opt/%NAME%"},
      {REG_SZ, Bytes(std::u16string(u"/opt/a\0/b", 9)), u"/opt/a"},
      {REG_SZ, Bytes(u"/opt/x", false), u""},
      {REG_SZ, {'/', 0, 'a', 0, 0}, u""},  // odd size
      {REG_SZ, {}, u""},
      {REG_DWORD, {1, 0, 0, 0}, u""},
      {REG_SZ, Bytes(u"/" + std::u16string(300, u'a')), u""},  // longer than the buffer
      {REG_SZ, Bytes(u"relative/folder"), u""},
  };
  // Each case overwrites the same value, so a refused one must give an empty string and not the
  // folder accepted before it.
  for (const auto& c : cases) {
    Set(c.type, c.bytes);
    EXPECT_EQ(Utf8(c.folder), Utf8(GetSetupInstallFolder())) << c.type << " " << c.bytes.size();
  }
}

// Records what reaches it.
class Recorder : public QVN::CCommonNotificator {
 public:
  // The pool may call this from its own thread while the test thread reads, hence the lock.
  void DoNotify(const std::string& event, const std::u16string& details) override {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(event + ":" + Utf8(details));
  }
  // Returns a copy made under the lock, so the caller can go through it while further events
  // arrive.
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::string> got;
};

TEST(CommonNotificator, IntervalRuleOverTheClock) {
  Recorder r;
  std::int64_t now = 1000;
  // The lambda reads now by reference: assigning to now moves the clock, and the test needs no
  // sleeping.
  r.SetClock([&] { return now; });
  // Interval 0: nothing is dropped.
  r.Notify("A", u"1");
  r.Notify("A", u"2");
  // The delivery at 1000 was made under interval 0 but still counts as the last one, so the new
  // interval already drops the event at 1003.
  r.SetMinInterval(10);
  struct Step {
    std::int64_t at;
    const char* event;
    bool written;
  } steps[] = {
      {1003, "B", false},  // 3 s after the delivery at 1000, another event
      {1009, "A", false},
      {1010, "B", true},   // 10 s after the last delivery
      {1015, "A", false},  // the dropped one at 1009 did not count
      {1005, "A", false},  // clock set back before the last delivery
      {1019, "A", false},
      {1020, "A", true},   // the clock has passed the last delivery plus the interval
  };
  // Two deliveries were made before the interval was set. Comparing the running total after each
  // step ties a wrong decision to its time.
  std::size_t expected = 2;
  for (const auto& s : steps) {
    now = s.at;
    r.Notify(s.event, u"x");
    if (s.written) ++expected;
    EXPECT_EQ(expected, r.Got().size()) << s.at;
  }
}

// Texts may be wide or UTF-8 narrow and are cut at a NUL; other types, such as the 42 of X, are
// refused. A numeric attribute must be an unsigned long exactly. Event names are case-sensitive,
// and setting an entry again replaces the old one.
TEST(CommonNotificator, EventTableQueries) {
  Recorder r;
  r.SetEventEntry("W", Entry(std::u16string(u"wide\0cut", 8), 0ul, 5ul));
  r.SetEventEntry("N", Entry(std::string("narrow \xc3\xa9"), 2ul, 5ul));
  r.SetEventEntry("I", Entry(std::u16string(u"int"), 2, 5ul));
  r.SetEventEntry("X", Entry(42, 2ul, 5ul));
  std::u16string text;
  EXPECT_TRUE(r.GetEventText("W", text));
  EXPECT_EQ(u"wide", text);
  EXPECT_TRUE(r.GetEventText("N", text));
  EXPECT_EQ(u"narrow \u00e9", text);
  EXPECT_FALSE(r.GetEventText("X", text));
  EXPECT_FALSE(r.GetEventText("missing", text));
  unsigned long v = 0;
  EXPECT_TRUE(r.GetNumericAttribute("W", "Category", v));
  EXPECT_EQ(5ul, v);
  EXPECT_FALSE(r.GetNumericAttribute("I", "Type", v));  // a signed int
  EXPECT_FALSE(r.GetNumericAttribute("W", "Missing", v));
  EXPECT_TRUE(r.HasEvent("W"));
  EXPECT_FALSE(r.HasEvent("w"));
  r.SetEventEntry("W", Entry(std::u16string(u"again"), 0ul, 1ul));
  EXPECT_TRUE(r.GetEventText("W", text));
  EXPECT_EQ(u"again", text);
}

class EventLogNotificator : public ::testing::Test {
 protected:
  void SetUp() override { vxl::eventlog::SetSyslog(false); }
  std::vector<std::string> LogLines(const std::string& log = "Application") {
    return Lines(vxl::eventlog::LogFilePath(log));
  }
  testkit::TempRoot root_;
};

// Nine events give six records in the order of the calls. Types 0 and 4 are written as
// Information, 1 and 3 as Error, 2 as Warning. Signed (an int type), NoCat (no category) and
// Unknown (no entry) leave no line.
TEST_F(EventLogNotificator, RecordsByTypeAndText) {
  const std::string msgs = testkit::BuildFile("eventmsgs.txt");
  QVN::CEventLogNotificator n(u"Vexlor Test", u"", vxl::reg::FromUtf8(msgs));
  n.SetEventEntry("Failed", Entry(std::u16string(u"Keepalive failed."), 3ul, 5ul));
  n.SetEventEntry("Started", Entry(std::u16string(u"Application started."), 0ul, 5ul));
  n.SetEventEntry("Warn", Entry(std::u16string(u"w"), 2ul, 5ul));
  n.SetEventEntry("One", Entry(std::u16string(u"one"), 1ul, 4ul));
  n.SetEventEntry("Four", Entry(std::u16string(u"four"), 4ul, 4ul));
  n.SetEventEntry("Signed", Entry(std::u16string(u"s"), 0, 5ul));
  n.SetEventEntry("NoCat", Entry(std::u16string(u"c"), 0ul, boost::any()));
  n.SetEventEntry("Narrow", Entry(std::string("narrow"), 0ul, 5ul));
  n.Notify("Failed", u"42");
  n.Notify("Started", u"");
  n.Notify("Warn", u"");
  n.Notify("One", u"");
  n.Notify("Four", u"");
  n.Notify("Signed", u"");
  n.Notify("NoCat", u"");
  n.Notify("Narrow", u"x");
  n.Notify("Unknown", u"");
  auto lines = LogLines();
  // Must be an ASSERT: the loop below indexes six lines.
  ASSERT_EQ(6u, lines.size());
  const char* expected[][2] = {
      {" Error source=Vexlor Test category=5 (Service) id=1073742824 ", ": Keepalive failed. 42"},
      {" Information source=Vexlor Test category=5 (Service) id=1073742824 ", ": Application started."},
      {" Warning source=Vexlor Test category=5 (Service) ", ": w"},
      {" Error source=Vexlor Test category=4 (Scanning engine) ", ": one"},
      {" Information source=Vexlor Test category=4 (Scanning engine) ", ": four"},
      {" Information source=Vexlor Test category=5 (Service) ", ": narrow x"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NE(std::string::npos, lines[i].find(expected[i][0])) << lines[i];
    // Compares everything from the first ": " to the end of the line, so empty details must not
    // leave a trailing space after the text.
    EXPECT_EQ(expected[i][1], lines[i].substr(lines[i].find(": "))) << lines[i];
  }
  // The source's registration.
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vexlor Test";
  std::u16string file;
  DWORD count = 0, types = 0;
  EXPECT_EQ(ERROR_SUCCESS, vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"EventMessageFile", &file));
  EXPECT_EQ(msgs, Utf8(file));
  EXPECT_EQ(ERROR_SUCCESS, vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"CategoryMessageFile", &file));
  EXPECT_EQ(ERROR_SUCCESS, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"CategoryCount", &count));
  EXPECT_EQ(ERROR_SUCCESS, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"TypesSupported", &types));
  EXPECT_EQ(5u, count);
  // 7 is the sum of the Windows event type bits: error 1, warning 2 and information 4.
  EXPECT_EQ(7u, types);
}

TEST_F(EventLogNotificator, LogNamesStayInsideTheEventLogFolder) {
  EXPECT_EQ(u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\S",
            QVN::CEventLogNotificator::SourceKey(u"S", u""));
  EXPECT_EQ(u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Scan\\S", QVN::CEventLogNotificator::SourceKey(u"S", u"Scan"));
  {
    QVN::CEventLogNotificator n(u"Named", u"Scan", u"");
    n.SetEventEntry("E", Entry(std::u16string(u"named"), 0ul, 5ul));
    n.Notify("E", u"");
  }
  {
    // A log name with path parts is not used: the record goes to the Application log, with its
    // source name kept, and no file appears at the path the name points to.
    QVN::CEventLogNotificator n(u"Escaping", u"../../../tmp/evil", u"");
    n.SetEventEntry("E", Entry(std::u16string(u"escaping"), 0ul, 5ul));
    n.Notify("E", u"");
  }
  EXPECT_EQ(1u, LogLines("Scan").size());
  auto app = LogLines();
  ASSERT_EQ(1u, app.size());
  EXPECT_NE(std::string::npos, app[0].find("source=Escaping "));
  EXPECT_NE(0, access((root_.path() + "/tmp/evil.log").c_str(), F_OK));
}

// A synchronous Notify is delivered without starting the pool's thread; the first asynchronous one
// starts it. An event reaches only the notificators that have an entry for it.
TEST(NotificatorsPool, DeliversInOrderAndStopsAfterPending) {
  auto r = boost::make_shared<Recorder>();
  r->SetEventEntry("A", Entry(std::u16string(u"a"), 0ul, 5ul));
  auto other = boost::make_shared<Recorder>();
  other->SetEventEntry("B", Entry(std::u16string(u"b"), 0ul, 5ul));
  {
    QVN::CNotificatorsPool never;
    never.AddNotificator(r);
    EXPECT_FALSE(never.Started());
  }
  {
    QVN::CNotificatorsPool pool;
    pool.AddNotificator(r);
    pool.AddNotificator(other);
    pool.Notify("A", u"sync", true);
    EXPECT_FALSE(pool.Started());
    // Odd i posts A and even i posts B, 100 each. With the synchronous one, r ends at 101 and its
    // second record is n1, while other begins with n0. The recorders keep interval 0, so none is
    // dropped.
    for (int i = 0; i < 200; ++i) pool.Notify(i % 2 ? "A" : "B", std::u16string(u"n") + char16_t(u'0' + i % 10), false);
    pool.Notify("C", u"nobody", false);
    EXPECT_TRUE(pool.Started());
  }  // the destructor delivers what is pending first
  EXPECT_EQ(101u, r->Got().size());
  EXPECT_EQ(100u, other->Got().size());
  EXPECT_EQ("A:sync", r->Got()[0]);
  EXPECT_EQ("A:n1", r->Got()[1]);
  EXPECT_EQ("B:n0", other->Got()[0]);
}

// Four threads compete for the first asynchronous Notify, the one that starts delivery, and no
// event may be lost or doubled: 4 times 300 is 1200.
TEST(NotificatorsPool, ManyPostersOneThread) {
  auto r = boost::make_shared<Recorder>();
  r->SetEventEntry("A", Entry(std::u16string(u"a"), 0ul, 5ul));
  {
    QVN::CNotificatorsPool pool;
    pool.AddNotificator(r);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) pool.Notify("A", u"x", false);
      });
    // The posters must be joined before the pool leaves its scope, or they would call Notify on a
    // destroyed object. The destructor then delivers the rest, which makes the count below final.
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(1200u, r->Got().size());
}

}  // namespace
