// The scan agent's start, readiness and stop against the store program with
// the default settings; the events and central-link services are scripted.
// Each case runs in a process of its own (the agent lives once per process).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "testkit/alone.h"
#include "cnx_files.h"
#include "engine_fixture.h"
#include "registry/registry.h"
#include "urlfilter/url_filter.h"
#include "win/runtime_root.h"
#include "scan_store.h"
#include "scanservice/scan_agent.h"
#include "scripted_services.h"

using namespace scantest;
using namespace VXLCORE;
using namespace std::chrono_literals;

namespace {

// Drives the agent through Init, the readiness questions, requests and Shutdown, and checks its
// State, the log records that reach the store and the calls the scripted services recorded. The
// fixture hands those services to the agent before a test and takes them back after the stop.
// Settings that steer the start are written to the running store before Init. State is 0 before a
// start gets anywhere, 1 once the store is joined and 2 after Shutdown. A gate filter can hold a
// request inside the agent, so that a stop can be watched while it waits.
std::u16string BinFolder() {
  const std::string s = VXL_BUILD_BIN_DIR;
  return std::u16string(s.begin(), s.end());
}

// Blocks IsFiltered until released; answers false.
struct GateFilter : IFilter {
  // Reports its arrival before it waits, so WaitEntered returns while the request is still held
  // here. `open` is never reset, so calls after Open pass straight through.
  bool IsFiltered(const std::string&, const std::string&, const ScanDataInfo&, const DetailDataInfo&) override {
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return false;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  // Both waits share one condition variable with different predicates, so everyone is woken and
  // each checks its own flag.
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
};

// Swallows quarantine moves and incidents. It gives Init non-null components, without which the
// start logs an error and raises event 10003.
struct NoQuarantine : IQuarantine, IIncidentsRegistrator {
  void MoveBufferToQuarantine(const std::string&, const std::u16string&, const std::u16string&,
                              const std::u16string&, const std::u16string&, const std::u16string&, const void*,
                              std::size_t) override {}
  void MoveFileToQuarantine(const std::string&, const std::u16string&, const std::u16string&, const std::u16string&,
                            const std::u16string&, const std::u16string&, const std::u16string&) override {}
  void RegisterIncident(const std::string&, const std::string&, const std::u16string&, const std::u16string&,
                        const std::u16string&, const std::u16string&, const std::u16string&, std::int32_t) override {}
};

// The members depend on their order: the store is built on the root, and destruction runs
// backwards, so the store goes before its root. The agent and its settings are process-wide
// singletons and outlive the fixture, which is why TearDown has to detach them from it.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent starts once per process.
    if (!testkit::RunsAlone()) GTEST_SKIP() << "ran in a process of its own";
    ::setenv("VXL_SCANSRV_CONNECT_DELAY_MS", "100", 1);
    SetAgentServices(&services_);
  }
  // googletest calls this even when SetUp skipped the test, so Shutdown can meet an agent that
  // never started. The services are detached only after it, because the stop still calls them.
  void TearDown() override {
    agent().Shutdown();
    SetAgentServices(nullptr);
  }
  void StartStore() {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_EQ(store_.SetUInt32(kApp + "Settings/LogLevel", 3), 0u);
  }
  static CVXLScanAgentImpl& agent() { return tvk::singleton<CVXLScanAgent>::instance().Impl(); }
  static CMBApplicationSettings& settings() { return tvk::singleton<CMBApplicationSettings>::instance(); }
  // `components_` is passed twice because it implements both the quarantine and the incidents
  // interface. The filter stays null unless a test brings its own.
  bool Init(IFilter* filter = nullptr) {
    return agent().Init("VexlorScanSrv_1.0", filter, &components_, nullptr, &components_, BinFolder());
  }
  bool Logged(const std::string& text, std::size_t count = 1) { return store_.WaitTraces(text, count).size() >= count; }

