// The store synchronisation connector against the store client's scripted
// store on loopback: login, binding of the settings object, typed writes by
// path with their write option, and the failure texts.
#include <gtest/gtest.h>

#include "fake_store.h"
#include "support/ms_sync_connector.h"
#include "testkit/testkit.h"

namespace {

// Records what the connector hands to its settings object. The accept flag is the answer given to
// the connector, so a test can make binding fail by clearing it; the client is stored before that
// answer is returned, whichever it is.
class PathSettings : public IVariableContainer {
 public:
  bool BindApplicationGroup(QVN::IBase* client) override {
    // The downcast is unchecked, so it holds only while the connector passes a SyncClient here.
    bound.Assign(static_cast<QVN::MS::SyncClient*>(client));
    return accept;
  }
  void Unbind() override {
    ++unbinds;
    bound.Reset();
  }
  bool accept = true;
  int unbinds = 0;
  CKVDPtr<QVN::MS::SyncClient> bound;
};

// Turns a thrown runtime_error into its text so that tests can compare messages. Exceptions of
// other types pass through and fail the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

class SyncConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = "127.0.0.1:" + std::to_string(testkit::FreePort());
    store_ = std::make_unique<fakestore::FakeStore>(fakestore::FakeStore::Config{});
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_EQ(store_->Start(address_), 0u);
  }
  void TearDown() override {
    // The client goes before the store it talks to. A test may already have disconnected, so a
    // second Disconnect has to be harmless.
    connector_.Disconnect();
    store_.reset();
  }
  testkit::TempRoot root_;
  std::string address_;
  std::unique_ptr<fakestore::FakeStore> store_;
  MSSyncConnectorImpl connector_;
};

TEST_F(SyncConnectorTest, WritesTypedValuesWithOption16) {
  PathSettings settings;
  ASSERT_TRUE(connector_.Connect(&settings, address_.c_str(), "admin", "secret"));
  ASSERT_TRUE(settings.bound);
  EXPECT_NE(connector_.GetTraceManager(), nullptr);
  ms_sync_single_setting i(settings.bound.Get(), "/App_1.0/Settings/Count");
  ms_sync_single_setting b(settings.bound.Get(), "/App_1.0/Settings/On");
  ms_sync_single_setting s(settings.bound.Get(), "/App_1.0/Settings/Name");
  i.SetInt32(-3);
  b.SetBoolean(true);
  // UTF-8 bytes: c3 bc is ü and c3 9f is ß. The comparison after reading back shows that they
  // arrive unchanged.
  s.SetString("Gr\xc3\xbc\xc3\x9f");
  QVN::MS::SyncClient* client = connector_.GetClient();
  CKVDPtr<QVN::MS::Value> v;
  ASSERT_EQ(client->GetValue("/App_1.0/Settings/Count", v.Receive()), 0u);
  std::int32_t n = 0;
  EXPECT_EQ(v->GetInt32(&n), 0u);
  EXPECT_EQ(n, -3);
  // No option is passed anywhere in this test, so the 16 has to come from the write made by the
  // setting class.
  EXPECT_EQ(v->GetAttributes(), 16u);
  ASSERT_EQ(client->GetValue("/App_1.0/Settings/Name", v.Receive()), 0u);
  const char* text = nullptr;
  EXPECT_EQ(v->GetString(&text), 0u);
  EXPECT_STREQ(text, "Gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(v->GetAttributes(), 16u);
  // A store that went away: the write fails with the client's code.
  store_.reset();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The number after "RC = " is left open here.
  EXPECT_EQ(ErrorOf([&] { i.SetInt32(1); }).rfind("Single setting value can not be written. Type: Int32; "
                                                  "Path: /App_1.0/Settings/Count; RC = ", 0),
            0u);
  // Code 0 is what a setting without a client reports, so a lost store has to give something else.
  EXPECT_EQ(ErrorOf([&] { i.SetInt32(1); }).find("RC = 0"), std::string::npos);
  // Disconnects while the local settings object still exists, since TearDown runs after it is gone
  // and its counter could no longer be read.
  connector_.Disconnect();
  EXPECT_EQ(settings.unbinds, 1);
}

TEST_F(SyncConnectorTest, WrongPasswordAnswersFalseAndLeavesSettingsUnbound) {
  PathSettings settings;
  EXPECT_FALSE(connector_.Connect(&settings, address_.c_str(), "admin", "wrong"));
  EXPECT_FALSE(settings.bound);
  PathSettings refusing;
  // The credentials are right this time, so the refusal by the settings object is what must make
  // Connect answer false.
  refusing.accept = false;
  EXPECT_FALSE(connector_.Connect(&refusing, address_.c_str(), "admin", "secret"));
}

// Needs no fixture or store, because the null client must make each setter throw. The full text is
// compared, including the type name that differs per setter.
TEST(SyncSingleSetting, WithoutClientThrowsCodeZero) {
  ms_sync_single_setting s(nullptr, "/A/B");
  EXPECT_EQ(ErrorOf([&] { s.SetInt32(1); }), "Single setting value can not be written. Type: Int32; Path: /A/B; RC = 0");
  EXPECT_EQ(ErrorOf([&] { s.SetBoolean(true); }),
            "Single setting value can not be written. Type: Boolean; Path: /A/B; RC = 0");
  EXPECT_EQ(ErrorOf([&] { s.SetString("x"); }),
            "Single setting value can not be written. Type: String; Path: /A/B; RC = 0");
}

}  // namespace
