// The settings model against the store program: default_settings.xml loaded
// by the settings tool, changes made through the management address, log
// texts read back from the trace database.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "scan_store.h"
#include "scanservice/app_settings.h"
#include "support/string_helpers.h"

using namespace scantest;

namespace {

std::u16string BinFolder() {
  const std::string s = VXL_BUILD_BIN_DIR;
  return std::u16string(s.begin(), s.end());
}

template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Records the central link's setter calls and answers a set code.
class FakePush : public ICentralSettingsPush {
 public:
  std::int32_t SetInt(const char* function, std::int32_t value) override {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(std::string(function) + "=" + std::to_string(value));
    return answer;
  }
  std::int32_t SetText(const char* function, const char* value) override {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(std::string(function) + "='" + value + "'");
    return answer;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<std::int32_t> answer{0};
};

class ScanSettings : public ::testing::Test {
 protected:
  void TearDown() override { connector().Disconnect(); }
  static CMBConnectorImpl& connector() { return tvk::singleton<CMBConnectorImpl>::instance(); }
  bool Join() { return connector().Connect("VexlorScanSrv_1.0", &settings_, BinFolder()); }
  void StartWithDefaults() {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_EQ(store_.SetUInt32(kApp + "Settings/LogLevel", 3), 0u);
  }
  // Waits until the profile table holds (or lacks) the name.
  bool WaitProfile(const std::string& name, bool present) {
    return testkit::WaitFor([&] {
      auto names = settings_.ProfileNames();
      return (std::find(names.begin(), names.end(), name) != names.end()) == present;
    });
  }

  testkit::TempRoot root_;
  ScanStore store_{root_};
  CMBApplicationSettings settings_;
};

TEST_F(ScanSettings, JoinBindsTheDefaultsAndResolvesProfilesByExactName) {
  StartWithDefaults();
  ASSERT_EQ(store_.SetBoolean(kProfiles + "Mail/Antispam/AntispamEnable", false), 0u);
  ASSERT_TRUE(Join());
  EXPECT_EQ(settings_.ProfileNames(), (std::vector<std::string>{"Default", "Mail"}));
  EXPECT_EQ(settings_.DefaultProfile().first, "Default");
  ASSERT_NE(settings_.DefaultProfile().second, nullptr);

  struct Case {
    std::string asked, got;
  } cases[] = {{"Mail", "Mail"}, {"Web", "Default"}, {"mail", "Default"}, {"", "Default"}};
  for (auto& c : cases) {
    auto e = settings_.get_SettingsProfile(c.asked);
    EXPECT_EQ(e.first, c.got) << c.asked;
    ASSERT_NE(e.second, nullptr);
  }
  EXPECT_FALSE(settings_.get_SettingsProfile("Mail").second->AntispamEnable.GetBoolean());
  EXPECT_TRUE(settings_.get_SettingsProfile("Web").second->AntispamEnable.GetBoolean());

  // Every typed setting of the defaults reads with its type.
  EXPECT_TRUE(settings_.UseMultipleProfiles.GetBoolean());
  EXPECT_EQ(settings_.CentralManagementMode.GetInt32(), 0);
  EXPECT_EQ(settings_.WaitSETimeout.GetUInt32(), 60u);
  EXPECT_EQ(settings_.DefaultProfileName.GetString(), "Default");
  EXPECT_TRUE(settings_.NotifSpamEnabled.GetBoolean());
  EXPECT_EQ(settings_.ProductModules.GetWString(), u"");
  auto p = settings_.DefaultProfile().second;
  EXPECT_FALSE(p->ScannerTreatPswrdArchivesAsBad.GetBoolean());
  EXPECT_EQ(p->AntispamDefaultScoreMax.GetInt32(), 2147483647);
  EXPECT_EQ(p->AntispamFlags.GetUInt32(), 789505u);
  EXPECT_EQ(p->UrlFilteringMode.GetUInt32(), 0u);
  EXPECT_EQ(p->AntivirusFileNameSuffix.GetWString(), u"_infected.txt");
  // A profile read once: a value changed later is read live.
  ASSERT_EQ(store_.SetInt32(kProfiles + "Default/Antivirus/AntivirusCurableAction", 5), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return p->AntivirusCurableAction.GetInt32() == 5; }));
  // Statistics are bound with their rules.
  EXPECT_TRUE(settings_.ScannedObjects.m_variable);
  EXPECT_TRUE(settings_.ExecutionLoading.m_variable);
  EXPECT_TRUE(settings_.FullVersionInfo.m_variable);
  EXPECT_TRUE(settings_.RootPassword.m_variable);
}

