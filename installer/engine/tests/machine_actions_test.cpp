// The process runner and the registration of the product's modules with the COM
// layer's registration program, on the real modules in a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "doubles.h"
#include "instengine/dll_actions.h"
#include "instengine/factory.h"
#include "instutils/settings.h"
#include "testkit/testkit.h"

using namespace setup;

namespace {

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class DllActions : public ::testing::Test {
 protected:
  void SetUp() override {
    kvd_ = root / "opt/kvd";
    ASSERT_TRUE(testkit::InstallPrograms(kvd_, {"vxlregmodule", "fwhost"}));
    settings_.Set(u"installdirKVD", Utf8ToWide(kvd_));
    settings_.Set(u"installdir", Utf8ToWide(kvd_));
  }
  // the registry's rows, as text
  std::string Registry() {
    std::string out = root / "dump.txt";
    // the keys below the top ones (which stay once made) and every value, but for the
    // firewall stand-in's record of the calls its filter administration got
    Sh("sqlite3 " + root / "var/lib/registry.db" +
       " \"SELECT hive, lpath FROM keys WHERE instr(lpath, '\\\\') > 0 AND lpath NOT LIKE 'software_firewallhost%'"
       " ORDER BY 1, 2; SELECT hive, lpath, lname, type, hex(data) FROM vals"
       " WHERE lpath NOT LIKE 'software_firewallhost%' ORDER BY 1, 2, 3;\" > " + out + " 2>/dev/null");
    return testkit::ReadFile(out);
  }
  std::unique_ptr<InstallAction> Make(const wstr& name) { return ClassFactory::Instance().MakeAction(name, &data_); }
  static std::vector<std::string> Having(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  testkit::TempRoot root;
  std::string kvd_;
  InstallSettings settings_;
  PluginData data_{&settings_};
};

TEST_F(DllActions, ExecuteProcessCountsOnlyAClean) {
  std::string script = root / "tools/probe";
  Sh("mkdir -p " + root / "tools");
  ASSERT_TRUE(testkit::WriteFile(script, "#!/bin/sh\npwd > \"$1\"\nexit \"$2\"\n"));
  ::chmod(script.c_str(), 0755);
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"\"" + script + "\" \"" + root / "pwd one" + "\" 0", true},
      {"\"" + script + "\" " + root / "pwd" + " 3", false},  // a non-zero exit
      {"probe x 0", false},                                   // never along PATH
      {"\"" + root / "tools/missing" + "\" 0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ExecuteProcess(Utf8ToWide(c.line)), c.ok);
  }
  EXPECT_EQ(testkit::ReadFile(root / "pwd one"), root / "tools\n") << "the program's folder is the working folder";
  ASSERT_TRUE(testkit::WriteFile(script, "#!/bin/sh\nkill -9 $$\n"));
  EXPECT_FALSE(ExecuteProcess(Utf8ToWide(script)));
  testdouble::LogReader log;
  EXPECT_FALSE(ExecuteProcess(u"relative/program"));
  auto texts = log.Texts("INSTALL_ACTION");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "CreateProcess return FALSE."), texts.end());
}

TEST_F(DllActions, ComponentsRegisteredUndoneOnAFailureAndRemoved) {
  const std::string before = Registry();
  auto action = Make(u"RegisterKVDQRSDLLAction");
  ASSERT_TRUE(action);
  ActionResult r = action->Install();
  EXPECT_EQ(r.status, Completed);
  std::string registered = Registry();
  EXPECT_NE(registered, before);
  EXPECT_EQ(action->Uninstall().status, Completed);
  EXPECT_EQ(Registry(), before);

  // the third module does not load: rows 3, 2, 1 are unregistered and nothing is left
  ASSERT_EQ(::unlink((kvd_ + "/libincidentlog.so").c_str()), 0);
  ASSERT_TRUE(testkit::WriteFile(kvd_ + "/libincidentlog.so", "not a module"));
  {
    testdouble::LogReader log;
    r = action->Install();
    EXPECT_EQ(r.status, Failed);
    EXPECT_EQ(r.errorCode, 214);
    EXPECT_EQ(r.errorText, u"RegisterRegSvrDlls failed.");
    auto texts = log.Texts("INSTALL_ACTION");
    EXPECT_EQ(Having(texts, "registration "),
              (std::vector<std::string>{"libblobstore.so registration successful.",
                                        "librulecheck.so registration successful.",
                                        "libincidentlog.so registration failed.",
                                        "libincidentlog.so unregistration failed.",
                                        "librulecheck.so unregistration successful.",
                                        "libblobstore.so unregistration successful."}));
  }
  EXPECT_EQ(Registry(), before);

  // removal tries all six from the last to the first
  testdouble::LogReader log;
  r = action->Uninstall();
  EXPECT_EQ(r.status, FailedNotCritical);
  auto lines = Having(log.Lines("INSTALL_ACTION"), "unregistration");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("libdirlookup.so"), std::string::npos);
  EXPECT_EQ(lines[3], "WARNING {INSTALL_ACTION}: libincidentlog.so unregistration failed.");
  EXPECT_NE(lines[5].find("libblobstore.so"), std::string::npos);
}

TEST_F(DllActions, FiltersNeedTheirFolderAndRefuseQuotes) {
  ASSERT_EQ(Sh(kvd_ + "/fwhost --register >/dev/null"), 0);  // the filter administration they register with
  const std::string before = Registry();
  auto action = Make(u"RegisterPluginDLLAction");
  ASSERT_TRUE(action);
  testdouble::LogReader log;
  bool all = ::access((kvd_ + "/libftpgate.so").c_str(), F_OK) == 0;
  ActionResult r = action->Install();
  if (all) {
    EXPECT_EQ(r.status, Completed);
    EXPECT_EQ(action->Uninstall().status, Completed);
  } else {
    // a filter module missing from the folder: what was registered is undone
    EXPECT_EQ(r.errorCode, 214);
    auto lines = Having(log.Texts("INSTALL_ACTION"), "registration ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "libwebgate.so registration successful.");
    EXPECT_EQ(lines.back(), "libwebgate.so unregistration successful.");
  }
  EXPECT_EQ(Registry(), before);
  // a folder with a double quote never reaches a command line
  settings_.Set(u"installdir", Utf8ToWide(kvd_ + "\" /u \"x"));
  EXPECT_EQ(action->Install().errorCode, 214);
  settings_.Set(u"installdir", u"/elsewhere");  // outside the runtime root
  EXPECT_EQ(action->Install().errorCode, 214);
  EXPECT_EQ(Registry(), before);
}

}  // namespace
