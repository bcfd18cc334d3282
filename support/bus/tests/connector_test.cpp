// The bus connector against a scripted store on loopback, through the real
// bus library loaded from the build's program folder: registration, binding
// of the settings object, log delivery and level tests, keep-alive, and the
// store going away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_store.h"
#include "support/mb_connector.h"
#include "support/string_helpers.h"
#include "testkit/testkit.h"
#include "win/types.h"

using msgbustest::FakeStore;
using msgbustest::StoredValue;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Widens the path one byte at a time, which is right only for ASCII: the bytes of a UTF-8
// character would become separate units.
std::u16string BinFolder() {
  const std::string s = VXL_BUILD_BIN_DIR;
  return std::u16string(s.begin(), s.end());
}

StoredValue U32(std::uint32_t v) {
  StoredValue s;
  s.type = QVN::KVD::VT_UINT32;
  s.u32 = v;
  return s;
}

std::string Utf8(const std::u16string& s) {
  return QVN::StringHelpers::ConvertToNarrow(s, QVN::StringHelpers::GetUtf8Locale());
}

// Stores both groups and answers with the preset flags. The pointer is assigned even when the
// answer is false, so a set app does not mean that the object accepted the group.
class TestSettings : public IVariableContainer {
 public:
  bool BindRootGroup(QVN::IBase* g) override {
    root.Assign(static_cast<QVN::MB::Group*>(g));
    return acceptRoot;
  }
  bool BindApplicationGroup(QVN::IBase* g) override {
    app.Assign(static_cast<QVN::MB::Group*>(g));
    return acceptApp;
  }
  void Unbind() override {
    ++unbinds;
    root.Reset();
    app.Reset();
  }
  bool acceptRoot = true;
  bool acceptApp = true;
  int unbinds = 0;
  CKVDPtr<QVN::MB::Group> root, app;
};

// Answers that the program is alive and counts nothing; the test below looks at the period that
// reached the store instead.
class CountingHandler : public QVN::MB::KeepAliveHandler {
 public:
  bool IsAlive() override { return true; }
};

// Gives each test a store of its own on a free port. The connector is a singleton shared by the
// tests, so its counters carry over from one test to the next.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testkit::FreePort();
    ::setenv("KVD_LOCAL_ADDRESS", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);
    ASSERT_EQ(store_.Start(port_), 0u);
  }
  void TearDown() override {
    // Ends the session while the store can still hear it; the shared connector would otherwise
    // take it into the next test.
    connector().Disconnect();
    store_.Stop();
    ::unsetenv("KVD_LOCAL_ADDRESS");
    ::unsetenv("VXL_XFER_RECONNECT_MS");
  }
  static CMBConnectorImpl& connector() { return tvk::singleton<CMBConnectorImpl>::instance(); }
  // Records travel from the connector's queue to the store in the background, so a test that keeps
  // the connection open has to wait for them.
  bool WaitTraces(std::size_t n) {
    return testkit::WaitFor([&] { return store_.Traces().size() >= n; }, seconds(20));
  }

  testkit::TempRoot root_;
  int port_ = 0;
  FakeStore store_;
};

TEST_F(ConnectorTest, ConnectsUnderNameAndVersionAndBindsBothGroups) {
  TestSettings s;
  char before[4096], after[4096];
  ASSERT_NE(::getcwd(before, sizeof(before)), nullptr);
  // The folder is given with a trailing backslash here and without one in the other tests; both
  // forms must work. The working directory is compared around the call because loading the library
  // must leave it as it was.
  ASSERT_TRUE(connector().Connect("VexlorScanSrv_1.0", &s, BinFolder() + u"\\"));
  ASSERT_NE(::getcwd(after, sizeof(after)), nullptr);
  EXPECT_STREQ(before, after);
  EXPECT_TRUE(connector().IsConnected());
  ASSERT_TRUE(s.root && s.app);
  // The name and version code becomes the group's path, with a slash at both ends.
  EXPECT_STREQ(s.app->GetPath(), "/VexlorScanSrv_1.0/");
  connector().Disconnect();
  EXPECT_EQ(s.unbinds, 1);
  EXPECT_FALSE(IsLogLevelEnabled0());
  EXPECT_TRUE(store_.WaitCount(QVN::KVD::DONE_REQUEST, 1));
}

