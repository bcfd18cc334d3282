// The three desktop links written and removed in a temporary home, checked with
// desktop-file-validate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "doubles.h"
#include "instengine/factory.h"
#include "instengine/shortcut_actions.h"
#include "instutils/paths.h"
#include "instutils/settings.h"
#include "testkit/testkit.h"

using namespace setup;

namespace {

// Runs the shortcut actions with HOME inside a temporary root, so the links land in a throwaway
// desktop folder. Each row of the table names an action, the file it writes, the warning it logs
// and a stretch of text the file must contain. The loop installs, checks and removes one link at a
// time, and the second test repeats the calls with the path blocked. The environment has to be set
// before GetDesktopDir or an action is called.
TEST(ShortcutActions, LinksWrittenValidAndRemoved) {
  testkit::TempRoot root;
  testkit::ScopedEnv home("HOME", root / "home");
  testkit::ScopedEnv xdg("XDG_DESKTOP_DIR", nullptr);
  InstallSettings settings;
  settings.Set(u"installdirKVD", Utf8ToWide(root / "opt/kvd"));
  PluginData data(&settings);  // no localizer: the fallback names
  struct Case {
    const char16_t* cls;
    // The last member is searched for as one unbroken piece, so the order of the keys counts too.
    // The Quarantine row ends at "Exec=", which leaves the command itself uncompared.
    std::string file, warning, lines;
  } cases[] = {
      {u"CreateAdminConsoleShortcutAction", "Vexlor KVD Web Console.desktop", "Can't get Admin Console link name!",
       "Type=Link\nName=Vexlor KVD Web Console\nURL=https://127.0.0.1:2080/root\nIcon=" + root / "opt/kvd/root/icons/shield.ico"},
      {u"CreateWebInterfaceShortcutAction", "Vexlor Administrator Web Console.desktop",
       "Can't get Web Interface link name!", "URL=https://127.0.0.1:2080/admin\n"},
      {u"CreateQuarantineShortcutAction", "Quarantine.desktop", "Can't get Quarantine link name!",
       "Type=Application\nName=Quarantine\nExec="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.cls));
    auto a = ClassFactory::Instance().MakeAction(c.cls, &data);
    ASSERT_TRUE(a);
    testdouble::LogReader log;
    EXPECT_EQ(a->Install().status, Completed);
    auto texts = log.Texts("INSTALL_ACTION");
    // The warning is expected on a successful install: without a localizer the action reports the
    // missing name and carries on with the fallback.
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.warning), texts.end());
    std::string path = WideToUtf8(GetDesktopDir()) + "/" + c.file;
    std::string text = testkit::ReadFile(path);
    EXPECT_NE(text.find(c.lines), std::string::npos) << text;
    // The file names contain spaces, hence the single quotes around the path.
    EXPECT_EQ(std::system(("desktop-file-validate '" + path + "'").c_str()), 0) << text;
    // the same path is removed, and a link already gone is no failure
    EXPECT_EQ(a->Uninstall().status, Completed);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(a->Uninstall().status, Completed);
  }
  std::string q = testkit::ReadFile(WideToUtf8(GetDesktopDir()) + "/Quarantine.desktop");
  EXPECT_TRUE(q.empty());
}

// A link that cannot be written or removed (a folder with content stands where
// the link goes) is a failure that rolls nothing back.
TEST(ShortcutActions, LinkThatCannotBeWrittenOrRemovedIsNotCritical) {
  testkit::TempRoot root;
  testkit::ScopedEnv home("HOME", root / "home");
  testkit::ScopedEnv xdg("XDG_DESKTOP_DIR", nullptr);
  InstallSettings settings;
  settings.Set(u"installdirKVD", Utf8ToWide(root / "opt/kvd"));
  PluginData data(&settings);
  const std::string link = WideToUtf8(GetDesktopDir()) + "/Quarantine.desktop";
  // The inner folder matters, because an empty folder could be removed by a plain rmdir. The -p
  // option also creates the missing parents.
  ASSERT_EQ(std::system(("mkdir -p '" + link + "/in-the-way'").c_str()), 0);
  auto a = ClassFactory::Instance().MakeAction(u"CreateQuarantineShortcutAction", &data);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Install().status, FailedNotCritical);
  EXPECT_EQ(a->Uninstall().status, FailedNotCritical);
  // The content is still there, so neither call cleared the path recursively.
  EXPECT_EQ(::access((link + "/in-the-way").c_str(), F_OK), 0);
}

}  // namespace
