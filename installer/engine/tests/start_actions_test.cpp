// The store's service started and stopped with the real programs, its default settings
// written with the real settingstool and loaded into it; the retry questions and the
// credentials with tools that fail on cue; the COM servers' stop through net.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "doubles.h"
#include "instengine/default_settings.h"
#include "instengine/factory.h"
#include "instengine/setup_helpers.h"
#include "instengine/start_actions.h"
#include "instutils/paths.h"
#include "instutils/settings.h"
#include "instutils/system.h"
#include "service/service.h"
#include "testkit/testkit.h"

using namespace setup;

namespace {

// Starts and stops services and loads settings through the install actions, partly with the real
// programs and partly with scripts in their place. Run makes a fresh action by class name and
// calls Install or Uninstall on it. Questions to the user go to a function that notes the text in
// boxes_ and replies from answers_. Tests with the real store register confstore first, start it
// on free ports passed in the environment and wait for both to open before using settingstool.
// Tests with scripts set the exit codes in a file and read the noted arguments back.
class StartActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VXL_SETUP_TIME_SCALE", "0.01", 1);
    kvd_ = root / "opt/kvd";
    ASSERT_TRUE(testkit::InstallPrograms(kvd_, {"confstore", "settingstool", "net", "vxlsvc_fixture"}));
    // Each test gets its own copies, because SetVXLSettingsAction changes default_settings.xml.
    for (const char* f : {"default_settings.xml", "VXLSettingsSetSchema.xsd"})
      ASSERT_TRUE(testkit::CopyFile(testkit::BuildFile(f), kvd_ + "/" + f, 0644));
    settings_.Set(u"installdirKVD", Utf8ToWide(kvd_));
    settings_.Set(u"installdir", Utf8ToWide(root / "opt/fwhost/Vexlor"));
    settings_.Set(u"distribVersion", u"6.0.302.40");
    settings_.Set(u"kvddbUsername", u"root");
    settings_.Set(u"kvddbPassword", u"kqzpt");
    SetMessageBoxFunction([this](WindowHandle, const wstr& text, const wstr& caption, unsigned buttons) {
      boxes_.push_back(WideToUtf8(caption) + ": " + WideToUtf8(text));
      EXPECT_EQ(buttons, kRetryCancel);
      // Only the number of queued answers counts, not their values: {true, true} means two retries
      // and then a cancel. An empty queue cancels, so a retry loop comes to an end.
      return answers_.empty() ? kAnswerCancel : (answers_.erase(answers_.begin()), kAnswerRetry);
    });
  }
  void TearDown() override {
    // The function captured this fixture and must not stay installed after it is destroyed.
    SetMessageBoxFunction(nullptr);
    // The results are ignored, since a test may never have registered the store or may have put a
    // script in place of confstore.
    RunSetupProgram(&data_, u"confstore", u"-b", u"-b", nullptr);
    RunSetupProgram(&data_, u"confstore", u"-u", u"-u", nullptr);
  }
  ActionResult Run(const wstr& cls, bool install) {
    auto a = ClassFactory::Instance().MakeAction(cls, &data_);
    EXPECT_TRUE(a);
    // A missing action is recorded as a test failure and returned as Failed instead of being
    // dereferenced. ASSERT_TRUE cannot be used here because the method returns a value.
    return a ? (install ? a->Install() : a->Uninstall()) : ActionResult{Failed, 0, wstr()};
  }
  // A program of the store's folder replaced by a script that exits with the codes of
  // NAME.codes one after the other (the last one then stays) and notes its arguments.
  void Script(const std::string& name) {
    std::string p = kvd_ + "/" + name;
    ::unlink(p.c_str());
    // With the codes 5, 5, 0 the first two runs exit with 5 and all later ones with 0, as a line
    // is dropped only while more than one is left. The password is noted as "set" when it is not
    // empty, never as its text.
    ASSERT_TRUE(testkit::WriteFile(p, "#!/bin/sh\necho \"$* user=$SETTINGSTOOL_USER pwd=${SETTINGSTOOL_PASSWORD:+set}\" >> \"$0.args\"\n"
                                      "c=$(head -n1 \"$0.codes\")\n[ \"$(wc -l < \"$0.codes\")\" -gt 1 ] && sed -i 1d \"$0.codes\"\nexit $c\n"));
    ::chmod(p.c_str(), 0755);
  }
  // Gives one entry per run so far. The script appends to its file, so the runs of earlier steps
  // in the same test are included.
  std::vector<std::string> Args(const std::string& name) {
    std::vector<std::string> out;
    std::string all = testkit::ReadFile(kvd_ + "/" + name + ".args");
    for (size_t s = 0, e; (e = all.find('\n', s)) != std::string::npos; s = e + 1) out.push_back(all.substr(s, e - s));
    return out;
  }

  testkit::TempRoot root;
  std::string kvd_;
  InstallSettings settings_;
  PluginData data_{&settings_};
  std::vector<std::string> boxes_;
  std::vector<bool> answers_;
};

