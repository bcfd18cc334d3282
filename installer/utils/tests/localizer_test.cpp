// Language data (round trip, bad headers), the localizer over the program's own
// resources, the setup language and the self-protection keeper.
#include <gtest/gtest.h>

#include <cstdlib>

#include "helpers.h"
#include "instutils/aegil.h"
#include "instutils/localizer.h"
#include "instutils/registry.h"
#include "instutils/settings.h"
#include "instutils/setup_utils.h"
#include "instutils/system.h"
#include "testkit/testkit.h"

using namespace setup;
using testutil::Count;
using testutil::LogText;

namespace {

class TestLocalizer : public Localizer {
 public:
  explicit TestLocalizer(CommonData* d) : data_(d) {}
  int ResourceForLanguage(const wstr& language) const override { return data_->GetLanguageResourceId(language); }
  void PostProcess(wstr& text) const override { ReplaceAll(text, u"[PRODUCTNAME]", u"Vexlor Mail Gate"); }

 private:
  CommonData* data_;
};

}  // namespace

TEST(LanguageData, RoundTripAndBadHeaders) {
  std::vector<LanguageSection> sections = {
      {"Other", {{"a", u"1"}}},
      {"Setup", {{"k", u"text"}, {"k", u"second"}, {"e", u""}, {"w", u"\u0416\u0443\u043a"}}},
      {"Setup", {{"late", u"ignored"}}},
  };
  std::vector<uint8_t> data = BuildLanguageData(sections);
  std::map<std::string, wstr> d;
  ASSERT_TRUE(LoadLanguageSection("Setup", data.data(), data.size(), &d));
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(d["k"], u"text");
  EXPECT_EQ(d["e"], u"");
  EXPECT_EQ(d["w"], u"\u0416\u0443\u043a");
  EXPECT_TRUE(LoadLanguageSection("Missing", data.data(), data.size(), &d));
  EXPECT_TRUE(d.empty());
  std::vector<uint8_t> bad = data;
  bad[1] = 'B';
  EXPECT_FALSE(LoadLanguageSection("Setup", bad.data(), bad.size(), &d));
  bad = data;
  bad[2] = 2;
  EXPECT_FALSE(LoadLanguageSection("Setup", bad.data(), bad.size(), &d));
  for (size_t cut : {size_t(0), size_t(6), size_t(10), size_t(14), data.size() - 1})
    EXPECT_FALSE(LoadLanguageSection("Setup", data.data(), cut, &d) && d.size() == 3u) << cut;
  // A directory that claims more than the body holds loads nothing.
  std::vector<uint8_t> big = BuildLanguageData({{"Setup", {{"k", u"v"}}}});
  big[7 + 3] ^= 0x10;  // the count's first byte, scrambled in place
  EXPECT_FALSE(LoadLanguageSection("Setup", big.data(), big.size(), &d));
  EXPECT_TRUE(d.empty());
}

TEST(LocalizerResources, LookupsOfTheProgramsOwnData) {
  testkit::TempRoot root;
  CommonData data;
  data.AddLanguageResource(u"ru", 143);
  data.AddLanguageResource(u"en", 134);
  TestLocalizer loc(&data);
  ASSERT_TRUE(loc.SetLanguage(u"en"));
  wstr t = u"default";
  EXPECT_TRUE(loc.Translate(u"Title", &t));
  EXPECT_EQ(t, u"Vexlor Mail Gate setup");
  EXPECT_TRUE(loc.TranslateMultiline(u"Help", &t));
  EXPECT_EQ(t, u"Line one\nLine two\nLine three");
  t = u"kept";
  EXPECT_FALSE(loc.Translate(u"Nothing", &t));
  EXPECT_EQ(t, u"kept");
  EXPECT_TRUE(loc.Translate(u"Empty", &t));
  EXPECT_EQ(t, u"");
  EXPECT_TRUE(loc.Translate(u"\u00e9t\u00e9", &t) == false);  // narrowed to its low bytes: no such key
  ASSERT_TRUE(loc.SetLanguage(u"ru"));
  EXPECT_TRUE(loc.Translate(u"Title", &t));
  EXPECT_EQ(t, u"\u0423\u0441\u0442\u0430\u043d\u043e\u0432\u043a\u0430 Vexlor Mail Gate");
  EXPECT_TRUE(loc.Load(150, "Setup"));
  EXPECT_EQ(loc.size(), 0u);
  EXPECT_FALSE(loc.Load(999, "Setup"));
  EXPECT_EQ(data.GetLanguageResourceId(u"de"), 134);
  EXPECT_NE(LogText().find("{CommonData}: Can't find language resource for 'de' language."), std::string::npos);
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(GetResource(u"products", u"xml", &bytes));  // names without case
  EXPECT_FALSE(GetResource(u"none", u"XML", &bytes));
  EXPECT_NE(LogText().find("GetResource failed"), std::string::npos);
}