TEST_F(ConnectorTest, BadApplicationCodesFailCleanly) {
  // In order: empty, no name, an empty name before the underscore, no dot, another character in
  // place of the dot, a letter as the major number, and no major number at all.
  for (const char* code : {"", "1.0", "_1.0", "App_10", "App_1x0", "App_a.0", "App_.10"}) {
    TestSettings s;
    EXPECT_FALSE(connector().Connect(code, &s, BinFolder())) << code;
    EXPECT_FALSE(s.app) << code;
  }
  // The count of 0 shows that these codes are turned down before any registration request leaves
  // the process.
  EXPECT_EQ(store_.Count(QVN::KVD::INIT_REQUEST), 0u);
  // The library stays usable for a good code afterwards.
  EXPECT_TRUE(connector().Connect("App_1.0", nullptr, BinFolder()));
}

TEST_F(ConnectorTest, MissingLibraryFails) {
  testkit::TempRoot empty;
  EXPECT_FALSE(connector().Connect("App_1.0", nullptr, u"/nonexistent/folder"));
  EXPECT_FALSE(connector().Connect("App_1.0", nullptr, u"relative/folder"));
  // No folder: the running program's own folder (the build's bin here).
  EXPECT_TRUE(connector().Connect("App_1.0", nullptr, u""));
}

TEST_F(ConnectorTest, RecordsWithoutConnectionAreDroppedAtOnce) {
  store_.Stop();
  EXPECT_FALSE(connector().Connect("App_1.0", nullptr, BinFolder()));  // nothing listens
  // The counter belongs to the shared connector and may already hold drops from earlier tests, so
  // only the difference counts: 4 threads of 2500 records give 10000.
  const auto before = connector().DroppedRecords();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2500; ++i) WriteLog0(u".\\load.cpp", i, u"record");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(connector().DroppedRecords() - before, 10000u);
  EXPECT_FALSE(IsLogLevelEnabled0());
}

TEST_F(ConnectorTest, RefusedApplicationGroupLeavesTheInstanceUnregistered) {
  TestSettings s;
  s.acceptApp = false;
  EXPECT_FALSE(connector().Connect("App_1.0", &s, BinFolder()));
  EXPECT_FALSE(connector().IsConnected());
  // Binding comes after registration, so a refusal has to take the registration back; the store
  // sees that as a DONE_REQUEST.
  EXPECT_TRUE(store_.WaitCount(QVN::KVD::DONE_REQUEST, 1));
  EXPECT_FALSE(IsLogLevelEnabled0());
}

TEST_F(ConnectorTest, ConnectWhileConnectedEndsTheOldRegistration) {
  ASSERT_TRUE(connector().Connect("App_1.0", nullptr, BinFolder()));
  ASSERT_TRUE(connector().Connect("App_1.0", nullptr, BinFolder()));
  // Two registrations against one unregistration: the first session was closed by the second
  // Connect, and the second is still open.
  EXPECT_TRUE(store_.WaitCount(QVN::KVD::DONE_REQUEST, 1));
  EXPECT_EQ(store_.Count(QVN::KVD::INIT_REQUEST), 2u);
  EXPECT_TRUE(IsLogLevelEnabled0());
}

TEST_F(ConnectorTest, KeepAliveHandlerKeptAndSecondPeriodApplied) {
  ASSERT_TRUE(connector().Connect("App_1.0", nullptr, BinFolder()));
  CountingHandler a, b;
  EXPECT_TRUE(connector().SetKeepAliveHandler(&a, 60));
  // Each period must reach the store, the second one too, although a handler is already set by
  // then.
  EXPECT_TRUE(testkit::WaitFor([&] { return store_.KeepAlivePeriod() == 60; }, seconds(20)));
  EXPECT_TRUE(connector().SetKeepAliveHandler(&b, 120));
  EXPECT_TRUE(testkit::WaitFor([&] { return store_.KeepAlivePeriod() == 120; }, seconds(20)));
}

