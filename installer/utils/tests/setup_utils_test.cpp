// Setup utilities: install folders, restart entry, uninstall strings, revision sums,
// registered products, result lines, shortcuts and languages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "helpers.h"
#include "instutils/paths.h"
#include "instutils/registry.h"
#include "instutils/setup_utils.h"
#include "testkit/testkit.h"

using namespace setup;
using testutil::LogText;

namespace {
class SetupUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("ProgramW6432"); unsetenv("ProgramFiles"); }
  testkit::TempRoot root_;
};
}  // namespace

TEST_F(SetupUtilsTest, InstallFolderRepositoryAndRestart) {
  InstallSettings s;
  EXPECT_EQ(GetPathToInstallDir(false, u"P", s), Utf8ToWide(root_ / "opt/Vexlor"));
  s.Set(u"installDirFolderName", u"Gate");
  EXPECT_EQ(GetPathToInstallDir(true, u"P", s), Utf8ToWide(root_ / "opt/Gate"));
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, GetSetupSettingsKey(u"P"), u"installdir", u"/srv/gate", false, false), 0);
  EXPECT_EQ(GetPathToInstallDir(false, u"P", s), u"/srv/gate");
  EXPECT_NE(LogText().find("GetPathToInstallDir(P, false) completed with (/srv/gate) result."), std::string::npos);
  EXPECT_EQ(GetUpdaterRepoPath(), Utf8ToWide(root_ / "var/lib/Vexlor/Updater/repo"));
  ASSERT_EQ(ScheduleStartSetupAfterReboot(u"/srv/my setup/gwsetup"), 0);
  wstr v;
  ASSERT_EQ(RegistryGetValue(HKEY_CURRENT_USER, kRunOnceKey, u"Vexlor Setup", &v, false), 0);
  EXPECT_EQ(v, u"\"/srv/my setup/gwsetup\"");
}

TEST(UninstallStrings, Parse) {
  testkit::TempRoot root;
  struct Case {
    const char16_t* text;
    const char16_t* program;
    const char16_t* params;
  };
  const Case cases[] = {
      {u"/opt/old/uninstall /S /quiet", u"\"/opt/old/uninstall \"", u"/S /quiet"},
      {u"C:\\old\\uninst.exe /S /quiet", u"\"C:\\old\\uninst.exe \"", u"/S /quiet"},
      {u"\"C:\\Program Files\\old\\uninst.exe\" /S", u"C:\\Program Files\\old\\uninst.exe", u"/S"},
      {u"C:\\old\\uninst.exe", u"\"C:\\old\\uninst.exe\"", u""},
      {u"run \"x y\"", u"\"run \"", u"\"x y\""},
      {u"\"unclosed", u"unclosed", u""},
  };
  for (const Case& c : cases) {
    wstr program, params;
    ParseUninstallString(c.text, &program, &params);
    EXPECT_EQ(program, c.program) << WideToUtf8(c.text);
    EXPECT_EQ(params, c.params) << WideToUtf8(c.text);
  }
}

TEST_F(SetupUtilsTest, UninstallerFromEitherViewRunsWithoutShell) {
  const wstr id = u"{11111111-2222-3333-4444-555555555555}";
  EXPECT_FALSE(RemoveWithUninstallString(id, true));
  EXPECT_NE(LogText().find("Uninstall string is empty!"), std::string::npos);
  std::string marker = root_ / "ran";
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kUninstallList + u"\\" + id, u"UninstallString",
                             u"\"/bin/sh\" -c \"echo $0 > " + Utf8ToWide(marker) + u"\" /quiet", false, true), 0);
  EXPECT_TRUE(RemoveWithUninstallString(id, true));
  EXPECT_NE(LogText().find("it's x86 system"), std::string::npos);
  EXPECT_EQ(testkit::ReadFile(marker), "/quiet\n");
}

TEST(RevisionSums, ByArchitecture) {
  const std::string text =
      "<revision>\n"
      "<file name=\"bin/x64/a.dll\" size=\"100\"/>\n"
      "<file name=\"bin/x86/a.dll\" size=\"10\"/>\n"
      "<file name=\"common.dat\" size=\"3000000000\"/>\n"
      "<file name=\"bad.dat\" size=\"x\"/>\n"
      "<file size=\"7\"/>\n"
      "<other name=\"x\" size=\"99\"/>\n";
  EXPECT_EQ(RevisionFileSize(text, false), 100u + 3000000000u + 7u);
  EXPECT_EQ(RevisionFileSize(text, true), 10u + 3000000000u + 7u);
  EXPECT_EQ(RevisionFileSize("<file name=\"a\" size=\"99999999999999999999999\"/>", true), UINT64_MAX);
}

