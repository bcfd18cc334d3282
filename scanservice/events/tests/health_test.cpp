// The version information and the keep-alive self test with the real scan
// agent, the store program with the default settings and the engine
// stand-in, through the events library's services. Each case runs in a
// process of its own (the agent and the services live once per process).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "testkit/alone.h"
#include "engine/engine_manager.h"
#include "engine_fixture.h"
#include "eventlog/eventlog.h"
#include "events/events_services.h"
#include "events/keep_alive.h"
#include "events/notifier.h"
#include "events/version_info.h"
#include "registry/registry.h"
#include "scan_store.h"
#include "scanservice/scan_agent.h"

using namespace scantest;
using namespace std::chrono_literals;

namespace {

std::u16string BinFolder() { return vxl::reg::FromUtf8(VXL_BUILD_BIN_DIR); }

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent starts once per process.
    if (!testkit::RunsAlone()) GTEST_SKIP() << "ran in a process of its own";
    ::setenv("VXL_SCANSRV_TICK_MS", "50", 1);
    ::setenv("VXL_SCANSRV_CONNECT_DELAY_MS", "50", 1);
    ::setenv("VXL_ENGINE_TIMEOUT_MS", "2000", 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    vxl::eventlog::SetSyslog(false);
    scanevents::InstallEventsServices();
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_EQ(0u, store_.SetUInt32(kApp + "Settings/LogLevel", 3));
    ASSERT_EQ(0u, store_.SetUInt32(kSettings + "WaitSETimeout", 6));
    ASSERT_EQ(0u, store_.SetUInt32(kSettings + "NumberOfSEProbes", 3));
    ASSERT_EQ(ERROR_SUCCESS, vxl::reg::SetString(HKEY_LOCAL_MACHINE, kSetupKey, u"Installdir", BinFolder()));
  }
  void TearDown() override {
    agent().Shutdown();
    VXLCORE::SetAgentServices(nullptr);
  }
  bool StartEngine() {
    return engine_.Install(engine_.DefaultOptions()) && engine_.StartService();
  }
  static VXLCORE::CVXLScanAgentImpl& agent() { return tvk::singleton<VXLCORE::CVXLScanAgent>::instance().Impl(); }
  static CSAKeepAliveHandler& handler() { return tvk::singleton<CSAKeepAliveHandler>::instance(); }
  static CVersionInfo& versions() { return tvk::singleton<CVersionInfo>::instance(); }
  bool Init() { return agent().Init("VexlorScanSrv_1.0", nullptr, nullptr, nullptr, nullptr, BinFolder()); }

  std::string String(const std::string& path) {
    CKVDPtr<QVN::MS::Value> v;
    const char* text = nullptr;
    if (store_.console()->GetValue(path.c_str(), v.Receive()) != 0 || !v || v->GetString(&text) != 0 || !text)
      return "-";
    return text;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    std::istringstream in(testkit::ReadFile(vxl::eventlog::LogFilePath()));
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(" ") + 1));
    return out;
  }
  std::size_t CountEvents(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : Events()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool WaitEvents(const std::string& text, std::size_t count, std::chrono::milliseconds t = 30s) {
    return testkit::WaitFor([&] { return CountEvents(text) >= count; }, t, 100ms);
  }

  testkit::TempRoot root_;
  ScanStore store_{root_};
  enginetest::Stand engine_{root_};
};

// The keep-alive time-out of the start is the agent's own rule (FirstKeepAlivePeriod),
// tested with the agent's life cycle.
TEST(HealthTables, ClientCount) {
  const std::pair<std::uint32_t, std::uint32_t> counts[] = {{0, 4}, {3, 4}, {4, 4}, {32, 32}, {33, 32}, {0xFFFFFFFFu, 32}};
  for (const auto& c : counts) EXPECT_EQ(c.second, BoundedClientCount(c.first)) << c.first;
}