TEST_F(ConnectorTest, RecordsReachTheStoreInTheLineFormatAtDefaultLevel) {
  WriteLog0(u".\\early.cpp", 1, u"before connect");  // dropped, not kept for later
  ASSERT_TRUE(connector().Connect("App_1.0", nullptr, BinFolder()));
  // No LogLevel is set in the store, so the default applies: levels 0 to 2 pass and 3 does not.
  EXPECT_TRUE(IsLogLevelEnabled2());
  EXPECT_FALSE(IsLogLevelEnabled3());
  { CTraceScope scope(u".\\Agent.cpp", 10, u"VXLCORE::Agent::Scan"); }
  WriteLog2(u".\\Agent.cpp", 26, u"mode on");
  WriteLog0(u".\\Agent.cpp", 27, u"failed \u00e9");
  WriteLog3(u".\\Agent.cpp", 28, u"too verbose");
  connector().Disconnect();  // drains the queue
  const auto traces = store_.Traces();
  // Five calls try to write after Connect, counting the scope's two; only the level 2 and level 0
  // records pass. No wait is needed, as Disconnect has sent the queue.
  ASSERT_EQ(traces.size(), 2u);
  // The thread id is part of the line, so the expected text has to be built on the thread that
  // wrote the record.
  const auto tid = static_cast<std::uint32_t>(GetCurrentThreadId());
  EXPECT_EQ(traces[0].first, 2);
  EXPECT_EQ(traces[0].second, Utf8(FormatLogLine(tid, u".\\Agent.cpp", 26, u"mode on")));
  EXPECT_EQ(traces[1].first, 0);
  EXPECT_EQ(traces[1].second, Utf8(FormatLogLine(tid, u".\\Agent.cpp", 27, u"failed \u00e9")));
}

TEST_F(ConnectorTest, TraceScopesWriteAtLevelThree) {
  // Set before Connect, so that the level is already 3 when the scope below opens.
  store_.SetValue("/App_1.0/Settings/LogLevel", U32(3));
  ASSERT_TRUE(connector().Connect("App_1.0", nullptr, BinFolder()));
  ASSERT_TRUE(IsLogLevelEnabled3());
  { CTraceScope scope(u".\\Agent.cpp", 10, u"VXLCORE::Agent::Scan"); }
  // One scope gives two records, one on entry and one on exit.
  ASSERT_TRUE(WaitTraces(2));
  const auto traces = store_.Traces();
  EXPECT_EQ(traces[0].first, 3);
  EXPECT_NE(traces[0].second.find("| Entering VXLCORE::Agent::Scan"), std::string::npos);
  EXPECT_NE(traces[1].second.find("| Exiting VXLCORE::Agent::Scan"), std::string::npos);
}

TEST_F(ConnectorTest, LoggingGoesOnAfterDisconnectAndNewConnect) {
  ASSERT_TRUE(connector().Connect("App_1.0", nullptr, BinFolder()));
  WriteLog1(u".\\a.cpp", 1, u"first");
  connector().Disconnect();
  EXPECT_FALSE(IsLogLevelEnabled0());
  WriteLog1(u".\\a.cpp", 2, u"between");  // dropped
  ASSERT_TRUE(connector().Connect("App_1.0", nullptr, BinFolder()));
  WriteLog1(u".\\a.cpp", 3, u"second");
  ASSERT_TRUE(WaitTraces(2));
  const auto traces = store_.Traces();
  // The store keeps the first session's record, so "second" is at index 1; a third record would
  // mean that "between" was held back and sent later.
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_NE(traces[1].second.find("second"), std::string::npos);
}

