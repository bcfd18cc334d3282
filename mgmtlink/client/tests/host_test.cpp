// libmgmtlink.so loaded by a host and run against the agent stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "agent_control.h"
#include "host.h"

namespace {

using Clock = std::chrono::steady_clock;
using mgmttest::Agent;
using mgmttest::Host;

long Ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calls and the wait for the agent's confirmation give up after 1.5 s here.
    setenv("VXL_MGMTLINK_TIMEOUT_MS", "1500", 1);
    ASSERT_TRUE(h.Load(root.path())) << h.error;
  }
  void TearDown() override {
    if (!freed && h.cnx9_Free) h.cnx9_Free();
  }
  void StartAndConnect() {
    ASSERT_TRUE(agent.Start()) << agent.Output();
    ASSERT_EQ(0, h.cnx9_Connect(0));
  }
  // Waits until a call that needs the connection gives the code.
  bool WaitCode(int code, int seconds = 10) {
    return testkit::WaitFor(
        [&] {
          int m = 0;
          return h.cnx9_Get_AntispamDefaultAction(&m) == code;
        },
        std::chrono::seconds(seconds));
  }
  int Mask() {
    int m = -1;
    EXPECT_EQ(0, h.cnx9_GetSettingsChangesBitmask(&m));
    return m;
  }
  void Push(const std::string& text) { ASSERT_EQ("ok", agent.Cmd("push settings_changed " + text)); }

  testkit::TempRoot root;
  Agent agent{root};
  Host h;
  bool freed = false;
};

TEST_F(HostTest, ExportsTheFortySixNamesAndNoOthers) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      ::popen(("nm -D --defined-only " + testkit::BuildFile("libmgmtlink.so")).c_str(), "r"), ::pclose);
  ASSERT_TRUE(p);
  char line[512];
  int names = 0;
  std::string others;
  while (std::fgets(line, sizeof line, p.get())) {
    std::string l(line);
    if (l.find(" cnx9_") != std::string::npos)
      ++names;
    else
      others += l;
  }
  EXPECT_EQ(46, names);
  EXPECT_EQ("", others);
}

TEST_F(HostTest, ConnectWithoutAgentRetriesASecondApart) {
  auto t0 = Clock::now();
  EXPECT_EQ(4, h.cnx9_Connect(0));
  EXPECT_LT(Ms(t0), 900);
  t0 = Clock::now();
  EXPECT_EQ(4, h.cnx9_Connect(2));
  EXPECT_GE(Ms(t0), 1900);
  EXPECT_LT(Ms(t0), 6000);
  // A negative count makes one attempt.
  t0 = Clock::now();
  EXPECT_EQ(4, h.cnx9_Connect(-3));
  EXPECT_LT(Ms(t0), 900);
}

TEST_F(HostTest, BeforeConnectingCallsAnswerNotConnected) {
  int i = 77;
  bool b = true;
  std::string s = "kept";
  EXPECT_EQ(5, h.cnx9_Get_AntivirusCurableAction(&i));
  EXPECT_EQ(5, h.cnx9_Set_AntispamEnable(1));
  EXPECT_EQ(5, h.cnx9_Get_ScannerUseHeuristic(&b));
  EXPECT_EQ(5, h.cnx9_Get_AntispamBWL(&s));
  EXPECT_EQ(5, h.cnx9_IsHQMode(&i));
  EXPECT_EQ(5, h.cnx9_SendUrlUtf8("https://x/"));
  EXPECT_EQ(0, h.cnx9_SendUrlUtf8(nullptr));
  EXPECT_EQ(77, i);
  EXPECT_TRUE(b);
  EXPECT_EQ("kept", s);
  EXPECT_EQ(0, Mask());
}

TEST_F(HostTest, WorkModes) {
  StartAndConnect();
  const struct {
    const char* mode;
    int hq;
  } cases[] = {{"standalone", 0}, {"hq", 1}, {"tessit", 1}, {"HQ", 0}, {"-", 0}};
  for (const auto& c : cases) {
    ASSERT_EQ("ok", agent.Cmd(std::string("mode ") + c.mode));
    int hq = -1;
    EXPECT_EQ(0, h.cnx9_IsHQMode(&hq)) << c.mode;
    EXPECT_EQ(c.hq, hq) << c.mode;
  }
}