  testkit::TempRoot root_;
  ScanStore store_{root_};
  ScriptedServices services_;
  NoQuarantine components_;
};

TEST(KeepAlivePeriods, FirstAndRegular) {
  // The period is probes times wait, as in 9 * 299 = 2691, but not below 60: 3 * 15 = 45 becomes
  // 60. Waits of 5 and 300 count as 60, giving 3 * 60 = 180. With 0 or 10 probes the period is 0,
  // meaning that no first test is armed.
  struct First {
    std::uint32_t probes, wait, period;
  } first[] = {{0, 15, 0}, {10, 15, 0}, {3, 15, 60}, {3, 300, 180}, {3, 5, 180}, {9, 299, 2691}, {1, 6, 60}};
  for (auto& c : first) EXPECT_EQ(FirstKeepAlivePeriod(c.probes, c.wait), c.period) << c.probes << " " << c.wait;
  // Minutes become seconds, 59 * 60 = 3540, and 0 gives the same hour as 60.
  struct Regular {
    std::uint32_t minutes, period;
  } regular[] = {{0, 3600}, {60, 3600}, {5, 300}, {1, 60}, {59, 3540}};
  for (auto& c : regular) EXPECT_EQ(KeepAlivePeriod(c.minutes), c.period) << c.minutes;
}

TEST_F(Lifecycle, StoreAbsentFailsAfterTheAttempts) {
  ::setenv("VXL_SCANSRV_CONNECT_ATTEMPTS", "3", 1);
  // The store's own ports, with nothing on them yet: a store another program
  // runs on the default port must not answer.
  ::setenv("KVD_LOCAL_ADDRESS", store_.Address().c_str(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Init());
  // Three attempts with the 100 ms delay from SetUp take at least 300 ms, so a shorter time would
  // mean that Init gave up early.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(agent().IsReadyToProceedExternal(), E_ABORT);
  EXPECT_FALSE(agent().IsReadyToProceedInternal());
  // Nothing came up: no notifier, a later Init may still try.
  EXPECT_FALSE(services_.Called("InitializeNotifier"));
  // A start that joins the store and fails later leaves 1 here instead, as the case without an
  // engine shows.
  EXPECT_EQ(agent().State(), 0);
}

TEST_F(Lifecycle, StoreLateIsJoinedOnALaterAttempt) {
  StartStore();
  // The store has to run once to take the log level; it is then stopped so that Init begins
  // without it.
  ASSERT_EQ(store_.program().Stop(), 0);
  // Init blocks while it retries, so it gets a thread of its own and this one can question the
  // agent meanwhile.
  auto init = std::async(std::launch::async, [&] { return Init(); });
  std::this_thread::sleep_for(1500ms);
  // Questions during the start do not wait for it.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(agent().IsReadyToProceedExternal(), E_ABORT);
  EXPECT_FALSE(agent().IsReadyToProceedInternal());
  DataObject data;
  ScanDataInfo info;
  DetailDataInfo details;
  // An arbitrary non-zero start value, so that the later check shows the refused request left it
  // alone.
  std::uint32_t executed = 7;
  ProceedResultInfo results;
  UpdatedDataInfo updated;
  bool notReady = false;
  // The call returns true although nothing was scanned; only `notReady` tells the caller so.
  EXPECT_TRUE(agent().ProceedData(data, info, details, executed, results, updated, &notReady));
  EXPECT_TRUE(notReady);
  EXPECT_EQ(executed, 7u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_TRUE(store_.program().Start());
  // Waits for Init to return, so the state and the recorded calls below belong to a finished
  // start.
  EXPECT_TRUE(init.get());
  EXPECT_EQ(agent().State(), 1);
  EXPECT_TRUE(Logged("PREINITIALIZATION COMPLETE!"));
  EXPECT_TRUE(Logged("HQ: mode is OFF."));
  const auto calls = services_.Calls();
  ASSERT_GE(calls.size(), 4u);
  // The first three calls are checked by position: the notifier has to be up before the first
  // event is raised.
  EXPECT_EQ(calls[0], "PrepareKeepAlive VexlorScanSrv_1.0");
  EXPECT_EQ(calls[1], "InitializeNotifier");
  EXPECT_EQ(calls[2], "Event 10001");
  EXPECT_TRUE(services_.Called("Event 10009 off."));
  EXPECT_TRUE(services_.Called("InitVersionInfo 0 60"));
  // A second Init answers at once.
  EXPECT_TRUE(Init());
}

TEST_F(Lifecycle, ProbesArmTheFirstKeepAliveAndPostInitialisationTheRegularOne) {
  StartStore();
  ASSERT_EQ(store_.SetUInt32(kSettings + "NumberOfSEProbes", 3), 0u);
  ASSERT_EQ(store_.SetUInt32(kSettings + "WaitSETimeout", 15), 0u);
  ASSERT_EQ(store_.SetUInt32(kSettings + "KeepAliveTimeout", 5), 0u);
  // Holds the agent between the end of Init and post-initialisation.
  services_.versionReady = false;
  ASSERT_TRUE(Init());
  // 3 probes * 15 s = 45 s, raised to the minimum of 60.
  EXPECT_EQ(agent().KeepAliveArmed(), 60u);
  EXPECT_TRUE(services_.Called("InitVersionInfo 0 15"));
  EXPECT_TRUE(Logged("The number of the Scan Engine probes before the first keep-alive test = 3"));
  // Refused until the version information is ready.
  EXPECT_EQ(agent().IsReadyToProceedExternal(), E_FAIL);
  EXPECT_FALSE(agent().IsReadyToProceedInternal());
  EXPECT_TRUE(Logged("The application is NOT POSTINITIALIZED yet! Nothing will be checked."));
  services_.versionReady = true;
  // Only the scripted flag has changed since the refusal, so asking again is enough to complete
  // post-initialisation.
  EXPECT_TRUE(agent().IsReadyToProceedInternal());
  EXPECT_EQ(agent().IsReadyToProceedExternal(), S_OK);
  // The regular period, 5 minutes * 60 = 300 s, has replaced the first one of 60 s.
  EXPECT_EQ(agent().KeepAliveArmed(), 300u);
  EXPECT_TRUE(Logged("POSTINITIALIZATION COMPLETE!"));
  // The profile groups are followed from now on.
  ASSERT_EQ(store_.CreateGroup(kProfiles + "Late/"), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return settings().get_SettingsProfile("Late").first == "Late"; }, 20s));
}

