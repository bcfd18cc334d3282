#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "testkit/testkit.h"

namespace {

// Every file below the root whose name ends with the setup log's suffix, read as UTF-16LE
// and given back as ASCII (what the lines of this test need).
std::string SetupLogs(const std::string& root) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      popen(("find '" + root + "' -name '*setup*.log' -type f -exec cat {} +").c_str(), "r"), pclose);
  if (!p) return out;
  int c, i = 0;
  while ((c = fgetc(p.get())) != EOF)
    if (i++ % 2 == 0 && c > 0 && c < 0x80) out += static_cast<char>(c);
  return out;
}

}  // namespace

TEST(SetupStartUp, ARefusedCommandLineShowsTheHelpAndInstallsNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* logged;
  } cases[] = {
      {{"/foo", "bar"}, "foo - unknown parameter."},
      {{"not-a-switch"}, "Cannot parse command line parameters."},
      {{"/instMode", "a\"b"}, "Setup parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testkit::TempRoot root;
    testkit::Process p;
    testkit::Process::Options o;
    o.args = c.args;
    ASSERT_TRUE(p.Start(testkit::BuildFile("gwsetup"), o));
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 1);
    EXPECT_NE(p.Output().find("gwsetup [/instMode install|remove]"), std::string::npos) << p.Output();
    struct stat st {};
    EXPECT_NE(stat((root.path() + "/opt/fwhost").c_str(), &st), 0);  // nothing put in place
    EXPECT_NE(SetupLogs(root.path()).find(c.logged), std::string::npos);
  }
}

// Everything the installation writes below the runtime root runs as root: a root folder
// another account made or can write, and a password file that is not root's own, are
// refused before anything is written (the probe planted both in a root below /tmp).
TEST(SetupStartUp, AnUnsafeRuntimeRootOrPasswordFileIsRefused) {
  int uid = -1, gid = -1;
  if (::geteuid() != 0 || !testkit::AccountIds("nobody", &uid, &gid))
    GTEST_SKIP() << "needs root and the account nobody";
  enum Plant { NobodysRoot, OpenRoot, OpenVar, NobodysPassword, WideMode, DanglingLink, Fine };
  const struct {
    Plant plant;
    const char* shown;
  } cases[] = {
      {NobodysRoot, "belongs to another account (uid "},
      {OpenRoot, "other accounts can write"},
      {OpenVar, "other accounts can write"},
      {NobodysPassword, "belongs to another account (uid "},
      {WideMode, "does not have mode 0600"},
      {DanglingLink, "is not a plain file"},
      {Fine, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plant);
    testkit::TempRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string folder = root / "var/lib/Vexlor";
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    const std::string password = folder + "/kvd-root-password";
    switch (c.plant) {
      case NobodysRoot: ASSERT_EQ(::chown(root.path().c_str(), uid, gid), 0); break;
      case OpenRoot: ASSERT_EQ(::chmod(root.path().c_str(), 0777), 0); break;
      case OpenVar: ASSERT_EQ(::chmod((root / "var").c_str(), 0777), 0); break;
      case NobodysPassword:
      case WideMode:
        ASSERT_TRUE(testkit::WriteFile(password, "planted\n"));
        ASSERT_EQ(::chmod(password.c_str(), c.plant == WideMode ? 0644 : 0600), 0);
        if (c.plant == NobodysPassword) { ASSERT_EQ(::chown(password.c_str(), uid, gid), 0); }
        break;
      case DanglingLink: ASSERT_EQ(::symlink((root / "nowhere").c_str(), password.c_str()), 0); break;
      case Fine: break;
    }
    testkit::Process p;
    testkit::Process::Options o;
    o.args = {"/foo", "bar"};  // refused after the checks: nothing is installed either way
    ASSERT_TRUE(p.Start(testkit::BuildFile("gwsetup"), o));
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 1);
    if (c.shown) {
      EXPECT_NE(p.Output().find("is refused: "), std::string::npos) << p.Output();
      EXPECT_NE(p.Output().find(c.shown), std::string::npos) << p.Output();
      EXPECT_EQ(SetupLogs(root.path()), "");  // not even the log is written
    } else {
      EXPECT_EQ(p.Output().find("is refused: "), std::string::npos) << p.Output();
      EXPECT_NE(p.Output().find("gwsetup [/instMode install|remove]"), std::string::npos) << p.Output();
    }
    struct stat st {};
    EXPECT_NE(stat((root.path() + "/opt/fwhost").c_str(), &st), 0);
    ::chown(root.path().c_str(), 0, 0);  // so that the root can go
  }
}