TEST_F(ScanSettings, WordsAndTemplateVariables) {
  StartWithDefaults();
  ASSERT_TRUE(Join());
  TemplateVariables map;
  settings_.AddStandardTemplateVariables(map);
  EXPECT_EQ(map[u"ApplicationName"], u"Vexlor for QRS");
  // The installed line break is a mail's and the event log's: CR LF.
  EXPECT_EQ(map[u"NewLine"], std::u16string(u"\x000D\x000A"));
  EXPECT_EQ(map[u"FEFF"], std::u16string(1, u'\xFEFF'));

  struct DataCase {
    std::int32_t type;
    std::u16string word;
  } types[] = {{0, u"Unknown data type"}, {1, u"File"}, {2, u"Message"}, {3, u"Unknown data type"}};
  for (auto& c : types) {
    settings_.AddDataTypeTemplateVariable(c.type, map);
    EXPECT_EQ(map[u"DataType"], c.word) << c.type;
  }
  const std::u16string actions[] = {u"moved to quarantine", u"deleted",        u"skipped",    u"cured",
                                    u"changed subject",     u"blocked",        u"trusted",    u"redirected",
                                    u"marked as junk",      u"moved to quarantine", u"unknown action"};
  for (int a = 0; a <= 10; ++a) {
    settings_.AddScanActionTemplateVariable(a, map);
    EXPECT_EQ(map[u"ScanAction"], actions[a]) << a;
  }
  settings_.AddScanActionTemplateVariable(-1, map);
  EXPECT_EQ(map[u"ScanAction"], u"unknown action");
  EXPECT_EQ(map.size(), 5u);  // one value per name, the last written

  struct CatCase {
    std::int32_t category;
    std::u16string word;
  } cats[] = {{-1, u"Unknown category"}, {0, u"Malware"}, {3, u"Violence"}, {12, u"E-mail"},
              {16, u"User trust list"}, {17, u"Unknown category"}};
  for (auto& c : cats) EXPECT_EQ(settings_.GetUrlCategoryWord(c.category), c.word) << c.category;

  // The words follow the current locale.
  ASSERT_EQ(store_.SetString(kApp + "Application Localization/deu/Blocked", "gesperrt"), 0u);
  ASSERT_EQ(store_.SetString(kApp + "Application Localization/CurrentLocale", "deu"), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] {
    settings_.AddScanActionTemplateVariable(5, map);
    return map[u"ScanAction"] == u"gesperrt";
  }));
  // A word the new locale lacks raises the word reader's error. Each word
  // follows the locale on its own notification, so this one may come later.
  EXPECT_TRUE(testkit::WaitFor([&] {
    return ErrorOf([&] { settings_.GetUrlCategoryWord(0); }).find("Localized word value is not presented. Path: ") !=
           std::string::npos;
  })) << ErrorOf([&] { settings_.GetUrlCategoryWord(0); });
}

// The result of a set made right after a failed join. The failed join's
// application session may still be subscribed without its notification
// connection (its start or its end still under way on a loaded machine); the
// store then refuses changes below it with 6 until the session is gone.
template <class F>
std::uint32_t AfterFailedJoin(F set) {
  std::uint32_t r = 6;
  testkit::WaitFor([&] { return (r = set()) != 6; }, std::chrono::seconds(30), std::chrono::milliseconds(100));
  return r;
}

