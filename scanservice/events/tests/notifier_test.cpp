// The notifier against the store program with the default settings: events
// written to the event-log file through the notificators pool, templates and
// words read from the store, failures logged as trace records.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "eventlog/eventlog.h"
#include "events/notifier.h"
#include "registry/registry.h"
#include "scan_store.h"
#include "support/mb_connector.h"

using namespace scantest;
using notifications::CNotifier;

namespace {

// Runs a live CNotifier against a store program started anew for each test and compares the lines
// that reach the event-log file with expected text. The fixture starts the store, writes settings
// and connects the shared connector; a test then queues messages, lets initialize start delivery,
// polls the log with WaitLines and ends with stop. Messages posted before initialize stay queued,
// which the first two tests rely on. LiveMessages is a count outside the notifier, so tests
// compare it with a value taken at their start instead of zero.
std::u16string BinFolder() { return vxl::reg::FromUtf8(VXL_BUILD_BIN_DIR); }
std::string Utf8(const std::u16string& s) { return vxl::reg::ToUtf8(s); }

// The default "NotifInfectTmpl" and "NotifSpamTmpl".
const char16_t kInfectTmpl[] =
    u"%ApplicationName% has detected that %DataType% is infected with a virus and it is %ScanResult%. The "
    u"%DataType% is now %ScanAction%.%NewLine%File name: %FileName%%NewLine%Sent from: %DataSource%%NewLine%"
    u"Recipients: %DataDestination%%NewLine%%NewLine%Viruses:%NewLine%%Viruses%";
// Has to equal the store's default character for character: the expected line is built from this
// copy, the written one from the store's.
const char16_t kSpamTmpl[] =
    u"%ApplicationName% has detected a spam. Now it is %ScanAction%.%NewLine%Message subject: "
    u"%MessageSubject%%NewLine%Sent from: %DataSource%%NewLine%Recipients: %DataDestination%%NewLine%"
    u"SpamDetails: %SpamDetails%";

// With protocol false the record lacks sdpTransProtocolName, which makes notify_filtered drop it
// in the first test. Otherwise a dtvMessage request gets SMTP and the other types get HTTP.
VXLCORE::ScanDataInfo Request(VXLCORE::DataTypeValue type, bool protocol = true) {
  VXLCORE::ScanDataInfo r;
  r.SetValue<VXLCORE::sdpDataType>(type);
  r.SetValue<VXLCORE::sdpDataSource>(u"192.0.2.10");
  r.SetValue<VXLCORE::sdpDataDestination>(u"user@example.com");
  if (protocol) r.SetValue<VXLCORE::sdpTransProtocolName>(type == VXLCORE::dtvMessage ? u"SMTP" : u"HTTP");
  r.SetValue<VXLCORE::sdpDataScanningType>(VXLCORE::dstAntivirus);
  return r;
}

// googletest builds a new fixture object for each test, so the root folder and the store are new
// each time. The connector is a singleton that outlives them, hence the Disconnect in TearDown.
class Notifier : public ::testing::Test {
 protected:
  void SetUp() override {
    vxl::eventlog::SetSyslog(false);
    // A failed ASSERT here leaves SetUp at once and googletest skips the test body. The order
    // matters: the store has to run before settings are written to it, and the settings are in
    // place before the connector connects.
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_EQ(0u, store_.SetUInt32(kApp + "Settings/LogLevel", 3));
    ASSERT_EQ(ERROR_SUCCESS, vxl::reg::SetString(HKEY_LOCAL_MACHINE, kSetupKey, u"Installdir", BinFolder()));
    ASSERT_TRUE(connector().Connect("VexlorScanSrv_1.0", &tvk::singleton<CMBApplicationSettings>::instance(),
                                    BinFolder()));
  }
  // googletest calls this even when SetUp failed, so Disconnect can run without a successful
  // Connect before it.
  void TearDown() override { connector().Disconnect(); }
  static CMBConnectorImpl& connector() { return tvk::singleton<CMBConnectorImpl>::instance(); }

