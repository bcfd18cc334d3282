// vxlstatreset against the store program: the values of each rule of a rules set are reset
// through the management address, one not published yet is waited for, and a bad command line,
// a refused login or a missing rules set end with their exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

const std::string kApp = "/StatApp_1.0/Application Statistics/";
const std::uint32_t kStatistics = 2;  // the Statistics attribute

class StatReset : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_TRUE(console_.Connect(store_));
    for (const char* rule : {"Count", "SumForMin"}) ASSERT_EQ(console_.CreateGroups(kApp + "Rules/Set/" + rule + "/"), 0u);
    ASSERT_EQ(console_.CreateGroups(kApp + "Variables/"), 0u);
  }
  std::uint32_t Publish(const std::string& name, std::uint32_t value) {
    return console_.sync()->SetUInt32Value((kApp + "Variables/" + name).c_str(), value, kStatistics);
  }
  // The tool with the store's management address and root's password.
  testkit::Process Start(const std::vector<std::string>& args,
                         const std::string& password = testkit::StoreOptions::kStorePassword) {
    testkit::Process::Options o;
    o.args = args;
    o.env = {{"KVD_REMOTE_ADDRESS", store_.Remote()}, {"VXL_STORE_PASSWORD", password}};
    return testkit::Process(testkit::BuildBinDir() + "/vxlstatreset", o);
  }
  int Run(const std::vector<std::string>& args, std::string* output = nullptr,
          const std::string& password = testkit::StoreOptions::kStorePassword) {
    testkit::Process p = Start(args, password);
    const int code = p.Wait(60s);
    if (output) *output = p.Output();
    return code;
  }

  testkit::TempRoot root_;
  testkit::Store store_{root_};
  testkit::StoreConsole console_;
};

TEST_F(StatReset, EachRuleOfTheSetIsResetAndOneNotPublishedYetIsWaitedFor) {
  ASSERT_EQ(Publish("Scanned_Count", 5), 0u);
  ASSERT_EQ(Publish("Scanned_SumForMin", 3), 0u);
  ASSERT_EQ(Publish("Clean_Count", 0), 0u);  // reads zero already: reset all the same
  ASSERT_EQ(Publish("Other_Count", 9), 0u);  // a counter not named stays
  // Clean_SumForMin comes after the tool's first round, as a first per-minute report does.
  testkit::Process tool = Start({"--wait", "60", "StatApp_1.0", "Set", "Scanned", "Clean"});
  EXPECT_TRUE(testkit::WaitFor([&] { return tool.Output().find('\n') != std::string::npos || !tool.Running(); }, 60s));
  // its first round found three of the four
  EXPECT_EQ(tool.Output(), "reset 3, waiting for 1\n");
  ASSERT_EQ(Publish("Clean_SumForMin", 4), 0u);
  EXPECT_EQ(tool.Wait(60s), 0) << tool.Output();
  for (const char* name : {"Scanned_Count", "Scanned_SumForMin", "Clean_Count", "Clean_SumForMin"}) {
    EXPECT_EQ(console_.Value(kApp + "Variables/" + name), "0") << name;
    EXPECT_TRUE(store_.WaitTrace("KVD_1.0", "has reset statistics for \"" + kApp + "Variables/" + name + "\""))
        << name;
  }
  EXPECT_EQ(console_.Value(kApp + "Variables/Other_Count"), "9");
}

TEST_F(StatReset, RefusalsAndBadCommandLinesEndWithTheirCodes) {
  ASSERT_EQ(Publish("Scanned_Count", 5), 0u);
  const struct {
    std::vector<std::string> args;
    std::string password;
    int code;
    const char* said;
  } cases[] = {
      {{"StatApp_1.0", "Set"}, testkit::StoreOptions::kStorePassword, 2, "usage: vxlstatreset"},
      {{"--wait", "x", "StatApp_1.0", "Set", "Scanned"}, testkit::StoreOptions::kStorePassword, 2, "usage:"},
      {{"StatApp_1.0", "Set/..", "Scanned"}, testkit::StoreOptions::kStorePassword, 2, "usage:"},
      {{"StatApp_1.0", "Set", "Scanned"}, "wrong", 4, "refused the login"},
      {{"StatApp_1.0", "NoSet", "Scanned"}, testkit::StoreOptions::kStorePassword, 5, "cannot be read"},
      // a variable that never comes within the wait
      {{"--wait", "1", "StatApp_1.0", "Set", "Scanned"}, testkit::StoreOptions::kStorePassword, 1,
       "Scanned_SumForMin did not come within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + c.password : c.password);
    std::string out;
    EXPECT_EQ(Run(c.args, &out, c.password), c.code) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
  }
  // Only the last case reset anything: the counter that was there.
  EXPECT_EQ(console_.Value(kApp + "Variables/Scanned_Count"), "0");
}

}  // namespace