TEST_F(Lifecycle, NoProbesArmsNothing) {
  StartStore();
  ASSERT_EQ(store_.SetUInt32(kSettings + "NumberOfSEProbes", 0), 0u);
  ASSERT_EQ(store_.SetUInt32(kSettings + "KeepAliveTimeout", 60), 0u);
  ASSERT_TRUE(Init());
  // Zero probes leave the first test unarmed; the regular period, 60 * 60 = 3600 s, is armed by
  // the readiness question that follows.
  EXPECT_EQ(agent().KeepAliveArmed(), 0u);
  EXPECT_TRUE(agent().IsReadyToProceedInternal());
  EXPECT_EQ(agent().KeepAliveArmed(), 3600u);
}

TEST_F(Lifecycle, KeepAliveFromTheStoreOnItsShortTick) {
  // The store asks the handler at its check period; 15 s is the shortest it takes.
  StartStore();
  ASSERT_EQ(store_.SetUInt32(kSettings + "NumberOfSEProbes", 1), 0u);
  ASSERT_EQ(store_.SetUInt32(kSettings + "WaitSETimeout", 15), 0u);
  ASSERT_TRUE(Init());
  // One probe of 15 s is raised to a first period of 60 s, so the 120 s limit leaves room for the
  // store's check after it.
  EXPECT_TRUE(testkit::WaitFor([&] { return services_.handler_.asked > 0; }, 120s, 200ms));
}