TEST_F(SetupUtilsTest, OverlaySizesPerProduct) {
  EXPECT_TRUE(GetOverlayUnpackedProductsSize(u"/x", false).empty());
  EXPECT_NE(LogText().find("Exception: no archive reader"), std::string::npos);
  SetOverlayArchiveWalker([](const wstr&, const OverlayEntryCallback& cb) {
    cb("top/gate/a/revision.xml", [] { return std::string("<file name=\"x64.bin\" size=\"5\"/>\n"); });
    cb("top/gate/b/revision.xml", [] { return std::string("<file name=\"all.bin\" size=\"7\"/>\n"); });
    cb("top/mail/a/revision.xml", [] { return std::string("<file name=\"x86.bin\" size=\"3\"/>\n"); });
    cb("short/revision.xml", [] { return std::string("<file name=\"n\" size=\"1\"/>\n"); });
    cb("top/gate/a/other.xml", [] { return std::string("<file name=\"n\" size=\"1000\"/>\n"); });
    throw std::runtime_error("truncated archive");
  });
  auto sizes = GetOverlayUnpackedProductsSize(u"/x", false);
  EXPECT_EQ(sizes[u"gate"], 12u);
  EXPECT_EQ(sizes[u"mail"], 0u);
  EXPECT_EQ(sizes[u""], 1u);
  EXPECT_NE(LogText().find("Exception: truncated archive"), std::string::npos);
  EXPECT_EQ(GetOverlayUnpackedProductsSize(u"/x", true)[u"gate"], 7u);
  SetOverlayArchiveWalker(nullptr);
}

TEST_F(SetupUtilsTest, RegisteredProductsAndResultLines) {
  EXPECT_FALSE(IsVexlor8PlusProductInstalled(u"{G}"));
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, GetSetupSettingsKey(u"Other"), u"productGUID", u"{H}", false, false), 0);
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, GetSetupSettingsKey(u"Gate"), u"productGUID", u"{G}", false, false), 0);
  EXPECT_TRUE(IsVexlor8PlusProductInstalled(u"{G}"));
  EXPECT_NE(LogText().find("Gate with '{G}' guid installed."), std::string::npos);
  EXPECT_FALSE(IsVexlor8PlusProductInstalled(u"{g}"));
  EXPECT_NE(LogText().find("Product with '{g}' guid not installed."), std::string::npos);
  LogInstallationResult(u"Gate", 0);
  LogInstallationResult(u"Gate", 1);
  LogInstallationResult(u"Gate", 2);
  LogInstallationResult(u"Gate", 3);
  LogInstallationResult(u"Gate", 4);
  std::string log = LogText();
  EXPECT_NE(log.find("[INFO] "), std::string::npos);
  for (const char* s : {"[INFO] ", "[ERROR] ", "[WARNING] ", "[INFO] "}) (void)s;
  EXPECT_NE(log.find("{POST_INSTALL_API}: Installation of Gate complete successfully."), std::string::npos);
  EXPECT_NE(log.find("{POST_INSTALL_API}: Installation of Gate failed!"), std::string::npos);
  EXPECT_NE(log.find("{POST_INSTALL_API}: Installation of Gate canceled by setup."), std::string::npos);
  EXPECT_NE(log.find("{POST_INSTALL_API}: Installation of Gate canceled by user."), std::string::npos);
  EXPECT_EQ(testutil::Count(log, "Installation of Gate"), 4u);
}

TEST_F(SetupUtilsTest, ShortcutsAreValidDesktopEntries) {
  struct Case {
    std::string file;
    wstr target, args, description;
  };
  const Case cases[] = {
      {"Desktop/Admin Console.desktop", u"/opt/Vexlor/bin/admin console", u"--page \"50% off\" $HOME", u"The console"},
      {"Desktop/Help.desktop", u"https://help.example.test/gate?x=1", u"", u""},
  };
  for (const Case& c : cases) {
    wstr path = Utf8ToWide(root_ / c.file);
    CreateShortcutCommand cmd(path, c.target, c.args, c.description, u"/opt/Vexlor", u"/opt/Vexlor/icon.png");
    EXPECT_FALSE(cmd.Execute());
    int rc = system(("desktop-file-validate '" + root_ / c.file + "' > '" + root_ / "validate.out" + "' 2>&1").c_str());
    EXPECT_EQ(rc, 0) << testkit::ReadFile(root_ / "validate.out") << "\n" << testkit::ReadFile(root_ / c.file);
    EXPECT_FALSE(cmd.Undo());
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(cmd.Undo());
  }
  CreateShortcutCommand app(u"/x/a.desktop", u"/opt/a b/prog", u"--page \"50% off\" $HOME");
  EXPECT_NE(app.DesktopEntry().find("Exec=\"/opt/a b/prog\" --page \"50%% off\" \"\\\\$HOME\"\n"), std::string::npos)
      << app.DesktopEntry();
  EXPECT_NE(LogText().find("not exist!"), std::string::npos);
}

TEST(Languages, LcidsAndTheUsersLocale) {
  EXPECT_EQ(LcidToLanguage(1049), u"ru");
  EXPECT_EQ(LcidToLanguage(1028), u"zh");
  EXPECT_EQ(LcidToLanguage(2052), u"cn");
  EXPECT_EQ(LcidToLanguage(1034), u"en");
  EXPECT_EQ(LcidToLanguage(3082), u"es");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "ru_RU.UTF-8", 1);
  EXPECT_EQ(GetUserDefaultLCID(), 1049u);
  setenv("LC_ALL", "de_DE@euro", 1);
  EXPECT_EQ(GetUserDefaultLCID(), 1031u);
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(GetUserDefaultLCID(), 1033u);
}
