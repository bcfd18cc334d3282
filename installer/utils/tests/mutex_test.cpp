// The trusted mutex and the single-instance check against real holders: a signed and an
// unsigned helper program and flock(1).
#include <gtest/gtest.h>
#include <unistd.h>

#include "helpers.h"
#include "instutils/trusted_mutex.h"
#include "signing.h"
#include "testkit/alone.h"
#include "testkit/testkit.h"
#include "win/named_mutex.h"
#include "win/runtime_root.h"

using namespace setup;
using testutil::Count;
using testutil::LogText;

namespace {

class MutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trusted mutexes are registered for the process and never let go.
    if (!testkit::RunsAlone()) GTEST_SKIP() << "ran in a process of its own";
    helper_ = testkit::BuildFile("instutils_mutex_helper");
    std::string pinned = testsign::Pinned();
    ASSERT_TRUE(testkit::CopyFile(helper_, root_ / "unsigned-helper"));
    ASSERT_TRUE(testsign::SignTrailer(helper_, root_ / "signed-helper", pinned + "/signer.crt",
                                      pinned + "/signer.key"));
    lock_ = vxl::MutexLockPath(kSetupMutexName);
  }
  // Starts a holder and waits until it has the lock file open.
  void Hold(testkit::Process* p, const std::string& program, std::vector<std::string> args) {
    testkit::ProcessOptions o;
    o.args = std::move(args);
    ASSERT_TRUE(p->Start(program, o));
    ASSERT_TRUE(testkit::WaitFor([&] { return get_mutex_owners(kSetupMutexName).count(p->pid()) != 0; }))
        << p->Output();
  }
  void HoldHelper(testkit::Process* p, const std::string& which) {
    Hold(p, root_ / which, {WideToUtf8(kSetupMutexName)});
    ASSERT_TRUE(testkit::WaitFor([&] { return p->Output().find("ready") != std::string::npos; }));
  }
  testkit::TempRoot root_;
  std::string helper_, lock_;
};

}  // namespace

TEST_F(MutexTest, NoOtherCopy) {
  EXPECT_FALSE(IsInstallationAlreadyRunning());
  auto m = get_trusted_mutex(kSetupMutexName);
  EXPECT_TRUE(m->created());
  EXPECT_TRUE(m->trusted());
  EXPECT_FALSE(IsInstallationAlreadyRunning());
  EXPECT_EQ(get_trusted_mutex(kSetupMutexName), m);
  EXPECT_NE(get_trusted_mutex(u"Global\\vexlorsetupmutex-08345c69-d0c9-405d-8daf-47b3dc059177"), m);
  std::string log = LogText();
  EXPECT_EQ(Count(log, "Another copies of program is not running."), 2u);
  EXPECT_EQ(Count(log, "Mutex created with last error: error 0: The operation completed successfully."), 2u);
  EXPECT_EQ(log.find("are_some_owners_signed"), std::string::npos);  // no holders were looked for
  EXPECT_NE(access(lock_.c_str(), F_OK), -1);
}

TEST_F(MutexTest, SignedHolderBlocks) {
  testkit::Process p;
  HoldHelper(&p, "signed-helper");
  EXPECT_TRUE(IsInstallationAlreadyRunning());
  std::string log = LogText();
  EXPECT_NE(log.find("{PRE_INSTALL_API}: Another copy of program is already running!"), std::string::npos);
  EXPECT_NE(log.find("\tProcess with pid = " + std::to_string(p.pid()) + " signed. Path to module = " +
                     root_ / "signed-helper"), std::string::npos);
  EXPECT_NE(log.find("error 183: Cannot create a file when that file already exists."), std::string::npos);
}

TEST_F(MutexTest, UnsignedHoldersDoNotCount) {
  testkit::Process helper;
  HoldHelper(&helper, "unsigned-helper");
  EXPECT_FALSE(IsInstallationAlreadyRunning());
  EXPECT_NE(LogText().find("\tProcess with pid = " + std::to_string(helper.pid()) + " unsigned. "), std::string::npos);
  EXPECT_NE(LogText().find("Another copies of program is not running."), std::string::npos);
}

TEST_F(MutexTest, FlockHolderIsUnsignedAndBothMakeItTrusted) {
  vxl::MakeDirs(lock_.substr(0, lock_.rfind('/')));
  testkit::Process f;
  Hold(&f, "/usr/bin/flock", {lock_, "sleep", "60"});
  {
    SetupUtils::TrustedMutex m(kSetupMutexName);
    EXPECT_FALSE(m.created());
    EXPECT_FALSE(m.trusted());
  }
  testkit::Process s;
  Hold(&s, root_ / "signed-helper", {WideToUtf8(kSetupMutexName)});
  SetupUtils::TrustedMutex both(kSetupMutexName);
  EXPECT_TRUE(both.trusted());
  std::string log = LogText();
  size_t a = log.rfind("\tProcess with pid = " + std::to_string(std::min(f.pid(), s.pid())) + " ");
  size_t b = log.rfind("\tProcess with pid = " + std::to_string(std::max(f.pid(), s.pid())) + " ");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b);
  EXPECT_NE(log.find("Path to module = /usr/bin/flock"), std::string::npos);
}

TEST_F(MutexTest, TheRunningImageDecides) {
  testkit::Process s;
  HoldHelper(&s, "signed-helper");
  // The signed file is replaced by the unsigned one: the running program stays signed.
  ASSERT_EQ(rename((root_ / "unsigned-helper").c_str(), (root_ / "signed-helper").c_str()), 0);
  EXPECT_TRUE(are_some_owners_signed(kSetupMutexName));
  s.Stop();
  // And the other way round.
  ASSERT_TRUE(testkit::CopyFile(helper_, root_ / "plain"));
  testkit::Process u;
  HoldHelper(&u, "plain");
  ASSERT_TRUE(testsign::SignTrailer(helper_, root_ / "plain.new", testsign::Pinned() + "/signer.crt",
                                    testsign::Pinned() + "/signer.key"));
  ASSERT_EQ(rename((root_ / "plain.new").c_str(), (root_ / "plain").c_str()), 0);
  EXPECT_FALSE(are_some_owners_signed(kSetupMutexName));
}

TEST_F(MutexTest, OnlyThisProcessHoldsIt) {
  HANDLE own = CreateMutexW(nullptr, TRUE, kSetupMutexName.c_str());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  SetupUtils::TrustedMutex again(kSetupMutexName);
  EXPECT_FALSE(again.created());
  EXPECT_FALSE(again.trusted());
  EXPECT_NE(LogText().find("{SETUP_UTILS}: Unable get list mutex owners!"), std::string::npos);
  vxl::CloseMutexHandle(own);
}

TEST_F(MutexTest, LockFilesRefuseLinks) {
  vxl::MakeDirs(lock_.substr(0, lock_.rfind('/')));
  ASSERT_EQ(symlink((root_ / "target").c_str(), lock_.c_str()), 0);
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, kSetupMutexName.c_str()), nullptr);
  EXPECT_NE(access((root_ / "target").c_str(), F_OK), 0);
  EXPECT_EQ(vxl::MutexLockPath(u"Global\\a/../b"), vxl::RootPath("var/run/locks/a_.._b.lock"));
  EXPECT_EQ(vxl::MutexLockPath(u"plain"), vxl::RootPath("var/run/locks/plain.lock"));
}