TEST_F(HostTest, UrlAndSettersPushTheCache) {
  StartAndConnect();
  ASSERT_EQ(1, agent.Count("cnx_callback_control.add_groups"));
  EXPECT_EQ("ok unit { service_name: \"cnx_settings_events\" }", agent.Cmd("groups"));

  // Each URL sends, even unchanged.
  EXPECT_EQ(0, h.cnx9_SendUrlUtf8("https://console:2080/"));
  EXPECT_EQ(0, h.cnx9_SendUrlUtf8("https://console:2080/"));
  EXPECT_EQ(2, agent.Count("cnx_settings_calls.set_settings2"));
  EXPECT_NE(std::string::npos, agent.Settings().find("admin_url: \"https://console:2080/\""));

  // Defaults before any event: false, 0, empty, 8 for the actions.
  int i = -1;
  bool b = true;
  std::string s = "x";
  EXPECT_EQ(0, h.cnx9_Get_AntivirusSuspiciousAction(&i));
  EXPECT_EQ(0, i);
  EXPECT_EQ(0, h.cnx9_Get_AntispamEnable(&b));
  EXPECT_FALSE(b);
  EXPECT_EQ(0, h.cnx9_Get_AntispamSubjectPrefix(&s));
  EXPECT_EQ("", s);
  EXPECT_EQ(0, h.cnx9_Get_ScannerActionsJoke(&i));
  EXPECT_EQ(8, i);

  // A changed value sends once; the same value again sends nothing. Any non-zero int is true.
  EXPECT_EQ(0, h.cnx9_Set_AntispamEnable(2));
  EXPECT_EQ(0, h.cnx9_Set_AntispamEnable(1));
  EXPECT_EQ(3, agent.Count("cnx_settings_calls.set_settings2"));
  EXPECT_EQ(0, h.cnx9_Get_AntispamEnable(&b));
  EXPECT_TRUE(b);
  EXPECT_NE(std::string::npos, agent.Settings().find("Enabled: true"));

  // Action codes: 8 is false, any other code true (read back as 1).
  EXPECT_EQ(0, h.cnx9_Set_ScannerActionsJoke(5));
  EXPECT_EQ(0, h.cnx9_Get_ScannerActionsJoke(&i));
  EXPECT_EQ(1, i);
  EXPECT_EQ(0, h.cnx9_Set_ScannerActionsJoke(3));  // still true: nothing sent
  EXPECT_EQ(4, agent.Count("cnx_settings_calls.set_settings2"));
  EXPECT_EQ(0, h.cnx9_Set_ScannerActionsJoke(8));
  EXPECT_EQ(0, h.cnx9_Get_ScannerActionsJoke(&i));
  EXPECT_EQ(8, i);

  // The curable and incurable actions are one value.
  EXPECT_EQ(0, h.cnx9_Set_AntivirusCurableAction(3));
  EXPECT_EQ(0, h.cnx9_Get_AntivirusIncurableAction(&i));
  EXPECT_EQ(3, i);
  EXPECT_EQ(0, h.cnx9_Set_AntivirusIncurableAction(3));
  EXPECT_EQ(6, agent.Count("cnx_settings_calls.set_settings2"));

  // Strings byte for byte; the URL goes with every later push.
  EXPECT_EQ(0, h.cnx9_Set_AntispamRedirectAddress("spam@example.org"));
  EXPECT_EQ(0, h.cnx9_Get_AntispamRedirectAddress(&s));
  EXPECT_EQ("spam@example.org", s);
  EXPECT_NE(std::string::npos, agent.Settings().find("admin_url: \"https://console:2080/\""));
  EXPECT_EQ(0, Mask());  // setters set no change bits
}

TEST_F(HostTest, EventsSetChangeBits) {
  StartAndConnect();
  auto mask_after = [&](const std::string& text) {
    Push(text);
    EXPECT_EQ("ok", agent.Cmd("ping"));
    int m = 0;
    testkit::WaitFor([&] {
      m = Mask();
      return m != 0;
    }, std::chrono::seconds(30));
    return m;
  };
  EXPECT_EQ(0x40, mask_after("Exchange { antispam { ExactlyAction: 7 } }"));
  EXPECT_EQ(0, Mask());
  int i = 0;
  EXPECT_EQ(0, h.cnx9_Get_AntispamExactlyAction(&i));
  EXPECT_EQ(7, i);
  EXPECT_EQ(0x3, mask_after("Exchange { antivirus { CurableIncurableAction: 2 } }"));
  EXPECT_EQ(0x4, mask_after("Exchange { antivirus { CurableIncurableAction: 2 SuspiciosAction: 1 } }"));
  EXPECT_EQ(static_cast<int>(0x800 | 0x10000),
            mask_after("Exchange { scanner { ActionDialer: true UseHeuristic: true } }"));
  // A value equal to the cached one sets nothing.
  Push("Exchange { antispam { ExactlyAction: 7 } }");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0, Mask());
  // Nothing goes back to the agent.
  EXPECT_EQ(0, agent.Count("cnx_settings_calls.set_settings2"));

  // A reset sets all 32 bits and the reset values.
  ASSERT_EQ("ok", agent.Cmd("push settings_reset"));
  int m = 0;
  testkit::WaitFor([&] { return (m = Mask()) != 0; }, std::chrono::seconds(30));
  EXPECT_EQ(-1, m);
  std::string s;
  EXPECT_EQ(0, h.cnx9_Get_AntispamSubjectPrefix(&s));
  EXPECT_EQ("***SPAM***", s);
  EXPECT_EQ(0, h.cnx9_Get_AntispamProbablyAction(&i));
  EXPECT_EQ(4, i);
  EXPECT_EQ(0, h.cnx9_Get_ScannerActionsRiskware(&i));
  EXPECT_EQ(1, i);
  bool b = false;
  EXPECT_EQ(0, h.cnx9_Get_AntispamBWLEnable(&b));
  EXPECT_TRUE(b);
}

