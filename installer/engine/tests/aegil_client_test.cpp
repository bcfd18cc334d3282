// The self-protection client against the driver stand-in on its socket in a temporary
// root: the version rule, the state byte, refused parameters, the keeper; and the frame
// readers on a table of bytes.
#include <gtest/gtest.h>

#include "instengine/aegil_client.h"
#include "instutils/aegil.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"
#include "win/types.h"

using namespace setup;

namespace {

class AegilClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vxl::MakeDirs(root / "run/vexlor/dev")); }
  void Start(const std::string& version) {
    driver_.Stop();
    ASSERT_TRUE(driver_.Start(testkit::BuildFile("aegil"),
                              {{"--socket", AegilDevicePath(), "--state", root / "state", "--version", version},
                               {}, "", root / ("aegil" + version + ".log")}));
    ASSERT_TRUE(testkit::WaitFor([&] { return driver_.Output().find("listening") != std::string::npos; }));
  }
  size_t Requests(const std::string& code) {
    std::string out = driver_.Output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("request " + code + "\n", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string State() { return testkit::ReadFile(root / "state"); }

  testkit::TempRoot root;
  testkit::Process driver_;
};

TEST_F(AegilClientTest, VersionRule) {
  EXPECT_EQ(AegilOpenManager(), kAegilInvalidHandle);  // no driver
  struct Case {
    const char* version;
    bool accepted;
  } cases[] = {{"0x10005", true}, {"0x10000", true}, {"0x20000", false}, {"0x1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Start(c.version);
    SetLastError(0);
    intptr_t d = AegilOpenManager();
    EXPECT_EQ(d != kAegilInvalidHandle, c.accepted);
    if (!c.accepted) { EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER); }
    AegilCloseHandle(d);
  }
}

TEST_F(AegilClientTest, StateByteAndRefusedParameters) {
  Start("0x10005");
  ASSERT_TRUE(testkit::WriteFile(root / "state", std::string(1, '\xFF')));
  intptr_t d = AegilOpenManager();
  ASSERT_NE(d, kAegilInvalidHandle);
  uint32_t state = 0;
  EXPECT_TRUE(AegilGetControlState(d, &state));
  EXPECT_EQ(state, 255u);
  size_t before = Requests("0x86070");
  SetLastError(0);
  EXPECT_FALSE(AegilGetControlState(d, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(AegilGetControlState(kAegilInvalidHandle, &state));
  EXPECT_FALSE(AegilSetControlState(kAegilInvalidHandle, 1));
  EXPECT_TRUE(AegilSetControlState(d, 0));
  EXPECT_EQ(State(), std::string(1, '\0'));
  EXPECT_EQ(Requests("0x86070"), before) << "nothing was sent for the refused calls";
  // a request the driver refuses
  EXPECT_FALSE(AegilDeviceIoControl(d, 0x12345, std::string(), 0, nullptr));
  AegilCloseHandle(d);
}

TEST_F(AegilClientTest, KeeperHoldsProtectionOffAndRestoresIt) {
  Start("0x10000");
  InstallAegilClient();
  ASSERT_TRUE(testkit::WriteFile(root / "state", std::string(1, '\1')));
  EXPECT_TRUE(GetSelfProtectionStateViaAegil());
  {
    AegilStateKeeper off(false);
    EXPECT_EQ(State(), std::string(1, '\0'));
    EXPECT_FALSE(GetSelfProtectionStateViaAegil());
  }
  EXPECT_EQ(State(), std::string(1, '\1'));
  SetAegilClient(AegilClient{});
}

TEST(AegilFrames, Readers) {
  auto frame = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(char(c));
    return s;
  };
  struct Case {
    std::string bytes;
    bool sound, ok;
    std::string out;
  } cases[] = {
      {frame({1, 1, 0, 0, 0, 0x7F}), true, true, "\x7F"},
      {frame({0, 0, 0, 0, 0}), true, false, ""},
      {frame({2, 0, 0, 0, 0}), false, false, ""},                // ok is 0 or 1
      {frame({1, 2, 0, 0, 0, 9}), false, false, ""},             // shorter than it says
      {frame({1, 0, 0, 0, 0, 9}), false, false, ""},             // bytes beyond it
      {frame({1, 0x01, 0x10, 0, 0}), false, false, ""},          // 4097 bytes: too long
      {frame({1, 0xFF, 0xFF, 0xFF, 0xFF}), false, false, ""},
      {frame({1, 0}), false, false, ""},
  };
  for (const Case& c : cases) {
    bool ok = false;
    std::string out;
    EXPECT_EQ(ParseAegilAnswer(c.bytes, &ok, &out), c.sound);
    if (c.sound) {
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(out, c.out);
    }
  }
  uint32_t code = 0;
  std::string in;
  EXPECT_TRUE(ParseAegilRequest(frame({0x6C, 0xA0, 0x08, 0, 1, 0, 0, 0, 1}), &code, &in));
  EXPECT_EQ(code, kAegilSetState);
  EXPECT_EQ(in, "\x01");
  EXPECT_FALSE(ParseAegilRequest(frame({0x6C, 0xA0, 0x08, 0, 2, 0, 0, 0, 1}), &code, &in));
}

}  // namespace
