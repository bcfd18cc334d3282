// An "exhref" link opened by a wizard running as root: the desktop's opener runs as the user
// who called sudo, never as root, and only for http and https addresses.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "instwizard/wizard_window.h"
#include "testkit/testkit.h"

using namespace setup;

TEST(WizardLinks, OpenedAsTheSudoUserOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testkit::TempRoot root;
  // a stand-in for the desktop's opener: it notes who ran it and with what
  std::string bin = root / "bin", out = root / "bin/opened";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  { std::ofstream(bin + "/xdg-open") << "#!/bin/sh\necho \"$(id -u) $1\" >> " << out << "\n"; }
  { std::ofstream(out) << ""; }
  ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* old_sudo = std::getenv("SUDO_USER");
  std::string saved_sudo = old_sudo ? old_sudo : "";
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);

  struct Case {
    const char* sudo_user;  // null: unset
    const char* url;
    bool opened;
  } cases[] = {{nullptr, "https://example.org/a", false},
               {"root", "https://example.org/b", false},
               {"no-such-user-here", "https://example.org/c", false},
               {"nobody", "file:///etc/shadow", false},
               {"nobody", "https://example.org/d", true}};
  WizardHooks hooks = DefaultWizardHooks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.sudo_user) ::setenv("SUDO_USER", c.sudo_user, 1);
    else ::unsetenv("SUDO_USER");
    hooks.open_url(c.url);
  }
  // the one opened comes last; by then the ones refused would have been written too
  std::string expected = std::to_string(nobody->pw_uid) + " https://example.org/d\n";
  EXPECT_TRUE(testkit::WaitFor([&] { return testkit::ReadFile(out) == expected; }, std::chrono::seconds(30))) << testkit::ReadFile(out);

  ::setenv("PATH", old_path.c_str(), 1);
  if (old_sudo) ::setenv("SUDO_USER", saved_sudo.c_str(), 1);
  else ::unsetenv("SUDO_USER");
}
