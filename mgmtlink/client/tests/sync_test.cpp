// The scanning service's central link and settings synchronisation (the real
// scan agent and the store program) on libmgmtlink.so and the agent stand-in;
// the agent's journal and state stand where the client stand-in's log stood.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "agent_control.h"
#include "eventlog/eventlog.h"
#include "events/central_link.h"
#include "events/events_services.h"
#include "events/notifier.h"
#include "events/settings_update.h"
#include "registry/registry.h"
#include "scan_store.h"
#include "scanservice/scan_agent.h"
#include "testkit/alone.h"
#include "win/runtime_root.h"

using namespace scantest;
using namespace std::chrono_literals;

namespace {

std::u16string BinFolder() { return vxl::reg::FromUtf8(VXL_BUILD_BIN_DIR); }

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent starts once per process.
    if (!testkit::RunsAlone()) GTEST_SKIP() << "ran in a process of its own";
    ::setenv("VXL_SCANSRV_TICK_MS", "50", 1);
    ::setenv("VXL_SCANSRV_CONNECT_DELAY_MS", "50", 1);
    ::setenv("VXL_ENGINE_TIMEOUT_MS", "2000", 1);
    ::setenv("VXL_MGMTLINK_TIMEOUT_MS", "3000", 1);
    ::setenv("TZ", "UTC", 1);
    vxl::eventlog::SetSyslog(false);
    scanevents::InstallEventsServices();
    folder_ = root_.path() + "/opt/vxlgate";
    vxl::MakeDirs(folder_);
    // The store has to run first, since its address is exported next and the settings below are
    // written into it.
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ::setenv("KVD_REMOTE_ADDRESS", store_.Remote().c_str(), 1);
    ASSERT_EQ(0u, store_.SetUInt32(kApp + "Settings/LogLevel", 3));
    ASSERT_EQ(0u, store_.SetUInt32(kSettings + "WaitSETimeout", 6));
    ASSERT_EQ(0u, store_.SetInt32(kSettings + "CentralManagementMode", 1));
    ASSERT_EQ(0u, store_.SetUInt32(kSettings + "HQClientTimeout", 1));
    ASSERT_EQ(0u, store_.SetUInt32(kSettings + "HQComponentVersion", 900));
    // Installdir names the same folder that receives the library copy, and both are in place
    // before a test calls Init.
    ASSERT_EQ(ERROR_SUCCESS,
              vxl::reg::SetString(HKEY_LOCAL_MACHINE, kSetupKey, u"Installdir", vxl::reg::FromUtf8(folder_)));
    ASSERT_TRUE(testkit::CopyFile(testkit::BuildFile("libmgmtlink.so"), folder_ + "/libmgmtlink.so", 0755));
  }
  // googletest also calls this after a skip or a failed SetUp, so Shutdown can run on an agent
  // that never saw Init. The services are taken away only after the agent has shut down.
  void TearDown() override {
    agent().Shutdown();
    VXLCORE::SetAgentServices(nullptr);
  }
  static VXLCORE::CVXLScanAgentImpl& agent() { return tvk::singleton<VXLCORE::CVXLScanAgent>::instance().Impl(); }
  // Init is left to each test because what precedes it is the scenario: a running agent, one
  // switched to standalone, or none at all.
  bool Init() { return agent().Init("VexlorScanSrv_1.0", nullptr, nullptr, nullptr, nullptr, BinFolder()); }
  bool Logged(const std::string& text, std::chrono::milliseconds t = 30s) {
    return !store_.WaitTraces(text, 1, t).empty();
  }
  // A missing value, a value of another type and a stored false all give false. Only true is
  // conclusive, so the test below polls for true.
  bool Boolean(const std::string& path) {
    CKVDPtr<QVN::MS::Value> v;
    std::uint8_t b = 0;
    return store_.console()->GetValue(path.c_str(), v.Receive()) == 0 && v && v->GetBoolean(&b) == 0 && b;
  }
  // Assertions stream this text only when they fail, so passing runs don't fetch the traces.
  std::string Dump() {
    std::string out;
    for (const auto& r : store_.Traces("")) out += std::to_string(r.level) + " " + r.text + "\n";
    return out;
  }
  static const std::string Default() { return kProfiles + "Default/"; }

  // Both programs take the root in their initialisers, so it is declared first and destroyed last.
  testkit::TempRoot root_;
  ScanStore store_{root_};
  mgmttest::Agent mgmt_{root_};
  std::string folder_;
};