  // Reads the whole file again on each call and splits it at line feeds, so an event whose text
  // kept a raw line feed would count as two lines.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::istringstream in(testkit::ReadFile(vxl::eventlog::LogFilePath()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Waits until the event log holds n lines.
  std::vector<std::string> WaitLines(std::size_t n) {
    // The predicate stores each reading here, so the caller gets the very lines that met the
    // condition. After 20 seconds without enough lines the last reading is returned as it is,
    // which is why callers check the size themselves; it can also hold more than n lines.
    std::vector<std::string> lines;
    testkit::WaitFor([&] { return (lines = Lines()).size() >= n; }, std::chrono::seconds(20));
    return lines;
  }
  // Cuts at the first ": ", which ends the line's header. Later ones, such as the one in "File
  // name: ", stay in the text.
  static std::string Text(const std::string& line) { return line.substr(line.find(": ") + 2); }
  // Builds the expected text with the notifier's own template builder and the log's Clean, so a
  // comparison checks which template and values were used, not how the builder expands them.
  static std::string Filled(const char16_t* tmpl, const TemplateVariables& record) {
    std::u16string out;
    CNotificationsBuilderImpl().Build(tmpl, record, out);
    return vxl::eventlog::Clean(Utf8(out));
  }

  // Declared before store_, which is constructed from it; members are destroyed in reverse, so the
  // store goes before its folder.
  testkit::TempRoot root_;
  ScanStore store_{root_};
};

TEST_F(Notifier, WritesEventsFromTheDefaultTemplates) {
  const std::uint32_t live = notifications::LiveMessages();
  {
    CNotifier n;
    // The message waits in the queue until initialize, and must then come out as the first line.
    n.notify(notifications::kApplicationStart);  // before the thread runs
    n.initialize();
    auto lines = WaitLines(1);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find(" Information source=Vexlor for QRS category=5 (Service) id=1073742824 pid="))
        << lines[0];
    EXPECT_EQ("Application started.", Text(lines[0]));

    // An infected file whose name holds CR LF.
    VXLCORE::DetailDataInfo details;
    // The line break must not reach the file as such, or Lines would count one event twice and the
    // total of five would fail.
    details.SetValue<VXLCORE::ddpFileName>(u"eicar\r\n.com");
    VXLCORE::ProceedResultInfo results;
    results.SetValue<VXLCORE::prpVirusResult>(QVN::Infected);
    results.SetValue<VXLCORE::prpVirusAction>(QVN::Delete);
    n.notify_scan_text(notifications::kInfectionDetected, Request(VXLCORE::dtvFile), details, results,
                       u"Eicar-Test-Signature");
    // Spam in a mail.
    VXLCORE::DetailDataInfo mail;
    mail.SetValue<VXLCORE::ddpMessageSubject>(u"Cheap offer");
    VXLCORE::ProceedResultInfo spam;
    spam.SetValue<VXLCORE::prpSpamResult>(QVN::Spam);
    spam.SetValue<VXLCORE::prpSpamAction>(QVN::MoveToJunk);
    // The length is passed because a plain pointer would end at the embedded zero: 4 digits, the
    // zero and 5 letters make 10. The expected SpamDetails holds GTUBE alone, the part after the
    // zero.
    n.notify_scan_text(notifications::kSpamDetected, Request(VXLCORE::dtvMessage), mail, spam,
                       std::u16string(u"1000\0GTUBE", 10));
    // A record without its protocol name, then a message of the wrong class:
    // both dropped with an error record; the next one is written.
    VXLCORE::ProceedResultInfo filtered;
    filtered.SetValue<VXLCORE::prpFilterAction>(QVN::Block);
    n.notify_filtered(Request(VXLCORE::dtvFile, false), details, filtered);
    // Push takes over the raw pointer; nothing here deletes it, and the count after the block
    // shows that it was freed.
    n.Push(new notifications::CEmptyMessage(notifications::kInfectionDetected));
    n.notify(9999);
    n.notify_text(notifications::kHQMode, u"on.");
    n.notify_text(notifications::kKeepAliveFailed, u"\r\nengine gone");

    lines = WaitLines(5);
    // Eight messages were posted after the start event or with it: start, infection, spam, HQMode
    // and keepalive give lines, while the filtered record, the wrong class and id 9999 give none.
    ASSERT_EQ(5u, lines.size());
    // These are the words the notifier has to derive from the records: Infected becomes
    // "incurable", Delete becomes "deleted" and dtvFile becomes "File". NewLine is LF before CR.
    const TemplateVariables infected = {{u"ApplicationName", u"Vexlor for QRS"},
                                        {u"DataType", u"File"},
                                        {u"ScanResult", u"incurable"},
                                        {u"ScanAction", u"deleted"},
                                        {u"NewLine", u"\n\r"},
                                        {u"FileName", u"eicar\r\n.com"},
                                        {u"DataSource", u"192.0.2.10"},
                                        {u"DataDestination", u"user@example.com"},
                                        {u"Viruses", u"Eicar-Test-Signature"}};
    EXPECT_NE(std::string::npos, lines[1].find(" Warning source=Vexlor for QRS category=5 (Service) "));
    EXPECT_EQ("Infection detected. " + Filled(kInfectTmpl, infected), Text(lines[1]));
    const TemplateVariables spammed = {{u"ApplicationName", u"Vexlor for QRS"},
                                       {u"ScanAction", u"marked as junk"},
                                       {u"NewLine", u"\n\r"},
                                       {u"MessageSubject", u"Cheap offer"},
                                       {u"DataSource", u"192.0.2.10"},
                                       {u"DataDestination", u"user@example.com"},
                                       {u"SpamDetails", u"GTUBE"}};
    EXPECT_EQ("Spam detected. " + Filled(kSpamTmpl, spammed), Text(lines[2]));
    EXPECT_EQ("Central management mode is on.", Text(lines[3]));
    EXPECT_NE(std::string::npos, lines[4].find(" Error source=Vexlor for QRS category=5 (Service) "));
    // Three spaces: one ends the event's own text, and CR and LF each become one more.
    EXPECT_EQ("Keepalive failed.   engine gone", Text(lines[4]));
    EXPECT_EQ(1u, store_.WaitTraces("Data information property was not found.").size());
    EXPECT_EQ(1u, store_.WaitTraces("Notification message 10007 does not carry what its id needs").size());

    n.stop();
    n.notify(notifications::kApplicationStart);  // after the stop: never delivered
    // Read without waiting, so stop must have written its own event by the time it returns.
    lines = Lines();
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("Application stopped.", Text(lines[5]));
  }
  // Checked after the block has destroyed the notifier, so the message posted after stop must have
  // been released too.
  EXPECT_EQ(live, notifications::LiveMessages());
  EXPECT_EQ(live, notifications::LastWrittenQueueSize());
}

