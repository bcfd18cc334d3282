// The six programs registered as services by their own options in a temporary root, the
// undo order when one fails, and the old store database moved aside and back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "doubles.h"
#include "instengine/factory.h"
#include "instengine/service_actions.h"
#include "instengine/setup_helpers.h"
#include "instutils/settings.h"
#include "instutils/system.h"
#include "registry/registry.h"
#include "testkit/testkit.h"

using namespace setup;

namespace {

// Drives two install actions, obtained by class name from the factory, against a temporary root
// and checks what they leave in the service list, the registry and the file system. The fixture
// puts six programs in a folder there and names it in installdirKVD, a setting that reaches the
// actions through the plugin data. Registration is read back as flags in the order of this list.
// The order of the steps is taken from the messages logged under SETUP_UTILS, so a log reader is
// created just before the call whose steps are compared.
const std::vector<wstr> kServices = {u"Vexlor KVD", u"Vexlor KVD Web Console", u"Vexlor SSM",
                                     u"Vexlor for QRS Components Host", u"Vexlor for QRS Requests Queue",
                                     u"Vexlor for QRS Scanning Service"};

class ServiceActions : public ::testing::Test {
 protected:
  void SetUp() override {
    kvd_ = root / "opt/kvd";
    // A fatal failure here also keeps the test body from running, so no test works on a
    // half-filled folder.
    ASSERT_TRUE(testkit::InstallPrograms(kvd_, {"confstore", "webconsole", "svcmanager", "comphost", "reqqueue",
                                                "scansvc"}));
    settings_.Set(u"installdirKVD", Utf8ToWide(kvd_));
  }
  std::vector<bool> Registered() {
    std::vector<bool> out;
    for (const wstr& s : kServices) out.push_back(IsServiceExist(s));
    return out;
  }
  // The action is given the address of data_, so it must not be used after the fixture is gone.
  std::unique_ptr<InstallAction> Make(const wstr& name) { return ClassFactory::Instance().MakeAction(name, &data_); }

  testkit::TempRoot root;
  std::string kvd_;
  InstallSettings settings_;
  // Holds the address of settings_ and so stays declared after it: members are built in this order
  // and destroyed in reverse.
  PluginData data_{&settings_};
};

TEST_F(ServiceActions, SixServicesRegisteredAndRemoved) {
  auto a = Make(u"RegisterKVDQRSServicesAction");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Install().status, Completed);
  EXPECT_EQ(Registered(), std::vector<bool>(6, true));
  // Without this check, the key's absence after the removal below would prove nothing.
  EXPECT_TRUE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{4A26CCE9-C556-47CB-8CB6-393731BA622B}"));
  EXPECT_EQ(a->Uninstall().status, Completed);
  EXPECT_EQ(Registered(), std::vector<bool>(6, false));
  // the COM servers' class registrations go with their services
  for (const char16_t* clsid : {u"{4A26CCE9-C556-47CB-8CB6-393731BA622B}", u"{75CF60B7-CA48-465C-ABEF-789715782E18}",
                                u"{AA5E1C0D-90F2-4FF7-AA64-76AA48E0885C}"})
    EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + std::u16string(clsid))) << vxl::reg::ToUtf8(clsid);
  // removal where nothing was registered still runs every step and completes
  testdouble::LogReader log;
  EXPECT_EQ(a->Uninstall().status, Completed);
  auto texts = log.Texts("SETUP_UTILS");
  // Counts steps whatever their outcome, since both "execute success." and "execute failed."
  // match; one message per program gives 6.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.find(" execute ") != std::string::npos; }), 6);
}

TEST_F(ServiceActions, AFailingStepUndoesItselfAndTheStepsBefore) {
  // the requests queue's registration fails on cue
  ASSERT_EQ(::unlink((kvd_ + "/reqqueue").c_str()), 0);
  // The script exits with 1 whatever its arguments, so the undo call to this program fails as well
  // as the registration.
  ASSERT_TRUE(testkit::WriteFile(kvd_ + "/reqqueue", "#!/bin/sh\nexit 1\n"));
  ::chmod((kvd_ + "/reqqueue").c_str(), 0755);
  auto a = Make(u"RegisterKVDQRSServicesAction");
  testdouble::LogReader log;
  ActionResult r = a->Install();
  EXPECT_EQ(r.errorCode, 218);
  EXPECT_EQ(r.errorText, u"RegisterKVDQRSServicesAction failed.");
  EXPECT_EQ(Registered(), std::vector<bool>(6, false));
  std::vector<std::string> order;
  for (const auto& t : log.Texts("SETUP_UTILS"))
    if (t.find(" execute ") != std::string::npos || t.find("deleted.") != std::string::npos) order.push_back(t);
  // Four registrations succeed and the fifth fails. The undo starts with the failing step itself,
  // whose second failure does not stop it, then goes back from comphost to confstore. The scansvc
  // program is missing because its step was never reached.
  EXPECT_EQ(order, (std::vector<std::string>{"confstore execute success.", "webconsole execute success.",
                                             "svcmanager execute success.", "comphost execute success.",
                                             "reqqueue execute failed.", "reqqueue execute failed.",
                                             "Service Vexlor for QRS Components Host deleted.",
                                             "comphost execute success.", "svcmanager execute success.", "webconsole execute success.",
                                             "confstore execute success."}));
}