TEST_F(StartActions, StoreStartedSettingsWrittenAndLoadedThenStopped) {
  int local = testkit::FreePort(), remote = testkit::FreePort();
  ::setenv("KVD_LOCAL_ADDRESS", ("127.0.0.1:" + std::to_string(local)).c_str(), 1);
  ::setenv("KVD_REMOTE_ADDRESS", ("127.0.0.1:" + std::to_string(remote)).c_str(), 1);
  ASSERT_TRUE(RunSetupProgram(&data_, u"confstore", u"-i", u"-i", nullptr));
  EXPECT_EQ(Run(u"StartKVDServiceAction", true).status, Completed);
  // A completed start does not show that the store is listening yet, and settingstool needs it to
  // be.
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(local) && testkit::PortOpen(remote); },
                               std::chrono::seconds(30)));
  testdouble::LogReader log;
  EXPECT_EQ(Run(u"SetVXLSettingsAction", true).status, Completed) << testkit::ReadFile(kvd_ + "/vxl_settings_install.log");
  std::vector<std::string> runs;
  // The run's own message starts with "Execute([" and a further one says "completed"; leaving that
  // out counts each run once.
  for (const auto& t : log.Texts("SETUP_UTILS"))
    if (t.rfind("Execute([", 0) == 0 && t.find("settingstool") != std::string::npos && t.find("completed") == std::string::npos)
      runs.push_back(t);
  // This has to be fatal, because runs[8] is read below. The ninth run is the load of the XML
  // file.
  ASSERT_EQ(runs.size(), 9u);
  EXPECT_NE(runs[0].find("HQWebConsoleURL\" https://" + WideToUtf8(GetComputerName()) + ":2080/admin"), std::string::npos);
  EXPECT_NE(runs[8].find("[-l xml default_settings.xml]"), std::string::npos);
  auto texts = log.Texts("INSTALL_ACTION");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "xmlSettings = default_settings.xml"), texts.end());
  std::string xml = testkit::ReadFile(kvd_ + "/default_settings.xml");
  EXPECT_NE(xml.find("6.0.302.40"), std::string::npos);
  EXPECT_NE(xml.find("Vexlor For QRS Update Task"), std::string::npos);

  // A new reader leaves out what was logged during the start and the settings run.
  testdouble::LogReader stop;
  EXPECT_EQ(Run(u"StartKVDServiceAction", false).status, Completed);
  auto lines = stop.Texts("INSTALL_ACTION");
  // The message gives 10000 although SetUp puts the time scale at 0.01.
  auto sleep = std::find(lines.begin(), lines.end(), "Sleep 10000 ms");
  EXPECT_NE(sleep, lines.end());
  EXPECT_TRUE(IsServiceStopped(u"Vexlor KVD"));
}