TEST_F(ScanSettings, JoinFailuresAndMissingValues) {
  ASSERT_TRUE(store_.Start(false)) << store_.Output();
  // No application group parts: the join fails.
  ASSERT_EQ(store_.SetBoolean(kSettings + "UseMultipleProfiles", true), 0u);
  ASSERT_EQ(store_.SetUInt32(kApp + "Application Statistics/Rules/CountRulesSet/Count/Type", 1), 0u);
  EXPECT_FALSE(Join());
  // Localization present, Profiles missing: fails.
  ASSERT_EQ(AfterFailedJoin([&] { return store_.SetString(kApp + "Application Localization/CurrentLocale", "eng"); }),
            0u);
  EXPECT_FALSE(Join());
  // Profiles present, DefaultProfileName missing: fails, and is logged.
  ASSERT_EQ(AfterFailedJoin([&] { return store_.SetInt32(kProfiles + "Default/Antivirus/AntivirusCurableAction", 3); }),
            0u);
  EXPECT_FALSE(Join());
  EXPECT_TRUE(settings_.ProfileNames().empty());
  // With the name the join succeeds, without Notifications.
  ASSERT_EQ(AfterFailedJoin([&] { return store_.SetString(kSettings + "DefaultProfileName", "Default"); }), 0u);
  ASSERT_TRUE(Join());
  EXPECT_EQ(settings_.ProfileNames(), (std::vector<std::string>{"Default"}));
  EXPECT_NE(ErrorOf([&] { settings_.NotifSpamEnabled.GetBoolean(); })
                .find("Single setting value is not presented. Path: /VexlorScanSrv_1.0/Application Settings/"
                      "Notifications/NotifSpamEnabled; RC = "),
            std::string::npos);
  // A value of another type.
  EXPECT_NE(ErrorOf([&] { settings_.UseMultipleProfiles.GetInt32(); })
                .find("Single setting value can not be read. Type: Int32; Path: /VexlorScanSrv_1.0/Application "
                      "Settings/UseMultipleProfiles; RC = "),
            std::string::npos);
  // A profile without Scanner: built, its scanner variables cannot be read.
  auto p = settings_.DefaultProfile().second;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->AntivirusCurableAction.GetInt32(), 3);
  EXPECT_NE(ErrorOf([&] { p->ScannerFlags.GetInt32(); }).find("Single setting value is not presented"), std::string::npos);
  EXPECT_FALSE(settings_.get_groups_for_update());
  EXPECT_EQ(store_.WaitTraces("VXLScanAgent from KVD: can't get \"Antispam\" group for update!").size(), 1u);
  settings_.stop_update();
}

TEST_F(ScanSettings, ProfileGroupsAddedAndRemovedAreFollowed) {
  StartWithDefaults();
  ASSERT_EQ(store_.SetBoolean(kProfiles + "Mail/Antispam/AntispamEnable", false), 0u);
  ASSERT_TRUE(Join());
  ASSERT_EQ(settings_.add_profiles_group_listener(), 0u);

  ASSERT_EQ(store_.SetBoolean(kProfiles + "Web/Filtering/FilteringEnable", true), 0u);
  ASSERT_TRUE(WaitProfile("Web", true));
  EXPECT_EQ(store_.WaitTraces("Add Profile = Web").size(), 1u);
  EXPECT_EQ(store_.WaitTraces("Push on add a group with Path = /VexlorScanSrv_1.0/Application Settings/Profiles/Web/").size(), 1u);
  EXPECT_TRUE(testkit::WaitFor([&] {
    auto w = settings_.get_SettingsProfile("Web");
    return w.first == "Web" && w.second->FilteringEnable.GetBoolean();
  }));

  // A group inside a profile changes nothing.
  ASSERT_EQ(store_.CreateGroup(kProfiles + "Web/Extra/"), 0u);
  settings_.Flush();

  // A request holding Mail keeps it after the removal.
  auto held = settings_.get_SettingsProfile("Mail");
  ASSERT_EQ(held.first, "Mail");
  ASSERT_EQ(store_.RemoveGroup(kProfiles + "Mail/"), 0u);
  ASSERT_TRUE(WaitProfile("Mail", false));
  EXPECT_EQ(settings_.get_SettingsProfile("Mail").first, "Default");
  EXPECT_NO_THROW(held.second->AntispamEnable.m_variable.Get());
  EXPECT_EQ(store_.WaitTraces("Remove Profile = Mail").size(), 1u);

  // Removed and created again: a new profile of that name.
  ASSERT_EQ(store_.RemoveGroup(kProfiles + "Web/"), 0u);
  ASSERT_EQ(store_.SetBoolean(kProfiles + "Web/Antispam/AntispamEnable", false), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] {
    auto w = settings_.get_SettingsProfile("Web");
    if (w.first != "Web") return false;
    try {
      return !w.second->AntispamEnable.GetBoolean();
    } catch (...) {
      return false;
    }
  }));

  // The default profile's group cannot be removed: the store refuses it.
  EXPECT_NE(store_.RemoveGroup(kProfiles + "Default/"), 0u);
  auto groups = store_.GroupsOf(kProfiles);
  EXPECT_NE(std::find(groups.begin(), groups.end(), "Default"), groups.end());
  settings_.Flush();
  EXPECT_EQ(settings_.get_SettingsProfile("Default").first, "Default");

  // Without a readable DefaultProfileName the removal is allowed, and logged.
  ASSERT_EQ(store_.RemoveVariable(kSettings + "DefaultProfileName"), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return ErrorOf([&] { settings_.DefaultProfileName.GetString(); }) != "no error"; }));
  EXPECT_EQ(store_.RemoveGroup(kProfiles + "Default/"), 0u);
  EXPECT_TRUE(WaitProfile("Default", false));
  EXPECT_GE(store_.WaitTraces("Single setting value is not presented. Path: /VexlorScanSrv_1.0/Application "
                              "Settings/DefaultProfileName")
                .size(),
            1u);
}

