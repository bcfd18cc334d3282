// The store fixture against the real store program: started on free ports,
// reached through the bus and the store client, its trace records read back,
// stopped, started again on the same ports and killed.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "testkit/store.h"

using namespace std::chrono_literals;

namespace {

class StoreFixture : public ::testing::Test {
 protected:
  testkit::TempRoot root;
  testkit::Store store{root};
};

TEST_F(StoreFixture, ValuesGoInThroughTheBusAndComeBackThroughTheStoreClient) {
  ASSERT_TRUE(store.Start()) << store.Output();
  EXPECT_NE(store.port(), store.remotePort());
  store.Join();
  ASSERT_TRUE(testkit::StoreSet({{"/Fixture_1.0/Settings/LogLevel", 3}, {"/Fixture_1.0/Settings/Other", 7}}));
  EXPECT_EQ(testkit::StoreGet({"/Fixture_1.0/Settings/LogLevel", "/Fixture_1.0/Settings/None"}),
            (std::map<std::string, std::string>{{"/Fixture_1.0/Settings/LogLevel", "3"},
                                                {"/Fixture_1.0/Settings/None", "-"}}));
  EXPECT_EQ(testkit::StoreGroups("/Fixture_1.0"), std::vector<std::string>{"Settings"});

  testkit::StoreConsole console;
  ASSERT_TRUE(console.Connect(store)) << store.Output();
  EXPECT_EQ(console.Value("/Fixture_1.0/Settings/Other"), "7");
  EXPECT_EQ(console.Value("/Fixture_1.0/Settings/Missing"), "-");
  ASSERT_EQ(console.SetString("/Fixture_1.0/Application Settings/Deep/Name", "a=b c"), 0u);
  ASSERT_EQ(console.SetBoolean("/Fixture_1.0/Application Settings/On", true), 0u);
  EXPECT_EQ(testkit::StoreValue("/Fixture_1.0/Application Settings/Deep/Name"), "a=b c");
  EXPECT_EQ(testkit::StoreValue("/Fixture_1.0/Application Settings/On"), "true");

  testkit::StoreConsole wrong;
  EXPECT_EQ(wrong.Connect(store.Remote(), "root", "not-the-password"), 8u);
}

TEST_F(StoreFixture, TraceRecordsAreReadBackBothWays) {
  ASSERT_TRUE(store.Start()) << store.Output();
  testkit::StoreConsole console;
  ASSERT_TRUE(console.Connect(store)) << store.Output();
  store.Join();
  int rc = -1;
  testkit::StoreCtl({"trace", "1", "fixture record one", "trace", "9", "below the level", "trace", "2",
                     "fixture record two"},
                    &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(store.WaitTrace("TestStoreCtl_1.0", "fixture record", 2)) << store.Output();
  const auto saved = store.Traces("TestStoreCtl_1.0");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_NE(saved[0].find("fixture record one"), std::string::npos) << saved[0];
  const auto read = console.WaitTraces("TestStoreCtl_1.0", "record two", 1);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].level, 2);
  EXPECT_EQ(read[0].instance, "TestStoreCtl_1.0");
}

TEST_F(StoreFixture, StopsInOrderRestartsOnTheSamePortsAndIsKilled) {
  ASSERT_TRUE(store.Start()) << store.Output();
  store.Join();
  ASSERT_TRUE(testkit::StoreSet({{"/Fixture_1.0/Settings/Kept", 5}}));
  const int port = store.port(), remote = store.remotePort();
  EXPECT_EQ(store.Stop(), 0) << store.Output();
  ASSERT_TRUE(store.Start()) << store.Output();
  EXPECT_EQ(store.port(), port);
  EXPECT_EQ(store.remotePort(), remote);
  EXPECT_EQ(testkit::StoreValue("/Fixture_1.0/Settings/Kept"), "5");
  store.Kill();
  EXPECT_FALSE(store.Running());
  EXPECT_NE(store.Output().find("listening for applications on " + store.Address()), std::string::npos);
}

}  // namespace
