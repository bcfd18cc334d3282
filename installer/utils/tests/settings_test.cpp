// The settings bag, the command line and its parsing into the bag with masked dumps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "helpers.h"
#include "instutils/registry.h"
#include "instutils/settings.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

using namespace setup;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetDefaults();
    settings_.Set(param::PRODUCT_NAME, u"Vexlor Mail Gate");
    data_.AddKnownParam(u"instMode");
    data_.AddKnownParam(u"distribpath");
    data_.AddKnownParam(u"lang");
    data_.AddSecretParam(u"kvddbPassword");
    settings_.Set(u"kvddbPassword", u"s3cret-value");
  }
  bool Parse(const wstr& line) {
    settings_.Set(param::CMD_PARAMS, line);
    return PreInstall::ParseParams(data_);
  }
  testkit::TempRoot root_;
  InstallSettings settings_;
  CommonData data_{&settings_};
};

}  // namespace

TEST(InstallSettingsBag, ReadsGoToTheLiveMap) {
  InstallSettings s;
  SettingValue v = s.Get(u"reboot");
  EXPECT_TRUE(v.IsEmpty());
  s.SetDefaults();
  EXPECT_EQ(v.AsString(), u"no");
  EXPECT_TRUE(v == u"no");
  auto all = s.GetAll();
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all[u"installDirFolderName"], u"Vexlor");
  EXPECT_EQ(all[u"execType"], u"execute");
  EXPECT_EQ(all[u"compatibleVersion"], u"9");
  s.Set(u"Reboot", u"yes");
  EXPECT_EQ(v.AsString(), u"no");  // keys are case-sensitive
  EXPECT_EQ(all.size(), 5u);      // a snapshot
}

TEST(InstallSettingsBag, ModesAndBranch) {
  InstallSettings s;
  CommonData d(&s);
  s.Set(u"instMode", u"remove");
  EXPECT_TRUE(ParamUtils::IsRemoveMode(d));
  EXPECT_FALSE(ParamUtils::IsInstallMode(d));
  s.Set(u"instMode", u"Remove");
  EXPECT_FALSE(ParamUtils::IsRemoveMode(d));
  s.Set(u"silent", u"yes");
  EXPECT_TRUE(ParamUtils::IsSilent(d));
  EXPECT_TRUE(ParamUtils::IsYes(u"yes"));
  EXPECT_FALSE(ParamUtils::IsNo(u"No"));
  try {
    ParamUtils::GetSetupRegistryBranch(d);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ParamUtils::GetSetupRegistryBranch: installSettings[param::PRODUCT_NAME] not set!");
  }
  s.Set(u"productName", u"P");
  EXPECT_EQ(ParamUtils::GetSetupRegistrySettingsKey(d), u"SOFTWARE\\Vexlor\\Setup\\P\\Settings");
}

TEST(InstallSettingsBag, ThreadsShareIt) {
  InstallSettings s;
  std::thread a([&] { for (int i = 0; i < 2000; ++i) s.Set(u"k" + IntToString(i % 50), IntToString(i)); });
  std::thread b([&] { for (int i = 0; i < 2000; ++i) (void)s.Get(u"k" + IntToString(i % 50)).AsString(), (void)s.GetAll(); });
  a.join();
  b.join();
  EXPECT_EQ(s.GetAll().size(), 50u);
}

TEST(CommandLine, ParsesTheForms) {
  struct Case {
    wstr line;
    bool ok;
    std::map<wstr, wstr> out;
  };
  const Case cases[] = {
      {u"/instMode install /lang ru", true, {{u"instMode", u"install"}, {u"lang", u"ru"}}},
      {u"/distribpath \"/srv/my dist/setup.bin\"", true, {{u"distribpath", u"/srv/my dist/setup.bin"}}},
      {u"/lang", true, {{u"lang", u""}}},
      {u"/lang   en  \t", true, {{u"lang", u"en"}}},
      {u"/lang en /lang de", true, {{u"lang", u"de"}}},
      {u"/lang=ru", true, {{u"lang=ru", u""}}},
      {u"/x \"\"", true, {{u"x", u""}}},
      {u"", true, {}},
      {u" /lang ru", false, {}},
      {u"lang ru", false, {}},
      {u"/distribpath \"/srv/x", false, {}},
  };
  for (const Case& c : cases) {
    std::map<wstr, wstr> out;
    EXPECT_EQ(ParseCommandLine(c.line, &out), c.ok) << WideToUtf8(c.line);
    if (c.ok) {
      EXPECT_EQ(out, c.out) << WideToUtf8(c.line);
    }
  }
}

TEST(CommandLine, JoinsArgv) {
  struct Case {
    std::vector<const char*> argv;
    bool ok;
    wstr line;
  };
  const Case cases[] = {
      {{"gwsetup", "/instMode", "install", "/lang", "ru"}, true, u"/instMode install /lang ru"},
      {{"gwsetup", "/distribpath", "/srv/my dist/setup.bin"}, true, u"/distribpath \"/srv/my dist/setup.bin\""},
      {{"gwsetup", "/lang", ""}, true, u"/lang \"\""},
      {{"gwsetup", "/lang", "a\tb"}, true, u"/lang \"a\tb\""},
      {{"gwsetup", "/x", "say \"hi\""}, false, u""},
      {{"gwsetup"}, true, u""},
  };
  for (const Case& c : cases) {
    wstr line;
    EXPECT_EQ(CommandLineFromArgv(static_cast<int>(c.argv.size()), c.argv.data(), &line), c.ok);
    if (c.ok) {
      EXPECT_EQ(line, c.line);
      std::map<wstr, wstr> parsed;
      EXPECT_TRUE(ParseCommandLine(line, &parsed));
    }
  }
}

