// The temporary-file rules: the default folder, unique names and the error map.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>

#include "gtest/gtest.h"
#include "support/temp_file_storage.h"
#include "testkit/testkit.h"
#include "win/tempfiles.h"

namespace {

// Holds one environment variable at a given value for the length of a scope and then puts the
// earlier state back. Two guards in one scope are undone in reverse order, so they don't disturb
// each other as long as they name different variables.
class Env {
 public:
  // The old value is copied into old_ before the change, because setenv and unsetenv may
  // invalidate the pointer getenv returned. A null value removes the variable, while an empty
  // string leaves it set but empty; the folder cases need both states.
  Env(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::string old_;
  // Tells a variable that was unset from one that was set to an empty text, which old_ alone could
  // not.
  bool had_ = false;
};

bool IsFolder(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(TempFolder, TmpThenTmpdirWhenExistingElseTheRootsTmp) {
  testkit::TempRoot root;
  const std::string a = root / "a", b = root / "b";
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  const std::optional<std::string> unset;
  struct Case {
    std::optional<std::string> tmp, tmpdir;
    std::string expected;
  } cases[] = {
      {a, b, a},
      {a + "/", unset, a},
      {root / "missing", b, b},
      {std::string(), b, b},
      {unset, unset, root / "tmp"},
      {root / "missing", root / "missing2", root / "tmp"},
  };
  for (auto& c : cases) {
    // Both guards end with each pass, so no case sees the variables of the one before.
    Env e1("TMP", c.tmp ? c.tmp->c_str() : nullptr), e2("TMPDIR", c.tmpdir ? c.tmpdir->c_str() : nullptr);
    EXPECT_EQ(vxl::TempFolder(), c.expected) << c.tmp.value_or("(unset)");
    EXPECT_TRUE(IsFolder(c.expected));
  }
  Env e1("TMP", nullptr), e2("TMPDIR", nullptr);
  const std::string tmp = root / "tmp";
  // Widening char by char is right only while the root path is plain ASCII.
  EXPECT_EQ(CTempFileStorage::MakeTempFilePath(), std::u16string(tmp.begin(), tmp.end()));
}

TEST(TempFolder, UniqueFilesAreNewWithTheirModeWhateverTheUmask) {
  testkit::TempRoot root;
  // Under this mask a plain open asking for 0660 would give 0600, so the 0660 expected below has
  // to be reached in spite of the mask.
  const mode_t old = ::umask(077);
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string path;
    int fd = vxl::CreateUniqueFile(root.path(), "vxl", &path);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(std::regex_match(path, std::regex(root.path() + "/vxl[0-9A-F]{8}\\.tmp"))) << path;
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_size, 0);
    // The second member is false when the path is already in the set, so a repeated name fails
    // here.
    EXPECT_TRUE(names.insert(path).second);
    ::close(fd);
  }
  ::umask(old);
  std::string path;
  // Cleared first, so the ENOENT checked below can't be left over from an earlier call.
  errno = 0;
  EXPECT_LT(vxl::CreateUniqueFile(root / "missing", "vxl", &path), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST(TempFolder, ErrnoToWindowsErrors) {
  // Several errno values share one code, and 31 is the answer for those without their own, 0
  // included.
  struct Case {
    int error;
    DWORD expected;
  } cases[] = {{ENOENT, 2}, {ENOTDIR, 3}, {EMFILE, 4}, {EACCES, 5}, {EPERM, 5},
               {ENOSPC, 112}, {EDQUOT, 112}, {EIO, 31}, {EINVAL, 31}, {0, 31}};
  for (auto& c : cases) EXPECT_EQ(vxl::Win32ErrorFromErrno(c.error), c.expected) << c.error;
  // 112 is 0x70; with the failure bit and the Win32 facility 7 it becomes 0x80070070.
  EXPECT_EQ(HRESULT_FROM_WIN32(vxl::Win32ErrorFromErrno(ENOSPC)), static_cast<HRESULT>(0x80070070u));
}

}  // namespace
