// Typed settings, localized words and statistics bindings read through the
// real bus from a scripted store.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_store.h"
#include "support/mb_connector.h"
#include "support/mb_settings.h"
#include "testkit/testkit.h"
#include "app_settings.h"

using msgbustest::FakeStore;
using msgbustest::StoredValue;
using std::chrono::seconds;

namespace {

// Makes a value with just its type tag set; the helpers below fill the one field that belongs to
// the tag.
StoredValue Typed(int type) {
  StoredValue s;
  s.type = type;
  return s;
}
StoredValue I32(std::int32_t v) { auto s = Typed(QVN::KVD::VT_INT32); s.i32 = v; return s; }
StoredValue U32(std::uint32_t v) { auto s = Typed(QVN::KVD::VT_UINT32); s.u32 = v; return s; }
StoredValue Bool(bool v) { auto s = Typed(QVN::KVD::VT_BOOLEAN); s.b = v; return s; }
StoredValue Str(const std::string& v) { auto s = Typed(QVN::KVD::VT_STRING); s.text = v; return s; }
StoredValue Pw(const std::string& v) { auto s = Typed(QVN::KVD::VT_PASSWORD); s.text = v; return s; }

using supporttest::AppSettings;

// Starts a scripted store and connects before each test, so settings_.app is bound when the test
// body begins. settings_ is a member and therefore outlives the Disconnect in TearDown, which
// calls its Unbind.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testkit::FreePort();
    ::setenv("KVD_LOCAL_ADDRESS", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    ASSERT_EQ(store_.Start(port_), 0u);
    const std::string s = VXL_BUILD_BIN_DIR;
    ASSERT_TRUE(connector().Connect("VexlorScanSrv_1.0", &settings_, std::u16string(s.begin(), s.end())));
    // A test may announce a change with TellChange, so the session that carries notifications has
    // to be up before the body runs.
    ASSERT_TRUE(store_.WaitNotificationsReady());
  }
  void TearDown() override {
    connector().Disconnect();
    store_.Stop();
    ::unsetenv("KVD_LOCAL_ADDRESS");
  }
  static CMBConnectorImpl& connector() { return tvk::singleton<CMBConnectorImpl>::instance(); }
  // Returns the text of the error, or "no error" when nothing was thrown. Exceptions that are not
  // a std::runtime_error pass through and fail the test.
  static std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  }

  testkit::TempRoot root_;
  int port_ = 0;
  FakeStore store_;
  AppSettings settings_;
  const std::string base_ = "/VexlorScanSrv_1.0/Application Settings/";
};

TEST_F(SettingsTest, ReadsEveryTypedSetting) {
  store_.SetValue(base_ + "I", I32(-7));
  // Above 2147483647, the largest signed 32-bit value, so a reading that went through a signed
  // type would show.
  store_.SetValue(base_ + "U", U32(4000000000u));
  store_.SetValue(base_ + "B", Bool(true));
  store_.SetValue(base_ + "Deep/Er/S", Str("gr\xc3\xbc\xc3\x9f"));
  // The same path that AppSettings::BindRootGroup opens, starting from the root group.
  store_.SetValue("/KVD_1.0/Security/Users/root/Password", Pw("secret"));
  CMBSingleSetting i("I", settings_.app.Get(), "Application Settings");
  CMBSingleSetting u("U", settings_.app.Get(), "Application Settings");
  CMBSingleSetting b("B", settings_.app.Get(), "Application Settings");
  // The group argument may name several levels; each part between slashes is a group of its own.
  CMBSingleSetting s("S", settings_.app.Get(), "Application Settings/Deep/Er");
  EXPECT_EQ(i.GetInt32(), -7);
  EXPECT_EQ(u.GetUInt32(), 4000000000u);
  EXPECT_TRUE(b.GetBoolean());
  EXPECT_EQ(s.GetString(), "gr\xc3\xbc\xc3\x9f");
  // The four UTF-8 bytes become two UTF-16 units, so the wide reading has to convert and not just
  // widen.
  EXPECT_EQ(s.ReadWString(), u"gr\u00fc\u00df");
  EXPECT_EQ(GetVariablePath(s.m_variable), base_ + "Deep/Er/S");
  EXPECT_EQ(settings_.password.GetPassword(), "secret");
}

TEST_F(SettingsTest, ExactTextsForMissingAndMistypedValues) {
  store_.SetValue(base_ + "B", Bool(true));
  CMBSingleSetting b("B", settings_.app.Get(), "Application Settings");
  CMBSingleSetting missing("Missing", settings_.app.Get(), "Application Settings");
  CMBSingleSetting empty;
  // The variable exists but holds a boolean, so the bus answers every other type with code 5.
  EXPECT_EQ(ErrorOf([&] { b.GetInt32(); }),
            "Single setting value can not be read. Type: Int32; Path: " + base_ + "B; RC = 5");
  EXPECT_EQ(ErrorOf([&] { b.GetUInt32(); }),
            "Single setting value can not be read. Type: UInt32; Path: " + base_ + "B; RC = 5");
  EXPECT_EQ(ErrorOf([&] { b.ReadWString(); }),
            "Single setting value can not be read. Type: String; Path: " + base_ + "B; RC = 5");
  EXPECT_EQ(ErrorOf([&] { b.GetPassword(); }),
            "Single setting value can not be read. Type: Password; Path: " + base_ + "B; RC = 5");
  // A variable that is not there has a text of its own and RC = 0, since no read took place. Its
  // full path is still reported.
  EXPECT_EQ(ErrorOf([&] { missing.GetBoolean(); }),
            "Single setting value is not presented. Path: " + base_ + "Missing; RC = 0");
  // A default-constructed setting has no path to report, so that part stays empty.
  EXPECT_EQ(ErrorOf([&] { empty.GetString(); }), "Single setting value is not presented. Path: ; RC = 0");
}