TEST(SetupLanguage, FromTheUserOrTheRegisteredProduct) {
  testkit::TempRoot root;
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  InstallSettings s;
  CommonData data(&s);
  data.AddLanguageResource(u"ru", 143);
  data.AddLanguageResource(u"en", 134);
  TestLocalizer loc(&data);
  data.localizer = &loc;
  s.Set(u"productName", u"Gate");
  s.Set(u"productGUID", u"{G}");
  s.Set(u"lang", u"fr");
  setenv("LANG", "ru_RU.UTF-8", 1);
  data.SetSetupLanguage();
  EXPECT_EQ(s.Get(u"lang").AsString(), u"ru");
  EXPECT_NE(LogText().find("Detected language: 1049 (ru)"), std::string::npos);
  wstr t;
  EXPECT_TRUE(loc.Translate(u"Title", &t));
  setenv("LANG", "de_DE.UTF-8", 1);
  data.SetSetupLanguage();
  EXPECT_EQ(s.Get(u"lang").AsString(), u"en");
  // A registered product: its "lang" wins, and without one "en" after a warning.
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, GetSetupSettingsKey(u"Gate"), u"productGUID", u"{G}", false, false), 0);
  data.SetSetupLanguage();
  EXPECT_EQ(s.Get(u"lang").AsString(), u"en");
  EXPECT_NE(LogText().find("{PRE_INSTALL_API}: lang setting not exist."), std::string::npos);
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, GetSetupSettingsKey(u"Gate"), u"lang", u"ru", false, false), 0);
  data.SetSetupLanguage();
  EXPECT_EQ(s.Get(u"lang").AsString(), u"ru");
  EXPECT_NE(LogText().find("language = 'ru'"), std::string::npos);
  EXPECT_NE(LogText().find("Setup language: ru"), std::string::npos);
}

TEST(SelfProtection, KeeperSwitchesOffAndBack) {
  testkit::TempRoot root;
  // No driver: nothing is switched.
  { AegilStateKeeper k; }
  EXPECT_EQ(Count(LogText(), "Cannot open aegil manager."), 1u);
  EXPECT_EQ(LogText().find("DisableSelfProtectionViaAegil"), std::string::npos);

  uint32_t state = 1;
  std::vector<int> sets;
  SetAegilClient({[] { return intptr_t(3); },
                  [&](intptr_t, uint32_t* s) { *s = state; return true; },
                  [&](intptr_t, uint8_t v) { sets.push_back(v); state = v; return true; },
                  [](intptr_t) {}});
  {
    AegilStateKeeper k;
    EXPECT_EQ(state, 0u);
  }
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(sets, (std::vector<int>{0, 1}));
  // Off at the start: nothing is switched, even when another turned it on meanwhile.
  state = 0;
  sets.clear();
  {
    AegilStateKeeper k;
    state = 1;
  }
  EXPECT_TRUE(sets.empty());
  EXPECT_NE(LogText().find("AegilStateKeeper(false) completed."), std::string::npos);
  SetAegilClient({});
}