TEST_F(ConnectorTest, ManyThreadsWithTheStoreGoneNeitherHangNorGrow) {
  ASSERT_TRUE(connector().Connect("App_1.0", nullptr, BinFolder()));
  // With no answer the records pile up until the connector's limit is reached. The test then
  // expects drops, which shows that the queue does not grow without end.
  store_.Silence(QVN::KVD::SEND_TRACE_REQUEST);  // a store that never answers
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2500; ++i) WriteLog0(u".\\load.cpp", i, u"record");
    });
  }
  // Level tests race with the release of the trace manager below.
  std::thread levels([&] {
    while (!done) (void)IsLogLevelEnabled0();
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(connector().DroppedRecords(), 0u);
  store_.Stop();
  connector().Disconnect();
  // Set only after Disconnect has returned, so the level tests keep running through the whole
  // release.
  done = true;
  levels.join();
  EXPECT_FALSE(IsLogLevelEnabled0());
}

TEST_F(ConnectorTest, StoreRestartMidRun) {
  ASSERT_TRUE(connector().Connect("App_1.0", nullptr, BinFolder()));
  WriteLog0(u".\\a.cpp", 1, u"one");
  ASSERT_TRUE(WaitTraces(1));
  store_.Stop();
  // Nothing is expected of these records; they give the connector work while the store is away.
  for (int i = 0; i < 50; ++i) WriteLog0(u".\\a.cpp", 2, u"while gone");
  ASSERT_EQ(store_.Start(port_), 0u);
  // Records written once the bus is back reach the store again.
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        // A new record is written on each try, because one written before the bus is back may be
        // dropped.
        WriteLog0(u".\\a.cpp", 3, u"back");
        for (const auto& t : store_.Traces())
          if (t.second.find("back") != std::string::npos) return true;
        return false;
      },
      seconds(30)));
}

}  // namespace

namespace {

// Binds another application's group; throws or refuses on request.
class OtherSettings : public TestSettings {
 public:
  // Throws before the base class stores the group, so app stays null in that case.
  bool BindApplicationGroup(QVN::IBase* g) override {
    if (throwOnBind) throw std::runtime_error("unreadable setting");
    return TestSettings::BindApplicationGroup(g);
  }
  bool throwOnBind = false;
};

// Registers settings objects for an application other than the connected one, and checks which of
// them the connector holds on to and later unbinds.
TEST_F(ConnectorTest, RegisterContainerBindsAnotherApplicationsGroupUntilDisconnect) {
  OtherSettings before;
  // Not connected: nothing to register with.
  EXPECT_FALSE(connector().RegisterContainer("VexlorScanSrv_1.0", &before));
  EXPECT_FALSE(before.app);

  ASSERT_TRUE(connector().Connect("VexlorFilter_1.0", nullptr, BinFolder()));
  struct Case {
    const char* name;
    bool acceptRoot, acceptApp, throwOnBind, kept;
  } cases[] = {
      {"taken", true, true, false, true},
      {"check refused", false, true, false, false},
      {"group refused", true, false, false, false},
      {"throws", true, true, true, false},
  };
  std::vector<std::unique_ptr<OtherSettings>> all;
  for (auto& c : cases) {
    auto s = std::make_unique<OtherSettings>();
    s->acceptRoot = c.acceptRoot;
    s->acceptApp = c.acceptApp;
    s->throwOnBind = c.throwOnBind;
    // The object's exception must come through RegisterContainer to the caller and not turn into a
    // false result.
    if (c.throwOnBind) {
      EXPECT_THROW(connector().RegisterContainer("VexlorScanSrv_1.0", s.get()), std::runtime_error) << c.name;
    } else {
      EXPECT_EQ(connector().RegisterContainer("VexlorScanSrv_1.0", s.get()), c.kept) << c.name;
    }
    // app is checked for the kept object alone, as TestSettings fills it even when it refuses.
    if (c.kept) {
      ASSERT_TRUE(s->app) << c.name;
      EXPECT_STREQ(s->app->GetPath(), "/VexlorScanSrv_1.0/");
    }
    // The connector unbinds the kept object at Disconnect, so the objects have to live until then
    // and not just for one round of the loop.
    all.push_back(std::move(s));
  }
  EXPECT_FALSE(connector().RegisterContainer("VexlorScanSrv_1.0", nullptr));
  // A name the bus refuses.
  OtherSettings bad;
  EXPECT_FALSE(connector().RegisterContainer("bad/name", &bad));

  connector().Disconnect();
  // Only the kept object is unbound by the connector.
  EXPECT_EQ(all[0]->unbinds, 1);
  // all and cases share their order, so the index also finds the case's name.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i]->unbinds, 0) << cases[i].name;
  // A new connection keeps nothing of the old registrations.
  ASSERT_TRUE(connector().Connect("VexlorFilter_1.0", nullptr, BinFolder()));
  // This second Disconnect must not reach the object of the first session: its count stays at 1.
  connector().Disconnect();
  EXPECT_EQ(all[0]->unbinds, 1);
}

}  // namespace
