#include "win/tempfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "win/runtime_root.h"

namespace vxl {
namespace {

bool IsFolder(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Trimmed(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string TempFolder(const std::string& callers_folder) {
  std::string tmp = Env("TMP");
  if (IsFolder(tmp)) return Trimmed(tmp);
  std::string tmpdir = Env("TMPDIR");
  if (IsFolder(tmpdir)) return Trimmed(tmpdir);
  if (IsFolder(callers_folder)) return Trimmed(callers_folder);
  std::string own = RootPath("tmp");
  if (::mkdir(own.c_str(), 01777) != 0 && errno != EEXIST) return std::string();
  if (!IsFolder(own)) {
    errno = ENOTDIR;
    return std::string();
  }
  return own;
}

std::string MakeTempFile(const std::string& prefix, const std::string& callers_folder) {
  static std::mutex mu;
  static unsigned long counter = 0;
  const std::string folder = TempFolder(callers_folder);
  if (folder.empty()) return std::string();
  std::lock_guard<std::mutex> lk(mu);
  for (unsigned attempt = 0; attempt < 100000; ++attempt) {
    std::string path = folder + (folder == "/" ? "" : "/") + prefix + std::to_string(++counter);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
      ::fchmod(fd, 0660);  // whatever the umask
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return std::string();
  }
  errno = EEXIST;
  return std::string();
}

}  // namespace vxl