TEST_F(HostTest, AgentClosesThenConfirmsANewConnection) {
  StartAndConnect();
  ASSERT_EQ("ok", agent.Cmd("close"));
  // Reconnecting at once: calls answer 7 until the new connection is confirmed, then 0.
  ASSERT_TRUE(testkit::WaitFor([&] { return agent.Number("connections") == 2; }));
  ASSERT_TRUE(WaitCode(0));
  EXPECT_EQ(2, agent.Count("cnx_callback_control.add_groups"));
  EXPECT_EQ(0, h.cnx9_Set_AntispamDefaultAction(3));
  EXPECT_EQ(1, agent.Count("cnx_settings_calls.set_settings2"));

  // A non-fatal error changes nothing.
  ASSERT_EQ("ok", agent.Cmd("push error nonfatal"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(2, agent.Number("connections"));
  int i = 0;
  EXPECT_EQ(0, h.cnx9_Get_AntispamDefaultAction(&i));
  EXPECT_EQ(3, i);

  // A fatal one reconnects.
  ASSERT_EQ("ok", agent.Cmd("push error fatal"));
  ASSERT_TRUE(testkit::WaitFor([&] { return agent.Number("connections") == 3; }));
  ASSERT_TRUE(WaitCode(0));
  // new_user and unknown services change nothing either.
  ASSERT_EQ("ok", agent.Cmd("push new_user"));
  ASSERT_EQ("ok", agent.Cmd("push no_such_service"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0, h.cnx9_Get_AntispamDefaultAction(&i));
  EXPECT_EQ(3, agent.Number("connections"));
}

TEST_F(HostTest, AgentKilledUntilTheHostConnectsAgain) {
  StartAndConnect();
  agent.Kill();
  ASSERT_TRUE(WaitCode(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(WaitCode(7, 1));
  ASSERT_TRUE(agent.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(WaitCode(7, 1));  // nothing retries on its own
  EXPECT_EQ(0, h.cnx9_Connect(1));
  EXPECT_TRUE(WaitCode(0, 1));
}

TEST_F(HostTest, FreeInEachState) {
  // State 0: nothing to release; then 6 for everything.
  h.cnx9_Free();
  freed = true;
  int i = 0;
  EXPECT_EQ(5, h.cnx9_Get_AntispamDefaultAction(&i));
}

TEST_F(HostTest, FreeWhenConnectedAndReconnecting) {
  StartAndConnect();
  agent.Kill();
  ASSERT_TRUE(WaitCode(7));
  h.cnx9_Free();
  freed = true;
  EXPECT_TRUE(WaitCode(6, 1));
}

TEST_F(HostTest, FreeWhenConnected) {
  StartAndConnect();
  h.cnx9_Free();
  freed = true;
  EXPECT_TRUE(WaitCode(6, 1));
  EXPECT_EQ(6, h.cnx9_Set_AntispamBWL("x"));
}

TEST_F(HostTest, FreeDoesNotWaitForAReconnectionsCalls) {
  setenv("VXL_MGMTLINK_TIMEOUT_MS", "30000", 1);  // read when the client is made: at the first call
  StartAndConnect();
  ASSERT_EQ("ok", agent.Cmd("answer add_groups never"));
  ASSERT_EQ("ok", agent.Cmd("close"));
  ASSERT_TRUE(testkit::WaitFor([&] { return agent.Count("cnx_callback_control.add_groups") == 2; }));
  auto t0 = Clock::now();
  h.cnx9_Free();
  freed = true;
  EXPECT_LT(Ms(t0), 3000);
}

TEST_F(HostTest, FailedAnswersGiveThreeAndKeepTheCacheAsSent) {
  StartAndConnect();
  ASSERT_EQ("ok", agent.Cmd("answer set_settings2 error 4"));
  EXPECT_EQ(3, h.cnx9_Set_AntispamExactlyAction(2));
  int i = -1;
  EXPECT_EQ(0, h.cnx9_Get_AntispamExactlyAction(&i));
  EXPECT_EQ(0, i);  // restored: not sent
  ASSERT_EQ("ok", agent.Cmd("answer set_settings2 normal"));
  EXPECT_EQ(0, h.cnx9_Set_AntispamExactlyAction(2));
  EXPECT_EQ(2, agent.Count("cnx_settings_calls.set_settings2"));

  // No answer: the call's time-out (1.5 s here).
  ASSERT_EQ("ok", agent.Cmd("answer set_settings2 never"));
  auto t0 = Clock::now();
  EXPECT_EQ(3, h.cnx9_Set_AntispamExactlyAction(5));
  EXPECT_GE(Ms(t0), 1400);
  // Late, twice, to unknown ids and undecodable answers leave a working link.
  ASSERT_EQ("ok", agent.Cmd("answer set_settings2 late 100"));
  EXPECT_EQ(0, h.cnx9_Set_AntispamExactlyAction(6));
  ASSERT_EQ("ok", agent.Cmd("answer set_settings2 twice"));
  EXPECT_EQ(0, h.cnx9_Set_AntispamExactlyAction(7));
  ASSERT_EQ("ok", agent.Cmd("answer set_settings2 unknown_id"));
  EXPECT_EQ(0, h.cnx9_Set_AntispamExactlyAction(8));
  ASSERT_EQ("ok", agent.Cmd("answer get_hq_work_mode garbage"));
  int hq = 42;
  EXPECT_EQ(3, h.cnx9_IsHQMode(&hq));
  EXPECT_EQ(42, hq);
  ASSERT_EQ("ok", agent.Cmd("answer get_hq_work_mode normal"));
  EXPECT_EQ(0, h.cnx9_IsHQMode(&hq));
  EXPECT_EQ(1, hq);
}

TEST_F(HostTest, AnAgentThatNeverConfirmsFailsTheAttempt) {
  ASSERT_TRUE(agent.Start());
  ASSERT_EQ("ok", agent.Cmd("confirm off"));
  auto t0 = Clock::now();
  EXPECT_EQ(4, h.cnx9_Connect(0));
  EXPECT_GE(Ms(t0), 1400);
  EXPECT_LT(Ms(t0), 5000);
  ASSERT_EQ("ok", agent.Cmd("confirm on"));
  EXPECT_EQ(0, h.cnx9_Connect(0));
  ASSERT_EQ("ok", agent.Cmd("refuse on"));
  ASSERT_EQ("ok", agent.Cmd("close"));
  ASSERT_TRUE(WaitCode(7));
  ASSERT_EQ("ok", agent.Cmd("refuse off"));
  EXPECT_EQ(0, h.cnx9_Connect(3));
}

TEST_F(HostTest, RawBytesFromTheAgent) {
  StartAndConnect();
  // An empty frame, an internal capsule (info { mess_type: 2 }) whole, split and
  // coalesced, and a frame that is no capsule are skipped: the link stays up.
  for (const char* hex : {"00", "041a020802", "04", "1a02", "0802", "041a02080200041a020802", "03ffffff"}) {
    ASSERT_EQ("ok", agent.Cmd(std::string("raw ") + hex)) << hex;
  }
  EXPECT_EQ(0, h.cnx9_Set_AntispamDefaultAction(1)) << agent.Journal();
  EXPECT_EQ(1, agent.Number("connections"));

  // An announced length above the limit and a prefix that never ends both end
  // the connection; the client connects again.
  ASSERT_EQ("ok", agent.Cmd("raw 818040"));
  ASSERT_TRUE(testkit::WaitFor([&] { return agent.Number("connections") == 2; }));
  ASSERT_TRUE(WaitCode(0));
  ASSERT_EQ("ok", agent.Cmd("raw 808080808080808080"));
  ASSERT_TRUE(testkit::WaitFor([&] { return agent.Number("connections") == 3; }));
  ASSERT_TRUE(WaitCode(0));
  ASSERT_EQ("ok", agent.Cmd("raw ffffffff0f"));
  ASSERT_TRUE(testkit::WaitFor([&] { return agent.Number("connections") == 4; }));
  ASSERT_TRUE(WaitCode(0));
}

}  // namespace