// A first installation's password: the store's first start keeps it in the root-only file
// and gives it to root, so that settingstool logs in with it and with no other.
TEST_F(StartActions, AMadeStorePasswordIsKeptAndIsRootsOnTheNewStore) {
  ::unsetenv("VXL_SETUP_STORE_PASSWORD");
  // The defaults go into a separate object, so the folders and the version in settings_ stay as
  // SetUp left them. This call comes before MadeStorePassword is read.
  InstallSettings defaults;
  SetDefaultInstallSettings(defaults);
  const wstr made = MadeStorePassword();
  ASSERT_FALSE(made.empty());
  // Has to be set before the first start, which takes the password over into the new store.
  settings_.Set(u"kvddbPassword", made);
  int local = testkit::FreePort(), remote = testkit::FreePort();
  ::setenv("KVD_LOCAL_ADDRESS", ("127.0.0.1:" + std::to_string(local)).c_str(), 1);
  ::setenv("KVD_REMOTE_ADDRESS", ("127.0.0.1:" + std::to_string(remote)).c_str(), 1);
  ASSERT_TRUE(RunSetupProgram(&data_, u"confstore", u"-i", u"-i", nullptr));
  EXPECT_EQ(Run(u"StartKVDServiceAction", true).status, Completed);
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(local) && testkit::PortOpen(remote); },
                               std::chrono::seconds(30)));
  const std::string file = root / "var/lib/Vexlor/kvd-root-password";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testkit::ReadFile(file), WideToUtf8(made) + "\n");
  EXPECT_TRUE(RunSettingsTool(&data_, u"-s kvd str default /PasswordTest/Value set", u"-s"));
  settings_.Set(u"kvddbPassword", u"kqzpt");
  // The same command with another password has to fail; otherwise the success above could come
  // from a store that accepts any login.
  EXPECT_FALSE(RunSettingsTool(&data_, u"-s kvd str default /PasswordTest/Value again", u"-s"));
  EXPECT_EQ(Run(u"StartKVDServiceAction", false).status, Completed);
}

TEST_F(StartActions, SettingsToolRetriedOnCueAndOtherFailuresEndIt) {
  Script("settingstool");
  testkit::WriteFile(kvd_ + "/settingstool.codes", "5\n5\n0\n");
  // Two retries answer the two exits with 5, so the first row runs three times: 3 + 8 = 11 runs.
  answers_ = {true, true};
  EXPECT_EQ(Run(u"SetVXLSettingsAction", true).status, Completed);
  EXPECT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[0], "SET_VXLSETTINGS_RETRY_CAPTION: SET_VXLSETTINGS_RETRY_KVD_WRITE_TEXT");
  EXPECT_EQ(Args("settingstool").size(), 11u);  // the first row three times, then eight more runs

  boxes_.clear();
  // An exit with 3 asks no question and ends the action at once, unlike the 5 above.
  testkit::WriteFile(kvd_ + "/settingstool.codes", "3\n");
  ActionResult r = Run(u"SetVXLSettingsAction", true);
  EXPECT_EQ(r.errorCode, 224);
  EXPECT_EQ(r.errorText, u"Run settingstool.exe failed.");
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(StartActions, OldSettingsLoadedWithTheCredentialsOutOfTheCommandLine) {
  Script("settingstool");
  testkit::WriteFile(kvd_ + "/settingstool.codes", "0\n");
  testkit::WriteFile(kvd_ + "/update_settings.xml", "<x/>");  // as the payload would put it there
  settings_.Set(u"isOldSettingsExist", u"yes");
  settings_.Set(u"applyExistingSettings", u"yes");
  settings_.Set(u"distribpath", Utf8ToWide(root / "missing"));
  testdouble::LogReader log;
  // The file already in the store's folder does not stand in for the failed copy: the action ends
  // before settingstool runs.
  ActionResult r = Run(u"SetVXLSettingsAction", true);
  EXPECT_EQ(r.errorText, u"Copy update_settings.xml failed.");  // no payload to take it from
  EXPECT_TRUE(Args("settingstool").empty());
  // with the file in place the load carries no credentials on its command line
  auto a = std::make_unique<SetVXLSettingsAction>(&data_);
  // Turning this off makes the action load default_settings.xml, which needs no copy from the
  // missing folder.
  settings_.Set(u"applyExistingSettings", u"no");
  EXPECT_EQ(a->Install().status, Completed);
  auto args = Args("settingstool");
  ASSERT_EQ(args.size(), 9u);
  // The script prints its arguments first and the two environment variables after them, so this
  // line shows the credentials arriving through the environment alone.
  EXPECT_EQ(args.back(), "-l xml default_settings.xml user=root pwd=set");
  std::string whole = testkit::ReadFile(TextLogger::Instance()->Path());
  // The log holds two bytes per character, so a search for the plain text could not match. The
  // length 9 covers five letters and the four zero bytes between them; without it the pattern
  // would end at the first zero.
  EXPECT_EQ(whole.find("k\0q\0z\0p\0t", 0, 9), std::string::npos) << "the password never reaches the log";
}