TEST_F(ServiceActions, OldDatabaseMovedAsideAndBack) {
  std::string old = root / "var/lib/old";
  ASSERT_EQ(std::system(("mkdir -p " + old).c_str()), 0);
  ASSERT_TRUE(testkit::WriteFile(old + "/kvddb", "old store"));
  ASSERT_TRUE(testkit::WriteFile(old + "/kvdsecret", "old secret"));
  // A mode set explicitly gives the stat check below a known value that does not depend on the
  // umask.
  ASSERT_EQ(::chmod((old + "/kvdsecret").c_str(), 0600), 0);
  settings_.Set(u"pathToOldSettings", Utf8ToWide(old));
  auto a = Make(u"RemoveOldKvdDbAction");
  EXPECT_EQ(a->Install().status, Completed);
  EXPECT_NE(::access((old + "/kvddb").c_str(), F_OK), 0);
  // The prefix of the new name is not known here, so the shell's wildcard finds the file. Two
  // matches would be joined by cat and fail the comparison.
  EXPECT_EQ(std::system(("test \"$(cat " + old + "/*_removed_kvddb)\" = 'old store'").c_str()), 0);
  // the secret goes aside with its database, under the same time and its own mode
  EXPECT_NE(::access((old + "/kvdsecret").c_str(), F_OK), 0);
  EXPECT_EQ(std::system(("test \"$(cat " + old + "/*_removed_kvdsecret)\" = 'old secret'").c_str()), 0);
  // Cuts _kvddb off the database's new name and appends _kvdsecret, so X_removed_kvddb requires
  // X_removed_kvdsecret with the identical X.
  EXPECT_EQ(std::system(("cd " + old + " && d=$(ls *_removed_kvddb) && test -f \"${d%_kvddb}_kvdsecret\" && "
                         "test \"$(stat -c %a \"${d%_kvddb}_kvdsecret\")\" = 600").c_str()), 0);
  // Install is called directly, so the test sets the state itself before rolling back. The later
  // rollback uses the same object and does not set it again.
  a->state = 1;
  EXPECT_EQ(a->Rollback().status, Completed);
  EXPECT_EQ(testkit::ReadFile(old + "/kvddb"), "old store");
  EXPECT_EQ(testkit::ReadFile(old + "/kvdsecret"), "old secret");
  EXPECT_EQ(std::system(("test -z \"$(ls " + old + " | grep _removed_)\"").c_str()), 0);
  // a secret that is a link: neither file moves
  ASSERT_EQ(::rename((old + "/kvdsecret").c_str(), (old + "/secret.keep").c_str()), 0);
  // The link leads to an existing regular file, so the refusal comes from the link and not from a
  // missing secret.
  ASSERT_EQ(::symlink((old + "/secret.keep").c_str(), (old + "/kvdsecret").c_str()), 0);
  EXPECT_EQ(a->Install().status, FailedNotCritical);
  EXPECT_EQ(testkit::ReadFile(old + "/kvddb"), "old store");
  EXPECT_EQ(std::system(("test -z \"$(ls " + old + " | grep _removed_)\"").c_str()), 0);
  ASSERT_EQ(::unlink((old + "/kvdsecret").c_str()), 0);
  // a database of the time before the secret goes aside alone
  EXPECT_EQ(a->Install().status, Completed);
  EXPECT_EQ(std::system(("test -z \"$(ls " + old + " | grep _removed_kvdsecret)\"").c_str()), 0);
  EXPECT_EQ(a->Rollback().status, Completed);
  EXPECT_EQ(testkit::ReadFile(old + "/kvddb"), "old store");
  // nothing there, a link, a folder outside the root: reported and skipped
  ASSERT_EQ(::unlink((old + "/kvddb").c_str()), 0);
  EXPECT_EQ(a->Install().status, FailedNotCritical);
  ASSERT_EQ(::symlink("/etc/hostname", (old + "/kvddb").c_str()), 0);
  EXPECT_EQ(a->Install().status, FailedNotCritical);
  // The action made earlier picks up the changed setting, as it works on the same settings object.
  settings_.Set(u"pathToOldSettings", u"/etc");
  EXPECT_EQ(a->Install().status, FailedNotCritical);
  EXPECT_EQ(a->Uninstall().status, Completed);
}

}  // namespace
