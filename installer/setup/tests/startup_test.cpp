#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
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