TEST_F(StartActions, StoreStartRetriedOnANewDatabase) {
  Script("confstore");
  // The first start fails and the second succeeds, which takes exactly one retry from answers_.
  testkit::WriteFile(kvd_ + "/confstore.codes", "1\n0\n");
  testkit::WriteFile(kvd_ + "/kvddb", "broken");
  testkit::WriteFile(kvd_ + "/kvdsecret", "its secret");
  settings_.Set(u"isOldSettingsExist", u"yes");
  settings_.Set(u"applyExistingSettings", u"yes");
  answers_ = {true};
  EXPECT_EQ(Run(u"StartKVDServiceAction", true).status, Completed);
  EXPECT_EQ(boxes_, std::vector<std::string>{"START_KVD_SERVICE_RETRY_CAPTION: START_KVD_SERVICE_RETRY_TEXT"});
  EXPECT_NE(::access((kvd_ + "/kvddb").c_str(), F_OK), 0);
  EXPECT_EQ(std::system(("test \"$(cat " + kvd_ + "/*_corrupted_kvddb)\" = broken").c_str()), 0);
  // its secret goes aside with it, under the same time, so that the next start makes both anew
  EXPECT_NE(::access((kvd_ + "/kvdsecret").c_str(), F_OK), 0);
  // Builds the secret's name from the database's by swapping the ending, so a different time in
  // the two names fails the test.
  EXPECT_EQ(std::system(("cd " + kvd_ + " && d=$(ls *_corrupted_kvddb) && "
                         "test \"$(cat \"${d%_kvddb}_kvdsecret\")\" = 'its secret'").c_str()), 0);
  // Both were "yes" before the start, so the retry itself has reset them.
  EXPECT_EQ(settings_[u"isOldSettingsExist"].AsString(), u"no");
  EXPECT_EQ(settings_[u"applyExistingSettings"].AsString(), u"no");
  // a cancel, or a second failure, ends it with 222
  testkit::WriteFile(kvd_ + "/confstore.codes", "1\n");
  boxes_.clear();
  ActionResult r = Run(u"StartKVDServiceAction", true);
  EXPECT_EQ(r.errorCode, 222);
  EXPECT_EQ(r.errorText, u"Start KVD Service failed.");
  // The one queued retry was used up above, so this question is answered with a cancel and not
  // asked again.
  EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(StartActions, ComServersStoppedThroughNet) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  // The quotes keep the program's path in one piece should the folder name contain a space.
  std::u16string cmd = vxl::FromUtf8("\"" + kvd_ + "/vxlsvc_fixture\"");
  SC_HANDLE s = CreateServiceW(scm, u"Vexlor for QRS Requests Queue", u"Queue", SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(),
                               nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  CloseServiceHandle(s);
  CloseServiceHandle(scm);
  // Install reports success without starting anything, as the stopped state on the next line
  // shows.
  EXPECT_EQ(Run(u"StartRequestsQueueServiceAction", true).status, Completed);  // it starts on demand
  EXPECT_TRUE(IsServiceStopped(u"Vexlor for QRS Requests Queue"));
  ASSERT_TRUE(StartService(u"Vexlor for QRS Requests Queue"));
  // The service must be seen running first, or the stopped state after the removal would prove
  // nothing.
  ASSERT_TRUE(testkit::WaitFor([] { return !IsServiceStopped(u"Vexlor for QRS Requests Queue"); }));
  EXPECT_EQ(Run(u"StartRequestsQueueServiceAction", false).status, Completed);
  EXPECT_TRUE(IsServiceStopped(u"Vexlor for QRS Requests Queue"));
  // a service that is not there: net ran to its end, the removal goes on
  EXPECT_EQ(Run(u"StartScanningServiceAction", false).status, Completed);
  ::unlink((kvd_ + "/net").c_str());
  // Here net itself cannot be run, which counts as a failure, whereas for the absent service
  // before it net ran and the action completed.
  EXPECT_EQ(Run(u"StartComponentsHostServiceAction", false).status, FailedNotCritical);
}

}  // namespace