TEST_F(Sync, ServerChangesReachTheStoreAndStoreChangesTheServer) {
  ASSERT_EQ(0u, store_.SetBoolean(kSettings + "HQDefaultControlEnable", true));
  ASSERT_TRUE(mgmt_.Start()) << mgmt_.Output();
  ASSERT_TRUE(Init());
  ASSERT_TRUE(Logged("HQ: CNX9-client is initialized.")) << Dump();
  ASSERT_TRUE(Logged("HQ: CNX9-client synchronization is started.")) << Dump();
  EXPECT_EQ(1, mgmt_.Count("cnx_callback_control.add_groups"));
  EXPECT_NE(std::string::npos, mgmt_.Settings().find("admin_url: \"https://localhost:2080/admin\"")) << mgmt_.Journal();

  // The server changes three settings: the synchronisation writes them into the
  // Default profile, and what it wrote does not travel back.
  ASSERT_TRUE(testkit::WaitFor([&] { return mgmt_.Count("cnx_settings_calls.set_settings2") >= 1; }));
  // CurableIncurableAction is one value on the server but two in the store, so three changed
  // settings must show up as four stored values.
  ASSERT_EQ("ok", mgmt_.Cmd("push settings_changed Exchange { antivirus { CurableIncurableAction: 3 } "
                            "antispam { Enabled: true } scanner { MarkPwdAsBad: true } }"));
  // The values are written one after another: the wait is for all of them.
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        return store_.Number(Default() + "Antivirus/AntivirusIncurableAction") == 3 &&
               store_.Number(Default() + "Antivirus/AntivirusCurableAction") == 3 &&
               Boolean(Default() + "Antispam/AntispamEnable") &&
               Boolean(Default() + "Scanner/ScannerTreatPswrdArchivesAsBad");
      },
      30s, 50ms))
      << store_.Number(Default() + "Antivirus/AntivirusIncurableAction") << " "
      << store_.Number(Default() + "Antivirus/AntivirusCurableAction") << " "
      << Boolean(Default() + "Antispam/AntispamEnable") << " "
      << Boolean(Default() + "Scanner/ScannerTreatPswrdArchivesAsBad") << "\n"
      << Dump();
  const int sent = mgmt_.Count("cnx_settings_calls.set_settings2");
  // An echo would need time to appear. With the tick set to 50 ms, 1500 ms leaves room for 30
  // ticks before the count is compared.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sent, mgmt_.Count("cnx_settings_calls.set_settings2")) << mgmt_.Journal();

  // A store change reaches the server once.
  ASSERT_EQ(0u, store_.SetBoolean(Default() + "Antispam/AntispamEnable", false));
  ASSERT_TRUE(testkit::WaitFor([&] { return mgmt_.Count("cnx_settings_calls.set_settings2") == sent + 1; }, 20s, 50ms))
      << mgmt_.Journal() << Dump();
  // The wait above ends as soon as the count is right. The extra second would reveal a second
  // send.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(sent + 1, mgmt_.Count("cnx_settings_calls.set_settings2"));
  EXPECT_NE(std::string::npos, mgmt_.Settings().find("Enabled: false"));
}

TEST_F(Sync, StandaloneAgentLeavesCentralManagementOff) {
  ASSERT_TRUE(mgmt_.Start());
  // The mode is switched before Init, because the scan agent asks for it just once, as the count
  // below shows.
  ASSERT_EQ("ok", mgmt_.Cmd("mode standalone"));
  ASSERT_TRUE(Init());
  EXPECT_TRUE(Logged("HQ: mode is OFF.")) << Dump();
  EXPECT_EQ(1, mgmt_.Count("cnx_hq.get_hq_work_mode"));
  // The admin URL travels by this rpc as well, so zero means that not even the URL was sent.
  EXPECT_EQ(0, mgmt_.Count("cnx_settings_calls.set_settings2"));
}

TEST_F(Sync, AgentUnreachableExhaustsTheRetries) {
  ASSERT_TRUE(Init());
  EXPECT_TRUE(Logged("HQ: CNX9-client initialization error = HQINFO_SENDER_API_CLIENT_WAIT_TIME_OUT")) << Dump();
  EXPECT_TRUE(Logged("HQ: mode is OFF."));
}

}  // namespace