TEST_F(ScanSettings, DefaultProfileChangesArePushedToTheCentralLink) {
  StartWithDefaults();
  ASSERT_EQ(store_.SetInt32(kProfiles + "Mail/Antivirus/AntivirusCurableAction", 3), 0u);
  ASSERT_TRUE(Join());
  ASSERT_EQ(settings_.add_profiles_group_listener(), 0u);
  FakePush push;
  settings_.set_central_push(&push);
  ASSERT_TRUE(settings_.get_groups_for_update());
  ASSERT_TRUE(settings_.add_listeners_for_update());

  ASSERT_EQ(store_.SetBoolean(kProfiles + "Default/Antispam/AntispamBWLEnable", true), 0u);
  ASSERT_EQ(store_.SetString(kProfiles + "Default/Antispam/AntispamSubjectPrefix", "[spam]"), 0u);
  ASSERT_EQ(store_.SetInt32(kProfiles + "Default/Antivirus/AntivirusIncurableAction", -4), 0u);
  ASSERT_EQ(store_.SetBoolean(kProfiles + "Default/Scanner/ScannerTreatPswrdArchivesAsBad", true), 0u);
  // Not pushed: a variable outside the table, and a change in another profile.
  ASSERT_EQ(store_.SetUInt32(kProfiles + "Default/Antispam/AntispamFlags", 1), 0u);
  ASSERT_EQ(store_.SetInt32(kProfiles + "Mail/Antivirus/AntivirusCurableAction", 1), 0u);
  const std::vector<std::string> expected = {
      "cnx9_Set_AntispamBWLEnable=1", "cnx9_Set_AntispamSubjectPrefix='[spam]'",
      "cnx9_Set_AntivirusIncurableAction=-4", "cnx9_Set_ScannerTreatPswrdArchivesAsBad=1"};
  ASSERT_TRUE(testkit::WaitFor([&] { return push.Calls().size() >= 4; })) << push.Calls().size();
  // Let the two changes that push nothing arrive too.
  ASSERT_EQ(store_.SetInt32(kProfiles + "Default/Scanner/ScannerActionsJoke", 7), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return push.Calls().size() >= 5; }));
  auto calls = push.Calls();
  calls.pop_back();
  EXPECT_EQ(calls, expected);
  EXPECT_GE(store_.WaitTraces("SET_FROM_KVD_TO_HQ_PROP_BOOL: try AntispamBWLEnable = 1").size(), 1u);
  EXPECT_GE(store_.WaitTraces("SET_FROM_KVD_TO_HQ_PROP_STR: AntispamSubjectPrefix = [spam]").size(), 1u);
  EXPECT_GE(store_.WaitTraces("SET_FROM_KVD_TO_HQ_PROP_INT: AntivirusIncurableAction = -4").size(), 1u);

  // Answers other than 0 are logged with their names.
  struct Case {
    std::int32_t answer;
    const char* name;
  } cases[] = {{5, "HQINFO_SENDER_API_CLIENT_NOT_CONNECTED"}, {12, "HQINFO_SENDER_API_UNEXPECTED_ERROR"}};
  std::int32_t v = 0;
  for (auto& c : cases) {
    push.answer = c.answer;
    ASSERT_EQ(store_.SetInt32(kProfiles + "Default/Antispam/AntispamDefaultAction", ++v), 0u);
    auto t = store_.WaitTraces(c.name);
    ASSERT_EQ(t.size(), 1u) << c.name;
    EXPECT_EQ(t[0].level, 0);
  }
  // The link gone: nothing reaches it, the change is logged as disconnected.
  settings_.set_central_push(nullptr);
  const std::size_t before = push.Calls().size();
  ASSERT_EQ(store_.SetBoolean(kProfiles + "Default/Antispam/AntispamEnable", false), 0u);
  EXPECT_EQ(store_.WaitTraces("HQINFO_SENDER_API_CLIENT_DISCONNECTED").size(), 1u);
  EXPECT_EQ(push.Calls().size(), before);

  // Stopped twice: the second finds nothing held.
  settings_.stop_update();
  settings_.stop_update();
  settings_.set_central_push(&push);
  ASSERT_EQ(store_.SetBoolean(kProfiles + "Default/Antispam/AntispamEnable", true), 0u);
  ASSERT_EQ(store_.SetBoolean(kProfiles + "Extra/Antispam/AntispamEnable", true), 0u);
  ASSERT_TRUE(WaitProfile("Extra", true));
  settings_.Flush();
  EXPECT_EQ(push.Calls().size(), before);
}