TEST_F(SettingsTest, LocalizedWordFollowsCurrentLocale) {
  const std::string loc = "/VexlorScanSrv_1.0/Application Localization/";
  store_.SetValue(loc + "CurrentLocale", Str("en"));
  store_.SetValue(loc + "en/Blocked", Str("Blocked"));
  store_.SetValue(loc + "de/Blocked", Str("Gesperrt"));
  CKVDPtr<QVN::MB::Group> group;
  ASSERT_EQ(settings_.app->GetGroup("Application Localization", group.Receive()), 0u);
  mb_localized_word word;
  // The word is looked up under the locale that CurrentLocale names: "en" leads to en/Blocked.
  word.Bind("Blocked", group.Get());
  EXPECT_EQ(word.GetValue(), u"Blocked");
  // A peer that is not the store gets no notifications session.
  for (const char* name : {"Intruder", "KVD"}) {
    xferpeer::ScriptedClient::Options o;
    o.name = name;
    xferpeer::ScriptedClient peer(o);
    peer.Connect(store_.AppAddress(), "", "");
    EXPECT_TRUE(peer.WaitState(QVN::TRANSFERLIB::AuthorizationFailed)) << name;
  }
  store_.SetValue(loc + "CurrentLocale", Str("de"));
  msgbustest::Event e{loc + "CurrentLocale", "/VexlorScanSrv_1.0/", QVN::KVD::EVENT_CHANGED,
                      QVN::KVD::ENTITY_VARIABLE, Str("de")};
  // Changing the scripted store's value is not enough here; the event tells the bus about it. It
  // arrives in the background, hence the wait below.
  ASSERT_TRUE(store_.TellChange(e));
  EXPECT_TRUE(testkit::WaitFor([&] { return word.GetValue() == u"Gesperrt"; }, seconds(20)));
  mb_localized_word unbound;
  EXPECT_EQ(ErrorOf([&] { unbound.GetValue(); }), "Localized word value is not presented. Path: ; RC = 0");
  word.Unbind();
}

// Beta gets no Window and must be left out, while Alpha and Gamma around it keep their order.
TEST_F(SettingsTest, StatisticsRulesAddedInListOrderSkippingIncompleteOnes) {
  const std::string st = "/VexlorScanSrv_1.0/Application Statistics/";
  store_.AddGroup(st + "Variables");
  for (const char* rule : {"Alpha", "Beta", "Gamma"}) {
    const std::string g = st + "Rules/CountRulesSet/" + rule;
    store_.AddGroup(g);
    store_.SetValue(g + "/Type", U32(1));
    store_.SetValue(g + "/Interval", U32(60));
    store_.SetValue(g + "/Rate", U32(1));
    if (std::string(rule) != "Beta") store_.SetValue(g + "/Window", U32(10));
  }
  CKVDPtr<QVN::MB::Group> stats, rules, set;
  ASSERT_EQ(settings_.app->GetGroup("Application Statistics", stats.Receive()), 0u);
  ASSERT_EQ(stats->GetGroup("Rules", rules.Receive()), 0u);
  ASSERT_EQ(rules->GetGroup("CountRulesSet", set.Receive()), 0u);
  const auto read = CMBStatisticsBinding::ReadRules(set.Get());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].name, "Alpha");
  EXPECT_EQ(read[1].name, "Gamma");
  EXPECT_EQ(read[1].window, 10u);

  CMBStatisticsBinding scanned;
  // A value other than 0, so that the check after Bind shows that the counter was reset.
  scanned.m_counter = 5;
  scanned.Bind("ScannedObjects", "CountRulesSet", stats.Get());
  ASSERT_TRUE(scanned.m_variable);
  EXPECT_EQ(scanned.m_variable->GetType(), 2);
  EXPECT_EQ(scanned.m_counter, 0u);
  CKVDPtr<QVN::statman::StringList> names;
  ASSERT_EQ(scanned.m_variable->GetSettingNames(names.Receive()), 0);
  // One setting name for each rule that was taken: Alpha and Gamma.
  ASSERT_EQ(names->GetCount(), 2u);

  CMBStatisticsBinding version, loading, unknownSet;
  version.BindVersionInfo(stats.Get());
  ASSERT_TRUE(version.m_variable);
  EXPECT_EQ(version.m_variable->GetType(), 6);
  loading.BindLoading(stats.Get());  // no "LoadingRulesSet" group at the store: still opened by the bus
  // Without the name of a rule set nothing is bound, and m_variable stays null.
  unknownSet.Bind("X", nullptr, stats.Get());
  EXPECT_FALSE(unknownSet.m_variable);
}

}  // namespace
