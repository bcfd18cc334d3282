/*
 * Checks three parts of restoring: the name offered for a download, the folder that copies go
 * into, and the path of each new copy. The folder checks work on real entries under a temporary
 * root and spoil one property at a time, mostly reading the error text to tell which rule refused.
 * The name and path checks need no folder on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "adminconsole/monitoring/restorearea.h"
#include "testkit/testkit.h"

using namespace ADMIN_WC;

TEST(RestoreArea, DownloadNames) {
  // Both slash kinds separate, and the part after the last one counts: "C:\dir\x.exe" gives
  // "x.exe", "a/" gives nothing. A last part of "." or "..", or a control character, yields an
  // empty name, while "..x" is an ordinary name.
  struct Case { const char* stored; const char* name; } cases[] = {
      {"eicar.com", "eicar.com"}, {"<b>&x.com", "<b>&x.com"}, {"a/b/c.txt", "c.txt"},
      {"C:\\dir\\x.exe", "x.exe"}, {"..", ""}, {".", ""}, {"", ""}, {"a/", ""}, {"a\\..", ""},
      {"../..", ""}, {"x\ny", ""}, {"\x01\x01", ""}, {"..x", "..x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RestoreDownloadName(c.stored), c.name) << c.stored;
}

TEST(RestoreArea, FolderIsMadePrivateAndCheckedByLstat) {
  testkit::TempRoot root;
  ASSERT_FALSE(root.path().empty());
  std::string dir = root.path() + "/restore", error;
  ASSERT_TRUE(CheckRestoreDirectory(dir, error)) << error;
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that already exists with the right mode and owner is accepted as it is.
  EXPECT_TRUE(CheckRestoreDirectory(dir, error)) << error;

  chmod(dir.c_str(), 0755);
  EXPECT_FALSE(CheckRestoreDirectory(dir, error));
  EXPECT_NE(error.find("open to other users"), std::string::npos) << error;

  chmod(dir.c_str(), 0700);
  // Giving a folder away takes root, so other users skip this step. The mode is back at 0700,
  // which leaves the owner as the only fault.
  if (geteuid() == 0 && chown(dir.c_str(), 65534, 65534) == 0) {
    EXPECT_FALSE(CheckRestoreDirectory(dir, error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
  }

  std::string link = root.path() + "/linked";
  std::string target = root.path() + "/target";
  // The target would pass by itself; lstat sees the link and not what it points to.
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(CheckRestoreDirectory(link, error));
  EXPECT_NE(error.find("not a directory"), std::string::npos) << error;

  std::string file = root.path() + "/file";
  std::system(("touch '" + file + "'").c_str());
  EXPECT_FALSE(CheckRestoreDirectory(file, error));
  // Only the last level is created, so a missing parent is an error.
  EXPECT_FALSE(CheckRestoreDirectory(root.path() + "/missing/deeper", error));
  EXPECT_FALSE(CheckRestoreDirectory("", error));
}

TEST(RestoreArea, RandomNamesInTheFolder) {
  std::string a = NewRestorePath("/x/restore"), b = NewRestorePath("/x/restore");
  // The prefix has 11 characters and the random part 32 hex digits, 43 in all.
  ASSERT_EQ(a.size(), std::string("/x/restore/").size() + 32);
  EXPECT_EQ(a.compare(0, 11, "/x/restore/"), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 11), std::string::npos);
}