TEST_F(ScanSettings, ProfileLookupsWhileProfilesComeAndGo) {
  StartWithDefaults();
  ASSERT_TRUE(Join());
  ASSERT_EQ(settings_.add_profiles_group_listener(), 0u);
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 16; ++i)
    readers.emplace_back([&, i] {
      while (!stop) {
        auto e = settings_.get_SettingsProfile(i % 2 ? "Churn" : "Default");
        if (!e.second || (e.first != "Churn" && e.first != "Default")) ADD_FAILURE() << e.first;
        ++lookups;
        // A request does its work between two lookups.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, readers};
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(store_.SetBoolean(kProfiles + "Churn/Antispam/AntispamEnable", true), 0u);
    ASSERT_TRUE(WaitProfile("Churn", true));
    ASSERT_EQ(store_.RemoveGroup(kProfiles + "Churn/"), 0u);
    ASSERT_TRUE(WaitProfile("Churn", false));
  }
  EXPECT_GT(lookups.load(), 0);
}

}  // namespace

// ---- profile readers of the checks -----------------------------------------------------

#include "scanservice/scan_options.h"

namespace {

TEST_F(ScanSettings, SpamActionFollowsTheProfilesRanges) {
  StartWithDefaults();
  const std::string as = kProfiles + "Default/Antispam/";
  ASSERT_TRUE(Join());
  auto p = settings_.DefaultProfile().second;
  // The defaults overlap: Default 1..2147483647 (2), Probably 200..4999 (4), Exactly
  // 5000..max (1). The most specific range holding the score decides.
  struct Case {
    std::int32_t score;
    int action;
  } cases[] = {{0, 2},    {1, 2},     {199, 2},   {200, 4},          {4999, 4},
               {5000, 1}, {10000, 1}, {100000, 1}, {2147483647, 1}, {-2147483647 - 1, 2}};
  for (auto& c : cases) EXPECT_EQ(static_cast<int>(GetSpamAction(p, c.score)), c.action) << c.score;
  // Ranges Default 0..9, Probably 10..19, Exactly 20..100: score 5 gets Default's action.
  ASSERT_EQ(store_.SetInt32(as + "AntispamDefaultScoreMin", 0), 0u);
  ASSERT_EQ(store_.SetInt32(as + "AntispamDefaultScoreMax", 9), 0u);
  ASSERT_EQ(store_.SetInt32(as + "AntispamProbablyScoreMin", 10), 0u);
  ASSERT_EQ(store_.SetInt32(as + "AntispamProbablyScoreMax", 19), 0u);
  ASSERT_EQ(store_.SetInt32(as + "AntispamExactlyScoreMin", 20), 0u);
  ASSERT_EQ(store_.SetInt32(as + "AntispamExactlyScoreMax", 100), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return p->AntispamExactlyScoreMax.GetInt32() == 100; }));
  struct Case2 {
    std::int32_t score;
    int action;
  } cases2[] = {{5, 2}, {15, 4}, {20, 1}, {101, 2}};
  for (auto& c : cases2) EXPECT_EQ(static_cast<int>(GetSpamAction(p, c.score)), c.action) << c.score;
  // Without the last range's minimum the call fails with the reader's error.
  ASSERT_EQ(store_.RemoveVariable(as + "AntispamExactlyScoreMin"), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return ErrorOf([&] { GetSpamAction(p, 5); }) != "no error"; }));
  EXPECT_NE(ErrorOf([&] { GetSpamAction(p, 5); })
                .find("Single setting value is not presented. Path: " + as + "AntispamExactlyScoreMin"),
            std::string::npos);
}

