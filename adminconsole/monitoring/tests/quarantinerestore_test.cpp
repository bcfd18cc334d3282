// Restoring into the console's restore folder with the real quarantine client
// and the engine stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../../../components/quarantineclient/tests/engine_run.h"
#include "adminconsole/monitoring/quarantinerestore.h"
#include "adminconsole/monitoring/restorearea.h"

using namespace ADMIN_WC;

namespace {

constexpr auto kApp = static_cast<VexlorScan_app_t_>(10);

class QuarantineRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VXL_ENGINE_TIMEOUT_MS", "3000", 1);
    q_.SetApplication(kApp);
    // Only the name is set here. The first test leaves it to the restore to make the folder, while
    // the second makes it itself with a mode that must be refused.
    dir_ = root_.path() + "/restore";
  }
  void TearDown() override { ::unsetenv("VXL_ENGINE_TIMEOUT_MS"); }

  // Gives an empty id unless exactly one object is listed, so a test's check of the id also proves
  // that its QuarantineBuffer call stored one object and that nothing else was there.
  std::string OnlyId() {
    QVN::QuarantinedList list;
    q_.GetQuarantinedList(list);
    return list.size() == 1 ? list.begin()->first : std::string();
  }

  testkit::TempRoot root_;
  // Built from root_, so it has to stay declared after it: members are built in this order and
  // destroyed in reverse.
  qrtest::EngineRun engine_{root_};
  QVN::CQuarantiner q_;
  std::string dir_;
};

}  // namespace

TEST_F(QuarantineRestoreTest, RestoresUnderNewNamesIntoThePrivateFolder) {
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  const std::string eicar =
      "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  q_.QuarantineBuffer(std::string("<b>&x.com"), eicar.data(), eicar.size(), std::string("EICAR"), "src");
  std::string id = OnlyId();
  ASSERT_FALSE(id.empty());

  std::string first, second, error;
  ASSERT_TRUE(RestoreQuarantined(q_, id, dir_, first, error)) << error;
  // The same id again: a restore must leave the object in quarantine, and the second copy must not
  // take the path of the first.
  ASSERT_TRUE(RestoreQuarantined(q_, id, dir_, second, error)) << error;
  EXPECT_NE(first, second);
  // The slash is part of the compared prefix, so a sibling such as "/restore2" would not pass.
  EXPECT_EQ(first.compare(0, dir_.size() + 1, dir_ + "/"), 0);
  EXPECT_EQ(testkit::ReadFile(first), eicar);
  EXPECT_EQ(testkit::ReadFile(second), eicar);
  struct stat st;
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(QuarantineRestoreTest, RefusedFolderOrUnknownObjectRestoresNothing) {
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  q_.QuarantineBuffer(std::string("a.bin"), "abc", 3, std::string("t"), "");
  std::string id = OnlyId();
  ASSERT_FALSE(id.empty());
  std::string path, error;

  // 0755 lets group and others read and enter the folder, which is enough for a refusal, and no
  // path may be handed back.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  EXPECT_FALSE(RestoreQuarantined(q_, id, dir_, path, error));
  EXPECT_TRUE(path.empty());
  EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
  ::chmod(dir_.c_str(), 0700);

  std::string link = root_.path() + "/restore-link";
  // The target has mode 0700 by now, so the link itself is the only reason left to refuse.
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(RestoreQuarantined(q_, id, link, path, error));

  // The folder is acceptable here, so this failure comes from the id, as the different error text
  // shows.
  EXPECT_FALSE(RestoreQuarantined(q_, std::string(32, '0'), dir_, path, error));
  EXPECT_NE(error.find("restore failed"), std::string::npos) << error;
  EXPECT_TRUE(path.empty());
}

// engine_ is built but not started, so the restore has to report false with an error text and
// leave the path empty.
TEST_F(QuarantineRestoreTest, EngineDownIsAFailureNotASuccess) {
  std::string path, error;
  EXPECT_FALSE(RestoreQuarantined(q_, std::string(32, 'a'), dir_, path, error));
  EXPECT_TRUE(path.empty());
  EXPECT_FALSE(error.empty());
}