TEST_F(Notifier, PostersWaitWhileTheQueueIsFull) {
  const std::uint32_t live = notifications::LiveMessages();
  CNotifier n;
  // No thread takes messages yet, so these 1024 fill the queue exactly; if one of them had to
  // wait, the test would hang here.
  for (int i = 0; i < 1024; ++i) n.notify(9999);
  EXPECT_EQ(live + 1024, notifications::LiveMessages());
  std::atomic<bool> posted{false};
  // The 1025th message needs a thread of its own, because the call does not return until a place
  // is free.
  std::thread poster([&] {
    n.notify_text(notifications::kHQMode, u"off.");
    posted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(posted.load());
  // Has to come before the join: delivery frees the places the poster waits for. The 1024 messages
  // with id 9999 write nothing, so one line is expected.
  n.initialize();
  poster.join();
  auto lines = WaitLines(1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("Central management mode is off.", Text(lines[0]));
  n.stop();
  // The notifier still exists here, so stop itself, not the destructor, must leave no message
  // alive.
  EXPECT_EQ(live, notifications::LiveMessages());
}

TEST_F(Notifier, QueueSizeSettlesOnTheTrueCount) {
  const std::uint32_t live = notifications::LiveMessages();
  CNotifier n;
  n.initialize();
  std::vector<std::thread> threads;
  // 6 threads with 200 messages each make 1200, more than the 1024 places, so posters may also
  // have to wait while delivery runs.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) n.notify(10014);
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(testkit::WaitFor([&] { return notifications::LiveMessages() == live; }));
  // Read once, without waiting: when the live count is back at its start, the last size written
  // must already agree, however the threads interleaved.
  EXPECT_EQ(live, notifications::LastWrittenQueueSize());
  n.stop();
  // ApplicationStop was written; nothing else (10014 has no event).
  EXPECT_EQ(1u, WaitLines(1).size());
}

TEST_F(Notifier, MissingTemplateDropsOnlyThatNotification) {
  // Removed before the notifier exists, so the spam message below cannot find its template.
  ASSERT_EQ(0u, store_.RemoveVariable(kSettings + "Notifications/NotifSpamTmpl"));
  CNotifier n;
  n.initialize();
  VXLCORE::DetailDataInfo mail;
  mail.SetValue<VXLCORE::ddpMessageSubject>(u"s");
  VXLCORE::ProceedResultInfo spam;
  spam.SetValue<VXLCORE::prpSpamAction>(QVN::Skip);
  n.notify_scan_text(notifications::kSpamDetected, Request(VXLCORE::dtvMessage), mail, spam, u"5");
  n.notify_text(notifications::kBadSE, u"gone");
  auto lines = WaitLines(1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(" Error source=Vexlor for QRS category=4 (Scanning engine) "));
  EXPECT_EQ("Problem with Vexlor Scanning Engine. gone", Text(lines[0]));
  EXPECT_EQ(1u, store_.WaitTraces("Single setting value is not presented. Path: ").size());
  n.stop();
}

}  // namespace