TEST(HealthTables, TestMailByteForByte) {
  const std::string m = KeepAliveTestMessage("VexlorScanSrv_1.0");
  const std::string head =
      "From: <keepalive.sender@example.com>\r\nTo: <keepalive.recipient@example.com>\r\nSubject: Test\r\n"
      "Date: Tue, 31 May 2011 17:40:30 +0400\r\n\t  MIME-Version: 1.0\r\n\t  Content-Type: multipart/mixed;\r\n"
      "boundary=\"----=_NextPart_000_000B_01CC1FB9.D6182860\"\r\nX-Priority: 3\r\nX-MSMail-Priority: Normal\r\n"
      "X-Mailer: Microsoft Outlook Express 6.00.2900.5931\r\n"
      "X-MimeOLE: Produced By Microsoft MimeOLE V6.00.2900.6090\r\n\r\n"
      "This is a multi-part message in MIME format.\r\n\r\n------=_NextPart_000_000B_01CC1FB9.D6182860\r\n"
      "Content-Type: multipart/alternative;\r\nboundary=\"----=_NextPart_001_000C_01CC1FB9.D6182860\"\r\n\r\n\r\n"
      "------=_NextPart_001_000C_01CC1FB9.D6182860\r\nContent-Type: text/plain;\r\ncharset=\"koi8-r\"\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  EXPECT_EQ(head + "Buffer for VexlorScanSrv_1.0 keep alive test", m);
  CSAKeepAliveHandler h;
  ASSERT_TRUE(h.Prepare(nullptr, "App_1.0"));
  EXPECT_EQ(u"File name for App_1.0 keep alive test", h.FileName());
  EXPECT_EQ(u"DataSrc for App_1.0 keep alive test", h.ScanData().GetValue<VXLCORE::sdpDataSource>());
  EXPECT_EQ(u"DataDst for App_1.0 keep alive test", h.ScanData().GetValue<VXLCORE::sdpDataDestination>());
  EXPECT_EQ(u"ProtNm for App_1.0 keep alive test", h.ScanData().GetValue<VXLCORE::sdpTransProtocolName>());
  EXPECT_EQ(136, h.ScanData().GetValue<VXLCORE::sdpDataScanningType>());
  EXPECT_EQ(1, h.ScanData().GetValue<VXLCORE::sdpDataType>());
  EXPECT_FALSE(h.IsAlive());  // no agent
}

TEST_F(Health, BeforeTheFirstCollectionTheAnswerIsFalseAndSilent) {
  // No engine: the collections keep failing.
  ASSERT_TRUE(Init());
  EXPECT_FALSE(handler().IsAlive());
  EXPECT_FALSE(agent().IsReadyToProceedInternal());
  EXPECT_FALSE(handler().IsAlive());
  EXPECT_EQ(0u, CountEvents("Keepalive"));
  EXPECT_FALSE(store_.WaitTraces("The information on antivirus bases is not ready yet. Waiting..").empty());
}

// The start period bounds the wait for the engine: with the engine there the first
// collection does not wait for it (299 ticks of 50 ms would be about 15 s).
TEST_F(Health, TheFirstCollectionEndsTheWaitWhenTheEngineAnswers) {
  ASSERT_EQ(0u, store_.SetUInt32(kSettings + "WaitSETimeout", 299));
  ASSERT_TRUE(StartEngine()) << engine_.ServiceLog();
  ASSERT_TRUE(Init());
  EXPECT_TRUE(testkit::WaitFor([&] { return versions().IsCollected(); }, 10s, 50ms));
  EXPECT_TRUE(agent().IsReadyToProceedInternal());
}

TEST_F(Health, FreeAndPublicationDuringACollectionReturn) {
  // No engine: every collection waits for the engine's answer until the
  // client gives up, one after the other.
  ::setenv("VXL_ENGINE_TIMEOUT_MS", "3000", 1);
  ASSERT_TRUE(Init());
  auto& v = versions();
  std::this_thread::sleep_for(700ms);  // the first collection (6 ticks of 50 ms) is running
  auto t0 = std::chrono::steady_clock::now();
  std::thread publish([&] { v.RequestPublication(); });
  publish.join();
  v.free();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_FALSE(v.IsCollected());
}

TEST_F(Health, SelfTestScansThroughTheEngine) {
  ASSERT_TRUE(StartEngine()) << engine_.ServiceLog();
  ASSERT_TRUE(Init());
  ASSERT_TRUE(testkit::WaitFor([&] { return versions().IsCollected(); }, 60s, 50ms));
  // The agent is running but not post-initialised: the scan runs anyway.
  EXPECT_TRUE(handler().IsAlive());
  EXPECT_TRUE(WaitEvents("Information source=Vexlor for QRS category=5 (Service) id=1073742824 pid=", 1));
  EXPECT_TRUE(WaitEvents(": Keepalive succeeded.   The SE-clent of Vexlor for QRS Scanning Service can keep "
                         "RPC-connection with Vexlor Scanning Engine alive. Scan test is completed successfully.",
                         1));
  EXPECT_FALSE(store_.WaitTraces("Keep alive notification succeeded.").empty());
  // The store's own questions on its short tick: one record and one event each.
  ASSERT_TRUE(WaitEvents("Keepalive succeeded.", 2, 90s));
  EXPECT_GE(store_.WaitTraces("Keep alive notification succeeded.", 2).size(), 2u);
  // The engine gone for good (not registered, so nothing starts it again):
  // false, the level-0 line and 10013.
  ASSERT_TRUE(engine_.StopService());
  testkit::Process::Options o;
  o.args = {"--uninstall"};
  testkit::Process uninstall(engine_.program(), o);
  ASSERT_EQ(0, uninstall.Wait(20s));
  EXPECT_FALSE(handler().IsAlive());
  auto failed = store_.WaitTraces("Keep alive notification failed for antivirus scanning!");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(0, failed[0].level);
  EXPECT_TRUE(WaitEvents("Error source=Vexlor for QRS category=5 (Service) id=1073742824", 1));
  EXPECT_EQ(1u, CountEvents("Vexlor for QRS Scanning Service will be restarted by SSM."));
  // The store's next question gets false too: the service counts as crashed.
  EXPECT_TRUE(testkit::WaitFor([&] { return testkit::StoreValue(kApp + "Application Status/LogicCrash") == "true"; },
                               90s, 200ms));
}

