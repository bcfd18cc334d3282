// Paths and files: folders on a path, removal with its refusals, deletion at the next
// start, names, versions from the version note.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "helpers.h"
#include "instutils/paths.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"
#include "win/version_note.h"

using namespace setup;
using testutil::LogText;

namespace {

class PathsTest : public ::testing::Test {
 protected:
  testkit::TempRoot root_;
  wstr W(const std::string& rel) { return Utf8ToWide(root_ / rel); }
  void Touch(const std::string& rel, const std::string& text = "x") {
    vxl::MakeDirs((root_ / rel).substr(0, (root_ / rel).rfind('/')));
    std::ofstream(root_ / rel) << text;
  }
  bool Exists(const std::string& rel) {
    struct stat st;
    return lstat((root_ / rel).c_str(), &st) == 0;
  }
  std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return std::string(buf, n > 0 ? n : 0);
  }
};

}  // namespace

TEST_F(PathsTest, NamesAndJoins) {
  EXPECT_EQ(JoinPath(u"\"/opt/Vexlor/\"", u"/bin/"), u"/opt/Vexlor/bin");
  EXPECT_EQ(JoinPath(u"rel", u"x"), u"rel/x");
  EXPECT_EQ(GetFileName(u"/a/b/c.txt"), u"c.txt");
  EXPECT_EQ(GetFileName(u"c.txt"), u"c.txt");
  EXPECT_TRUE(HasExtension(u"setup.log", u"log"));
  EXPECT_TRUE(HasExtension(u" \"setup.log\" ", u"log"));
  EXPECT_FALSE(HasExtension(u"log", u"log"));
  EXPECT_FALSE(HasExtension(u"setup.LOG", u"log"));
  EXPECT_TRUE(std::regex_match(WideToUtf8(GetCurrentDateString(u"-")), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
  EXPECT_TRUE(std::regex_match(WideToUtf8(GetCurrentDateString(u"")), std::regex("[0-9]{8}")));
  EXPECT_EQ(GetModuleFilePath(), Utf8ToWide(SelfPath()));
  EXPECT_EQ(GetModuleDir() + u"/" + GetFileName(GetModuleFilePath()), GetModuleFilePath());
}

TEST_F(PathsTest, FoldersOnAPathAndFileReads) {
  CreateFoldersOnPath(W("a/b/c.txt"));
  EXPECT_TRUE(Exists("a/b"));
  EXPECT_FALSE(Exists("a/b/c.txt"));
  CreateFoldersOnPath(W("d/e/"));
  EXPECT_TRUE(Exists("d/e"));
  Touch("a/b/c.txt", "hello");
  EXPECT_TRUE(FileExists(W("a/b/c.txt")));
  EXPECT_TRUE(FileExists(W("a/b")));
  EXPECT_FALSE(FileExists(W("nothing")));
  EXPECT_EQ(GetFileSize(W("a/b/c.txt")), 5u);
  EXPECT_EQ(GetFileSize(W("nothing")), 0u);
  EXPECT_NE(LogText().find("CreateFileW(" + root_.path() + "/nothing, ...) failed: error 2:"), std::string::npos);
  std::vector<uint8_t> data;
  EXPECT_TRUE(GetFileData(W("a/b/c.txt"), &data));
  EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
  EXPECT_FALSE(GetFileData(W("a/b"), &data));
  EXPECT_FALSE(GetFileData(W("nothing"), &data));
  EXPECT_NE(LogText().find("No such file or directory"), std::string::npos);
}

TEST_F(PathsTest, EnumerationReportsContentsBeforeTheFolder) {
  Touch("t/sub/f1");
  Touch("t/f2");
  std::vector<std::string> seen;
  EXPECT_TRUE(EnumDirectoryRecursive(W("t/"), [&](const wstr& folder, const FindData& e) {
    seen.push_back(WideToUtf8(folder.substr(root_.path().size())) + "/" + WideToUtf8(e.name) +
                   ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
  }));
  auto pos = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_LT(pos("/t/sub/f1"), pos("/t/sub/"));
  EXPECT_FALSE(EnumDirectory(false, u"", [](const wstr&, const FindData&) {}));
  EXPECT_FALSE(EnumDirectory(false, W("missing"), [](const wstr&, const FindData&) {}));
}

TEST_F(PathsTest, RemoveDirectoryRefusesRootsAndNeverFollowsLinks) {
  Touch("outside/keep.txt");
  Touch("opt/Vexlor/bin/prog");
  Touch("opt/Vexlor/deep/er/file");
  ASSERT_EQ(symlink((root_ / "outside").c_str(), (root_ / "opt/Vexlor/link").c_str()), 0);
  for (const std::string& p : {std::string("/"), std::string("/tmp"), std::string("/usr"), root_.path(),
                               root_ / "opt", std::string("C:\\")})
    EXPECT_FALSE(Utils::RemoveDirectory(Utf8ToWide(p))) << p;
  EXPECT_TRUE(Exists("opt/Vexlor/bin/prog"));
  EXPECT_TRUE(Utils::RemoveDirectory(W("opt/Vexlor/")));
  EXPECT_FALSE(Exists("opt/Vexlor"));
  EXPECT_TRUE(Exists("outside/keep.txt"));
  EXPECT_NE(LogText().find("Utils::RemoveDirectory(" + root_.path() + "/opt/Vexlor/) started."), std::string::npos);
}

TEST_F(PathsTest, DeleteOnRebootRenamesListsAndRunsAtTheNextStart) {
  EXPECT_FALSE(DeleteFileOnReboot(W("missing")));
  EXPECT_NE(LogText().find("{UTILS}: File not exist."), std::string::npos);
  EXPECT_NE(LogText().find("DeleteFileOnReboot(" + root_.path() + "/missing) completed with (0) result."),
            std::string::npos);
  Touch("busy/file");
  EXPECT_TRUE(DeleteFileOnReboot(W("busy/file")));
  EXPECT_FALSE(Exists("busy/file"));
  std::string list = testkit::ReadFile(PendingDeleteListPath());
  ASSERT_NE(list.find(root_ / "busy/file.delete-later-"), std::string::npos) << list;
  Touch("busy/x.delete-later-7");
  EXPECT_TRUE(DeleteFileOnReboot(W("busy/x.delete-later-7")));
  EXPECT_TRUE(Exists("busy/x.delete-later-7"));
  EXPECT_NE(testkit::ReadFile(PendingDeleteListPath()).find(root_ / "busy/x.delete-later-7\n"), std::string::npos);
  Touch("busy/unrelated");
  RunPendingDeletes();
  EXPECT_FALSE(Exists("busy/x.delete-later-7"));
  EXPECT_TRUE(Exists("busy/unrelated"));
  EXPECT_FALSE(Exists("var/lib/Vexlor/pending-delete"));
  int remaining = 0;
  EnumDirectory(false, W("busy"), [&](const wstr&, const FindData&) { ++remaining; });
  EXPECT_EQ(remaining, 1);
}

TEST_F(PathsTest, VersionsFromTheNoteSurviveStrip) {
  std::string self = SelfPath();
  EXPECT_EQ(GetFileVersion(Utf8ToWide(self)), u"6.0.302.41");
  EXPECT_EQ(GetProductVersion(Utf8ToWide(self)), u"6.0.302.00040");
  EXPECT_EQ(GetModuleFileVersion(), u"6.0.302.41");
  // What readelf shows of the note.
  FILE* f = popen(("readelf -n '" + self + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  EXPECT_NE(out.find("VXL"), std::string::npos);
  EXPECT_NE(out.find("06 00 00 00 2e 01 29 00 06 00 00 00 2e 01 28 00"), std::string::npos) << out;
  std::string stripped = root_ / "stripped";
  ASSERT_EQ(system(("strip -o '" + stripped + "' '" + self + "'").c_str()), 0);
  EXPECT_EQ(GetProductVersion(Utf8ToWide(stripped)), u"6.0.302.00040");
  Touch("plain", "not an ELF file");
  EXPECT_EQ(GetFileVersion(W("plain")), u"");
  EXPECT_EQ(GetFileVersion(W("missing")), u"");
  // A truncated copy answers nothing and reads nothing out of bounds.
  std::vector<uint8_t> data;
  ASSERT_TRUE(GetFileData(Utf8ToWide(self), &data));
  vxl::VersionNote note;
  for (size_t cut : {size_t(0), size_t(10), size_t(63), size_t(1000)})
    EXPECT_FALSE(vxl::ParseVersionNote(data.data(), cut, &note)) << cut;
  EXPECT_TRUE(vxl::ParseVersionNote(data.data(), data.size(), &note));
}

TEST_F(PathsTest, SetupErrorIsKept) {
  SetSetupError(1603, u"Installation failed with 1603");
  EXPECT_EQ(GetSetupError(), 1603);
  EXPECT_NE(LogText().find("[ERROR]"), std::string::npos);
}

// The folders the installer writes into, and every folder above them, must be root's (or
// its own account's) and writable by no other account; a root folder with the sticky bit
// may be on the way, a folder not made yet counts as its nearest existing one.
TEST(SafeFolders, EveryFolderOnTheWayIsChecked) {
  testkit::TempRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string open = root / "open", sticky = root / "sticky", group = root / "group";
  for (const auto& [dir, mode] : {std::pair<std::string, mode_t>{open, 0777}, {sticky, 01777}, {group, 0775}}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  }
  ASSERT_EQ(::mkdir((sticky + "/mine").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(open.c_str(), (root / "to-open").c_str()), 0);
  const struct {
    std::string folder;
    bool safe;
  } cases[] = {
      {root.path(), true},
      {root / "not/made/yet", true},
      {sticky + "/mine", true},
      {sticky + "/not-yet", true},
      {open, false},
      {open + "/inner/not-yet", false},
      {group, false},
      {root / "to-open", false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(IsSafeFolderChain(c.folder, &why), c.safe) << c.folder << ": " << why;
    if (!c.safe) { EXPECT_NE(why.find("other accounts can write"), std::string::npos) << why; }
  }
  int uid = -1, gid = -1;
  if (::geteuid() == 0 && testkit::AccountIds("nobody", &uid, &gid)) {
    ASSERT_EQ(::chown((sticky + "/mine").c_str(), uid, gid), 0);
    std::string why;
    EXPECT_FALSE(IsSafeFolderChain(sticky + "/mine/below", &why));
    EXPECT_NE(why.find("belongs to another account (uid " + std::to_string(uid) + ")"), std::string::npos) << why;
  }
}
