// The post-update's signature bases: newer or missing files of the mirror folder copied
// into the engine's folder, the rest left, 9 for a mirror that cannot be read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "registry/registry.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"
#include "win/utf8.h"

namespace {

// The updater's settings key; the test writes the folders here and the updsvc process started by
// PostUpdate works from them.
const char16_t kKey[] = u"SOFTWARE\\Vexlor\\Settings\\Updater";

// Runs the real updsvc binary with the postupdate command in the given root and returns its exit
// code. A non-empty fail is handed over as UPDSVC_FAIL.
int PostUpdate(const testkit::TempRoot& root, const std::string& fail = "") {
  testkit::Process::Options o;
  o.args = {"-r", root / "repo", "-c", "postupdate"};
  if (!fail.empty()) o.env = {{"UPDSVC_FAIL", fail}};
  testkit::Process p(testkit::BuildFile("updsvc"), o);
  return p.Wait(std::chrono::seconds(60));
}

// Sets both the access and the modification time back by that many seconds, so that a test can
// decide which of two files is newer without waiting.
void Age(const std::string& path, long seconds) {
  struct timeval t[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
  ::utimes(path.c_str(), t);
}

}  // namespace

TEST(UpdsvcBases, NewerFilesOfTheMirrorOnly) {
  testkit::TempRoot root;
  const std::string mirror = root / "mirror", bases = root / "bases";
  ASSERT_TRUE(vxl::MakeDirs(mirror));
  ASSERT_TRUE(vxl::MakeDirs(bases));
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kKey, u"BasesMirror", vxl::FromUtf8(mirror)), 0);
  // no bases folder configured: a failure, nothing copied
  ASSERT_TRUE(testkit::WriteFile(mirror + "/new.hdb", "new"));
  // Only BasesMirror is set so far. The new.hdb written above stays in the mirror and is copied by
  // the next run, once BasesFolder exists too.
  EXPECT_EQ(PostUpdate(root), 1);
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kKey, u"BasesFolder", vxl::FromUtf8(bases)), 0);

  ASSERT_TRUE(testkit::WriteFile(mirror + "/newer.ndb", "mirror's"));
  ASSERT_TRUE(testkit::WriteFile(bases + "/newer.ndb", "engine's"));
  // The engine's copy is now an hour older than the mirror's, so it has to be replaced; older.ndb
  // below is the reverse case and has to stay.
  Age(bases + "/newer.ndb", 3600);
  ASSERT_TRUE(testkit::WriteFile(mirror + "/older.ndb", "mirror's"));
  Age(mirror + "/older.ndb", 3600);
  ASSERT_TRUE(testkit::WriteFile(bases + "/older.ndb", "engine's"));
  ASSERT_TRUE(testkit::WriteFile(root / "secret", "secret"));
  // Neither a symbolic link nor a dot file may reach the engine's folder, even though both carry a
  // signature file's extension.
  ASSERT_EQ(::symlink((root / "secret").c_str(), (mirror + "/link.hdb").c_str()), 0);
  ASSERT_TRUE(testkit::WriteFile(mirror + "/.hidden.hdb", "hidden"));
  EXPECT_EQ(PostUpdate(root), 0);
  EXPECT_EQ(testkit::ReadFile(bases + "/new.hdb"), "new");
  EXPECT_EQ(testkit::ReadFile(bases + "/newer.ndb"), "mirror's");
  EXPECT_EQ(testkit::ReadFile(bases + "/older.ndb"), "engine's");
  EXPECT_NE(::access((bases + "/link.hdb").c_str(), F_OK), 0);
  EXPECT_NE(::access((bases + "/.hidden.hdb").c_str(), F_OK), 0);
  struct stat m, b;
  ASSERT_EQ(::stat((mirror + "/new.hdb").c_str(), &m), 0);
  ASSERT_EQ(::stat((bases + "/new.hdb").c_str(), &b), 0);
  EXPECT_EQ(m.st_mtime, b.st_mtime);  // the mirror's time: the next run copies nothing
  const std::string log = testkit::ReadFile(root / "var/log/vxupdater.log");
  EXPECT_NE(log.find("added new.hdb"), std::string::npos) << log;
  EXPECT_NE(log.find("updated newer.ndb"), std::string::npos) << log;
  // The two are new.hdb and newer.ndb; older.ndb, the link and the hidden file do not count.
  EXPECT_NE(log.find("2 file(s) copied"), std::string::npos) << log;
  EXPECT_EQ(PostUpdate(root), 0);
  EXPECT_NE(testkit::ReadFile(root / "var/log/vxupdater.log").find("0 file(s) copied"), std::string::npos);

  // the reboot request leaves its key; a mirror gone is a connection error
  HKEY k = nullptr;
  // With "reboot" the command still does its work and exits 0; the registry key is the only sign
  // of the request.
  EXPECT_EQ(PostUpdate(root, "postupdate:reboot"), 0);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Updater\\RebootRequired", 0, KEY_READ, &k), 0);
  if (k) RegCloseKey(k);
  ASSERT_EQ(std::system(("rm -rf '" + mirror + "'").c_str()), 0);
  EXPECT_EQ(PostUpdate(root), 9);
  EXPECT_NE(testkit::ReadFile(root / "var/log/vxupdater.log").find("is unreachable"), std::string::npos);
  // a mirror outside the runtime root is refused
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kKey, u"BasesMirror", u"/etc"), 0);
  // The folder /etc exists, so the code is 1 for a refused setting and not the 9 of an unreachable
  // mirror.
  EXPECT_EQ(PostUpdate(root), 1);
}