TEST_F(Lifecycle, Cnx9ManagedStartsTheSynchronisation) {
  StartStore();
  ASSERT_EQ(store_.SetInt32(kSettings + "CentralManagementMode", 1), 0u);
  ASSERT_EQ(store_.SetBoolean(kSettings + "HQDefaultControlEnable", true), 0u);
  services_.managed = true;
  ASSERT_TRUE(Init());
  EXPECT_EQ(agent().CentralMode(), 1);
  EXPECT_TRUE(services_.Called("Cnx9Connect 10"));
  EXPECT_TRUE(services_.Called("Cnx9SendUrlUtf8 https://localhost:2080/admin"));
  EXPECT_TRUE(services_.Called(std::string("StartSettingsSync ") + kRootPassword));
  EXPECT_TRUE(services_.Called("Event 10009 on."));
  for (const char* text : {"HQ: CNX9-client is initialized.", "HQ: CNX9-client try to send console URL = https://localhost:2080/admin",
                           "HQ: CNX9-client synchronization is started.", "HQ: mode is ON."})
    EXPECT_TRUE(Logged(text)) << text;
  // A change of the Default profile goes to the link; after the stop nothing more does.
  ASSERT_EQ(store_.SetBoolean(kProfiles + "Default/Antispam/AntispamEnable", false), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return services_.Called("push cnx9_Set_AntispamEnable 0"); }, 20s));
  agent().Shutdown();
  const auto calls = services_.Calls();
  // A call that was not made gets the index calls.size(). The second comparison below therefore
  // proves that Cnx9Free was called, and the first then proves that StopSettingsSync came before
  // it.
  auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(at("StopSettingsSync"), at("Cnx9Free"));
  EXPECT_LT(at("Cnx9Free"), static_cast<long>(calls.size()));
  // The password went to the synchronisation only: it is in no log record.
  EXPECT_TRUE(store_.Traces(kRootPassword).empty());
  // Shut down: a second Shutdown does nothing, a second Init refuses.
  services_.Clear();
  agent().Shutdown();
  EXPECT_TRUE(services_.Calls().empty());
  EXPECT_FALSE(Init());
}

TEST_F(Lifecycle, Cnx9NotManagedOrFailing) {
  StartStore();
  ASSERT_EQ(store_.SetInt32(kSettings + "CentralManagementMode", 1), 0u);
  services_.managed = false;
  // Makes the scripted connection fail; the agent logs this code by its name.
  services_.connectCode = 4;
  // A failed link does not fail the start, it only leaves the central mode at 0.
  ASSERT_TRUE(Init());
  EXPECT_EQ(agent().CentralMode(), 0);
  EXPECT_TRUE(Logged("HQ: CNX9-client initialization error = HQINFO_SENDER_API_CLIENT_WAIT_TIME_OUT"));
  EXPECT_TRUE(Logged("HQ: mode is OFF."));
  EXPECT_TRUE(services_.Called("Event 10009 off."));
  EXPECT_FALSE(services_.Called("Cnx9IsHQMode"));
}

TEST_F(Lifecycle, Cnx9ReportsNotManaged) {
  StartStore();
  ASSERT_EQ(store_.SetInt32(kSettings + "CentralManagementMode", 1), 0u);
  services_.managed = false;
  // Here the connection succeeds, so the agent goes on to ask for the mode. The answer is no, and
  // it sends no console URL.
  ASSERT_TRUE(Init());
  EXPECT_EQ(agent().CentralMode(), 0);
  EXPECT_TRUE(services_.Called("Cnx9IsHQMode"));
  EXPECT_FALSE(services_.Called("Cnx9SendUrlUtf8 https://localhost:2080/admin"));
  EXPECT_TRUE(Logged("HQ: mode is OFF."));
}