// The engine hung (SIGSTOP): the self test answers at once and true (a test scan would wait
// for the engine past the store's answer limit, and the store would have the service killed
// for its engine's hang), and the engine is restarted: a new process that answers. Then the
// self test scans through the new engine again.
TEST_F(Health, AHungEngineIsRestartedWhileTheSelfTestAnswers) {
  ASSERT_TRUE(StartEngine()) << engine_.ServiceLog();
  ASSERT_TRUE(Init());
  ASSERT_TRUE(testkit::WaitFor([&] { return versions().IsCollected(); }, 60s, 50ms));
  ASSERT_TRUE(handler().IsAlive());
  const int hung = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"VexlorEngine")).c_str());
  ASSERT_GT(hung, 0);
  ASSERT_EQ(0, ::kill(hung, SIGSTOP));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(handler().IsAlive());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_FALSE(store_.WaitTraces("the scanning engine does not answer").empty());
  EXPECT_TRUE(testkit::WaitFor([&] { return ::kill(hung, 0) != 0; }, 30s, 100ms));
  EXPECT_TRUE(testkit::WaitFor([&] { return QVN::EngineAnswersWithin(2000); }, 60s, 200ms));
  EXPECT_NE(hung, std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"VexlorEngine")).c_str()));
  // A moment after the restart the answer is true without a scan; once the engine answers
  // again, the test scan runs as ever.
  EXPECT_TRUE(handler().IsAlive());
}

TEST_F(Health, SelfTestIsFalseWhileTheAgentIsNotRunning) {
  ASSERT_TRUE(StartEngine()) << engine_.ServiceLog();
  ASSERT_TRUE(Init());
  ASSERT_TRUE(testkit::WaitFor([&] { return versions().IsCollected(); }, 60s, 50ms));
  agent().Shutdown();
  // The version information stays collected; the agent no longer scans
  // (and no longer writes traces or events).
  EXPECT_FALSE(handler().IsAlive());
}

TEST_F(Health, DetectionsOfTheAgentReachTheEventLog) {
  ::setenv("VXL_ENGINE_TIMEOUT_MS", "30000", 1);  // spamd's first answers may be slow
  ASSERT_TRUE(engine_.SpamdUp()) << engine_.SpamdLog();
  ASSERT_TRUE(StartEngine()) << engine_.ServiceLog();
  ASSERT_TRUE(Init());
  ASSERT_TRUE(testkit::WaitFor([&] { return agent().IsReadyToProceedInternal(); }, 60s, 50ms));
  auto scan = [&](const std::string& bytes, VXLCORE::DataTypeValue type, int scans, const char16_t* name) {
    VXLCORE::DataObject data;
    data.Data = bytes.data();
    data.Size = bytes.size();
    VXLCORE::ScanDataInfo info;
    info.SetValue<VXLCORE::sdpDataType>(type);
    info.SetValue<VXLCORE::sdpDataSource>(u"192.0.2.7");
    info.SetValue<VXLCORE::sdpDataDestination>(u"user@example.com");
    info.SetValue<VXLCORE::sdpTransProtocolName>(type == VXLCORE::dtvFile ? u"HTTP" : u"SMTP");
    info.SetValue<VXLCORE::sdpDataScanningType>(static_cast<VXLCORE::DataScanningTypeValue>(scans));
    VXLCORE::DetailDataInfo details;
    if (type == VXLCORE::dtvFile)
      details.SetValue<VXLCORE::ddpFileName>(name);
    else
      details.SetValue<VXLCORE::ddpMessageSubject>(name);
    details.SetValue<VXLCORE::ddpFileSize>(bytes.size());
    details.SetValue<VXLCORE::ddpUrlIsUnicode>(false);  // the data's Unicode flag
    std::uint32_t executed = 0;
    VXLCORE::ProceedResultInfo results;
    VXLCORE::UpdatedDataInfo updated;
    return agent().ProceedData(data, info, details, executed, results, updated);
  };
  ASSERT_TRUE(scan(enginetest::Eicar(), VXLCORE::dtvFile, VXLCORE::dstAntivirus, u"eicar\r\n.com"));
  const std::string mail = "From: <a@example.com>\r\nTo: <b@example.com>\r\nSubject: offer\r\n\r\n" +
                           enginetest::Gtube() + "\r\n";
  ASSERT_TRUE(scan(mail, VXLCORE::dtvMessage, VXLCORE::dstAntispam, u"offer"));
  ASSERT_TRUE(WaitEvents("Spam detected.", 1));
  ASSERT_TRUE(WaitEvents("Infection detected.", 1));
  std::string infected, spam;
  for (const auto& l : Events()) {
    if (l.find("Infection detected.") != std::string::npos) infected = l;
    if (l.find("Spam detected.") != std::string::npos) spam = l;
  }
  // The default templates filled; the file name's CR LF stays on the line.
  EXPECT_EQ(0u, infected.find("Warning source=Vexlor for QRS category=5 (Service) id=1073742824 pid=")) << infected;
  EXPECT_NE(std::string::npos,
            infected.find(": Infection detected. Vexlor for QRS has detected that File is infected with a virus and it "
                          "is incurable. The File is now moved to quarantine.  File name: eicar  .com  Sent from: "
                          "192.0.2.7  Recipients: user@example.com    Viruses:  "))
      << infected;
  EXPECT_NE(std::string::npos, spam.find(": Spam detected. Vexlor for QRS has detected a spam. Now it is "))
      << spam;
  EXPECT_NE(std::string::npos, spam.find("  Message subject: offer  Sent from: 192.0.2.7  Recipients: "
                                         "user@example.com  SpamDetails: "))
      << spam;
  EXPECT_NE(std::string::npos, spam.find("GTUBE")) << spam;  // spamd's rule in the details
}