TEST_F(SettingsTest, StoresAcceptedKeysUnderTheirOwnForm) {
  ASSERT_TRUE(Parse(u"/INSTMODE remove /Lang ru"));
  EXPECT_EQ(settings_.Get(u"instMode").AsString(), u"remove");
  EXPECT_EQ(settings_.Get(u"lang").AsString(), u"ru");
  std::string log = testutil::LogText();
  EXPECT_NE(log.find("======= Params parsed from command line ======="), std::string::npos);
  EXPECT_NE(log.find("{PRE_INSTALL_API}: instMode = remove\r\n"), std::string::npos);
  EXPECT_NE(log.find("=============== InstallSettings ==============="), std::string::npos);
  EXPECT_NE(log.find("kvddbPassword = ********\r\n"), std::string::npos);
  EXPECT_EQ(log.find("s3cret-value"), std::string::npos);
  EXPECT_NE(log.find("{PRE_INSTALL_API}: ===============================================\r\n"), std::string::npos);
}

TEST_F(SettingsTest, RefusesMalformedAndUnknown) {
  EXPECT_FALSE(Parse(u" /lang ru"));
  EXPECT_NE(testutil::LogText().find("Cannot parse command line parameters."), std::string::npos);
  EXPECT_FALSE(Parse(u"/silent yes"));
  EXPECT_NE(testutil::LogText().find("silent - unknown parameter."), std::string::npos);
  EXPECT_FALSE(Parse(u"/lang de /zzz 1"));
  EXPECT_EQ(settings_.Get(u"lang").AsString(), u"de");  // sorted before the unknown key
  EXPECT_FALSE(Parse(u"/kvddbPassword other"));
  std::string log = testutil::LogText();
  EXPECT_NE(log.find("kvddbPassword = ********"), std::string::npos);
  EXPECT_EQ(log.find("other"), std::string::npos);
}

TEST_F(SettingsTest, HiddenKeysAreLeftOutAndDumpMasks) {
  data_.AddHiddenParam(u"productName");
  ASSERT_TRUE(Parse(u""));
  data_.DumpInstallSettings();
  std::string log = testutil::LogText();
  EXPECT_EQ(log.find("productName ="), std::string::npos);
  EXPECT_NE(log.find("{POST_INSTALL_API}: installSettings:"), std::string::npos);
  EXPECT_NE(log.find("{POST_INSTALL_API}: kvddbPassword = ********"), std::string::npos);
  EXPECT_NE(log.find("DumpInstallSettings completed."), std::string::npos);
}

TEST_F(SettingsTest, DistribVersionFromTheFileOrTheRegistry) {
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Setup\\Vexlor Mail Gate\\Settings",
                             u"distribVersion", u"7.0.0.00001", false, false), 0);
  ASSERT_TRUE(Parse(u""));
  EXPECT_EQ(settings_.Get(u"distribVersion").AsString(), u"7.0.0.00001");
  // The test program carries a version note.
  std::string self = vxl::ToUtf8(u"/proc/self/exe");
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  wstr exe = Utf8ToWide(std::string(buf, n));
  ASSERT_TRUE(Parse(u"/distribpath \"" + exe + u"\""));
  EXPECT_EQ(settings_.Get(u"distribVersion").AsString(), u"6.0.302.00040");
}

TEST_F(SettingsTest, PostInstallCleaning) {
  std::string file = root_ / "tmp1", folder = root_ / "tmpdir";
  vxl::MakeDirs(folder + "/sub");
  std::ofstream(file) << "x";
  std::ofstream(folder + "/sub/f") << "y";
  data_.temp_paths = {Utf8ToWide(file), Utf8ToWide(folder), Utf8ToWide(root_ / "missing")};
  data_.CleanTempFiles();
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  EXPECT_NE(access(folder.c_str(), F_OK), 0);
  std::string log = testutil::LogText();
  EXPECT_NE(log.find("DeleteFile(" + file + ") completed."), std::string::npos);
  EXPECT_NE(log.find("{POST_INSTALL_API}: Utils::RemoveDirectory(" + root_ / "missing" + ") failed!"), std::string::npos);
  EXPECT_NE(log.find("CleanTempFiles() completed."), std::string::npos);

  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Temp\\a", u"x", u"1", false, false), 0);
  data_.registry_keys = {{HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Temp"}, {HKEY_LOCAL_MACHINE, u"SOFTWARE\\None"}};
  data_.CleanRegistryKeys();
  EXPECT_FALSE(RegistryIsKeyExist(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Temp", false));
  log = testutil::LogText();
  EXPECT_NE(log.find("CleanRegistryKeys() started."), std::string::npos);
  EXPECT_NE(log.find("{POST_INSTALL_API}: key: SOFTWARE\\None"), std::string::npos);
  EXPECT_NE(log.find("CleanRegistryKeys() complete."), std::string::npos);
}