TEST_F(Lifecycle, Ipc6WithoutEngineFailsTheStart) {
  ::setenv("VXL_ENGINE_WAIT_PAUSE_MS", "10", 1);
  ::setenv("VXL_ENGINE_TIMEOUT_MS", "200", 1);
  StartStore();
  ASSERT_EQ(store_.SetInt32(kSettings + "CentralManagementMode", 1), 0u);
  // With this component version the agent takes the Ipc6 link, which needs the scan engine,
  // instead of the CNX9 client.
  ASSERT_EQ(store_.SetUInt32(kSettings + "HQComponentVersion", 800), 0u);
  EXPECT_FALSE(Init());
  // The store was joined before the engine was missed, so the state is 1 although Init returned
  // false.
  EXPECT_EQ(agent().State(), 1);
  EXPECT_TRUE(Logged("Problem with SE! SE wasn't found or it's version less than needed."));
  EXPECT_TRUE(services_.Called("Event 10003"));
  bool badSE = false;
  // Compared by prefix, because the event carries further text after its number.
  for (auto& c : services_.Calls()) badSE |= c.rfind("Event 10008 ", 0) == 0;
  EXPECT_TRUE(badSE);
}

TEST_F(Lifecycle, Ipc6WithEngineSetsTheLinkUp) {
  ::setenv("VXL_ENGINE_TIMEOUT_MS", "6000", 1);
  enginetest::Stand stand(root_);
  ASSERT_TRUE(stand.Install(stand.DefaultOptions()));
  ASSERT_TRUE(stand.StartService()) << stand.ServiceLog();
  StartStore();
  ASSERT_EQ(store_.SetInt32(kSettings + "CentralManagementMode", 1), 0u);
  ASSERT_EQ(store_.SetUInt32(kSettings + "HQComponentVersion", 800), 0u);
  // A minimum of 0 keeps the engine's version from failing the start.
  ASSERT_EQ(store_.SetUInt32(kSettings + "MinimalSEVersion", 0), 0u);
  ASSERT_TRUE(Init());
  EXPECT_EQ(agent().CentralMode(), 1);
  bool created = false;
  for (auto& c : services_.Calls()) created |= c.rfind("Ipc6Create 0 800 ", 0) == 0;
  EXPECT_TRUE(created);
  EXPECT_TRUE(Logged("HQ: mode is ON."));
  // Stopped here and not left to TearDown, because `stand` is a local and is gone by then.
  agent().Shutdown();
  stand.StopService();
}

