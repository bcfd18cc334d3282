// The per-host settings client against a real store: reads, writes by level, copies that
// share one connection, and calls after the connection was closed.
#include <gtest/gtest.h>

#include <thread>

#include "adminconsole/console.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

const char kRootPassword[] = "admin-client-root-pw";
const char kPath[] = "/AdminWebConsole_1.0/Client Test/Text";
const char kNumber[] = "/AdminWebConsole_1.0/Client Test/Number";

struct ClientTest : ::testing::Test {
  testkit::TempRoot root;
  std::unique_ptr<testkit::Store> store;
  testkit::StoreConsole rc;
  void SetUp() override {
    testkit::StoreOptions so;
    so.password = kRootPassword;
    store.reset(new testkit::Store(root, so));
    ASSERT_TRUE(store->Start()) << store->Output();
    ASSERT_TRUE(rc.Connect(*store));
    ASSERT_EQ(rc.SetString(kPath, "first"), 0u);
    ASSERT_EQ(rc.SetUInt32(kNumber, 5), 0u);
  }
};

}  // namespace

TEST_F(ClientTest, WritesFollowTheLevel) {
  struct Case {
    std::int32_t level;
    bool writes;
  };
  for (const Case& k : {Case{0, true}, Case{1, false}, Case{2, true}, Case{7, false}, Case{-1, false}}) {
    SCOPED_TRACE(k.level);
    ADMIN_WC::MSSettingsClient client;
    ASSERT_EQ(client.Initialize(store->Remote(), "root", kRootPassword), 0u);
    client.SetUserLevel(k.level);
    // A copy shares the connection and the level.
    ADMIN_WC::MSSettingsClient copy(client);
    std::string text;
    ASSERT_TRUE(copy.GetSetting(kPath, &text));
    EXPECT_EQ(text, "first");
    std::uint32_t n = 0;
    ASSERT_TRUE(copy.GetSetting(kNumber, &n));
    EXPECT_EQ(n, 5u);
    const std::uint32_t want = k.writes ? 0u : 8u;
    EXPECT_EQ(copy.SetSetting(kPath, std::string("by ") + std::to_string(k.level)), want);
    EXPECT_EQ(copy.SetSetting(kNumber, 9u), want);
    EXPECT_EQ(rc.Value(kPath), k.writes ? "by " + std::to_string(k.level) : "first");
    ASSERT_EQ(rc.SetString(kPath, "first"), 0u);
    ASSERT_EQ(rc.SetUInt32(kNumber, 5), 0u);
  }
}

TEST_F(ClientTest, LoginResults) {
  ADMIN_WC::MSSettingsClient client;
  EXPECT_EQ(client.Initialize(store->Remote(), "root", "wrong"), 8u);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.Initialize("127.0.0.1:" + std::to_string(testkit::FreePort()), "root", kRootPassword), 7u);
  std::string text;
  EXPECT_FALSE(client.GetSetting(kPath, &text));
  EXPECT_EQ(client.SetSetting(kPath, std::string("x")), 7u);
}

// After Disconnect every copy fails at once, on any thread, and writes nothing.
TEST_F(ClientTest, CallsAfterDisconnect) {
  ADMIN_WC::MSSettingsClient client;
  ASSERT_EQ(client.Initialize(store->Remote(), "root", kRootPassword), 0u);
  client.SetUserLevel(0);
  ADMIN_WC::MSSettingsClient copy(client);
  std::atomic<int> reads{0};
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      std::string t;
      if (copy.GetSetting(kPath, &t)) ++reads;
    }
  });
  client.Disconnect();
  reader.join();
  EXPECT_FALSE(copy.IsConnected());
  std::string text;
  EXPECT_FALSE(copy.GetSetting(kPath, &text));
  EXPECT_EQ(copy.SetSetting(kPath, std::string("late")), 7u);
  std::thread other([&] { EXPECT_EQ(copy.SetSetting(kNumber, 1u), 7u); });
  other.join();
  EXPECT_EQ(rc.Value(kPath), "first");
}