TEST_F(Health, ReportIsPublishedAndBasesAreWatched) {
  ASSERT_EQ(0u, store_.SetString(kSettings + "ProductBuild", "1.2.3"));
  ASSERT_EQ(0u, store_.SetString(kSettings + "VersionControl/ProductModules", ";;vexlor-engine;"));
  ASSERT_EQ(0u, store_.SetString(kSettings + "QuarantineInstallPath", engine_.folder()));
  ASSERT_EQ(0u, store_.SetString(kSettings + "VersionControl/QuarantineModule", "vexlor-engine"));
  ASSERT_EQ(0u, store_.SetString(kSettings + "UpdaterInstallPath", engine_.folder()));
  ASSERT_EQ(0u, store_.SetString(kSettings + "VersionControl/UpdaterModule", "missing-module"));
  ASSERT_EQ(0u, store_.SetUInt32(kSettings + "UpdatePeriodInSec", 4));
  ASSERT_EQ(ERROR_SUCCESS,
            vxl::reg::SetString(HKEY_LOCAL_MACHINE, kSetupKey, u"Installdir", vxl::reg::FromUtf8(engine_.folder())));
  ASSERT_TRUE(StartEngine()) << engine_.ServiceLog();
  ASSERT_TRUE(Init());
  const std::string variable = kApp + "Application Statistics/Variables/FullVersionInfo";
  EXPECT_EQ("Waiting!", String(variable));
  ASSERT_TRUE(testkit::WaitFor([&] { return agent().IsReadyToProceedInternal(); }, 60s, 50ms));
  // The first collection found the bases changed: 10011.
  EXPECT_TRUE(WaitEvents("The anti-virus bases have been updated. Vexlor for QRS: the anti-virus bases have been "
                         "updated.",
                         1));
  // One start period after the request the report is written.
  std::string report;
  ASSERT_TRUE(testkit::WaitFor([&] { return (report = String(variable)) != "Waiting!"; }, 30s, 100ms));
  const std::string golden =
      "\n\n[Product]\nBuild: 1.2.3;\nFile versions:\nvexlor-engine: 6.0.302.040;\n\n[Quarantine]\n6.0.302.040"
      "\n\n[Updater]\n\n\n[Engine]\nScanClient: ";
  EXPECT_EQ(golden, report.substr(0, golden.size()));
  EXPECT_NE(std::string::npos, report.find("LastUpdate: Tue Nov 14 22:13:20 2023\n; \n")) << report;
  // The bases (2023) stay unchanged and old: 10010 every period.
  EXPECT_TRUE(WaitEvents("The anti-virus bases are out of date or damaged. Vexlor for QRS: the anti-virus bases are "
                         "out of date or damaged.  Last update: Tue Nov 14 22:13:20 2023",
                         2, 60s));
  EXPECT_EQ(1u, CountEvents("The anti-virus bases have been updated."));
}

}  // namespace