TEST_F(Lifecycle, ShutdownWaitsForRunningRequests) {
  StartStore();
  // These switches bring the request to the filter, and with multiple profiles off it is the
  // Default profile's settings that apply.
  ASSERT_EQ(store_.SetBoolean(kProfiles + "Default/Filtering/FilteringEnable", true), 0u);
  ASSERT_EQ(store_.SetBoolean(kProfiles + "Default/Filtering/FilteringEnableSource", true), 0u);
  ASSERT_EQ(store_.SetBoolean(kSettings + "UseMultipleProfiles", false), 0u);
  // The agent keeps using this local through the pointer given to Init, so the Shutdown below has
  // to finish before the test body ends.
  GateFilter gate;
  ASSERT_TRUE(Init(&gate));
  ASSERT_TRUE(agent().IsReadyToProceedInternal());
  std::atomic<bool> requestDone{false}, shutdownDone{false};
  std::thread request([&] {
    ScanDataInfo info;
    info.SetValue<sdpDataType>(dtvMessage);
    info.SetValue<sdpDataSource>(u"a");
    info.SetValue<sdpDataDestination>(u"b");
    info.SetValue<sdpTransProtocolName>(u"SMTP");
    info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(2));
    DetailDataInfo details;
    details.SetValue<ddpMessageSubject>(u"hi");
    DataObject data;
    std::uint32_t executed = 0;
    ProceedResultInfo results;
    UpdatedDataInfo updated;
    bool notReady = true;
    EXPECT_TRUE(agent().ProceedData(data, info, details, executed, results, updated, &notReady));
    EXPECT_FALSE(notReady);
    EXPECT_EQ(executed, 2u);
    requestDone = true;
  });
  // The stop may begin only once the request is inside the agent; otherwise it could win the race
  // and the request would be refused as not ready.
  gate.WaitEntered();
  std::thread stop([&] {
    agent().Shutdown();
    EXPECT_TRUE(requestDone);
    shutdownDone = true;
  });
  // Gives the stop thread time to reach its wait, so the check that follows means something.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(shutdownDone);
  // Meanwhile the readiness questions and the keep-alive test answer at once.
  EXPECT_EQ(agent().IsReadyToProceedExternal(), E_ABORT);
  EXPECT_FALSE(agent().IsReadyToProceedInternal());
  EXPECT_TRUE(services_.handler_.IsAlive());
  // Has to come before the joins: the request waits for the gate and the stop waits for the
  // request.
  gate.Open();
  request.join();
  stop.join();
  EXPECT_TRUE(shutdownDone);
  EXPECT_EQ(agent().State(), 2);
  EXPECT_TRUE(services_.Called("Event 10002"));
  EXPECT_TRUE(services_.Called("StopNotifier"));
  EXPECT_TRUE(services_.Called("FreeVersionInfo"));
  EXPECT_TRUE(Logged("Disconnecting.."));
  // After the stop a request runs nothing and says so.
  DataObject data;
  ScanDataInfo info;
  DetailDataInfo details;
  std::uint32_t executed = 0;
  ProceedResultInfo results;
  UpdatedDataInfo updated;
  bool notReady = false;
  EXPECT_TRUE(agent().ProceedData(data, info, details, executed, results, updated, &notReady));
  EXPECT_TRUE(notReady);
  services_.Clear();
  agent().Shutdown();
  EXPECT_TRUE(services_.Calls().empty());
}

TEST_F(Lifecycle, UrlFilterStartedByInitIsTerminatedWhateverTheSetting) {
  StartStore();
  const std::string folder = root_ / "cnx";
  vxl::MakeDirs(folder);
  ASSERT_EQ(store_.SetString(kSettings + "cnxPath", folder), 0u);
  ASSERT_EQ(store_.SetUInt32(kSettings + "UpdatePeriodInSec", 1), 0u);
  // An Installdir of at least two characters makes the component count as installed, so that Init
  // starts the filter.
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kUrlFilteringKey, u"Installdir", u"/opt/cnx"), ERROR_SUCCESS);
  ASSERT_TRUE(Init());
  QVN::CUrlFilter& filter = tvk::singleton<QVN::CUrlFilter>::instance();
  ASSERT_EQ(filter.DatabaseCount(), 0u);
  // Switched off after the start: the stop still ends the reloads.
  ASSERT_EQ(store_.SetBoolean(kSettings + "UrlFilteringEnable", false), 0u);
  // Waits until the agent's own settings show the change; a stop before that would still see the
  // filter enabled and prove nothing.
  ASSERT_TRUE(testkit::WaitFor([&] { return !settings().UrlFilteringEnable.GetBoolean(); }));
  agent().Shutdown();
  // Created only after the stop, so a database that gets loaded could come only from a reload
  // still running. The 3 s pause covers about three of the 1 s update periods.
  ASSERT_TRUE(cnxtest::MakeDatabase(folder + "/malware.cnx", "malware", {"bad.example"}));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(filter.DatabaseCount(), 0u);
}

TEST_F(Lifecycle, MissingQuarantineIsLoggedAndTheStartGoesOn) {
  StartStore();
  // The null components cost a log record and an event, but Init still returns true.
  ASSERT_TRUE(agent().Init("VexlorScanSrv_1.0", nullptr, nullptr, nullptr, nullptr, BinFolder()));
  EXPECT_TRUE(Logged("Quarantine and Incidents Registrator can't be initialized!"));
  EXPECT_TRUE(services_.Called("Event 10003"));
}

}  // namespace