TEST_F(ScanSettings, ScannerSettingsFillTheOptionsRecord) {
  StartWithDefaults();
  const std::string sc = kProfiles + "Default/Scanner/";
  ASSERT_EQ(store_.SetInt32(sc + "ScannerFlags", 0x100), 0u);
  ASSERT_EQ(store_.SetInt32(sc + "ScannerActionsHacktool", 0x1207), 0u);  // the low byte goes over
  ASSERT_EQ(store_.SetBoolean(sc + "ScannerUseHeuristic", false), 0u);
  ASSERT_EQ(store_.SetBoolean(sc + "ScannerTreatDeepArchivesAsBad", true), 0u);
  ASSERT_TRUE(Join());
  auto p = settings_.DefaultProfile().second;
  CScanOptions o;
  ScannerSwitches sw{};
  InitScanOptions(o, sw);
  o.SetU32(kOptFlags, o.U32(kOptFlags) | 0x40000);  // bits already set stay
  ReadScannerSettings(p, o, sw);
  CScanOptions want;
  ScannerSwitches unused{};
  InitScanOptions(want, unused);
  want.SetU32(kOptMaxTimeMills, 10000);
  want.SetU32(kOptMaxArchLevel, 16);
  want.SetU32(kOptMaxArchSize, 0);
  want.SetU32(kOptMaxCompressionRatio, 1000);
  want.SetU32(kOptMaxSizeToExtract, 524288);
  want.SetU32(kOptRatioCheckThreshold, 512);
  want.SetU32(kOptFlags, 0x81F | 0x40000 | 0x100);
  want.bytes[kOptActionFile] = 1;
  want.bytes[kOptActionSuspicious] = 1;
  want.bytes[kOptActionAdware] = 8;
  want.bytes[kOptActionDialer] = 8;
  want.bytes[kOptActionJoke] = 8;
  want.bytes[kOptActionRiskware] = 8;
  want.bytes[kOptActionHacktool] = 7;
  for (std::size_t i = 0; i < CScanOptions::kSize; ++i) EXPECT_EQ(o.bytes[i], want.bytes[i]) << i;
  const ScannerSwitches expected = {true, false, true, false, false, false, false, true, false};
  EXPECT_EQ(sw, expected);

  // The two tolerated gaps: flags kept, the six archive switches true, both logged.
  ASSERT_EQ(store_.RemoveVariable(sc + "ScannerFlags"), 0u);
  ASSERT_EQ(store_.RemoveVariable(sc + "ScannerTreatBigArchivesAsBad"), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return ErrorOf([&] { p->ScannerTreatBigArchivesAsBad.GetBoolean(); }) != "no error"; }));
  InitScanOptions(o, sw);
  ReadScannerSettings(p, o, sw);
  EXPECT_EQ(o.U32(kOptFlags), 0x81Fu);
  for (int i = kTreatPswrdArchivesAsBad; i <= kTreatBigArchivesAsBad; ++i) EXPECT_TRUE(sw[i]) << i;
  EXPECT_FALSE(sw[kUseHeuristic]);
  EXPECT_EQ(store_.WaitTraces("ScannerFlags variable is not found in the resolved profile!").size(), 1u);
  EXPECT_EQ(store_.WaitTraces("ArchivesAsBadObject variables is not found in the resolved profile!").size(), 1u);
  // Any other gap fails the reader.
  ASSERT_EQ(store_.RemoveVariable(sc + "ScannerMaxArchLevel"), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return ErrorOf([&] { ReadScannerSettings(p, o, sw); }) != "no error"; }));
}

}  // namespace
