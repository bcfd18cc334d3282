/*
 * Chooses the folder for temporary files, creates uniquely named files in it and lists the files
 * that processes hold open. Both creators let the kernel decide whether a name is free, by
 * exclusive creation, and try another name only when it is taken. Failures leave the reason in
 * errno, which Win32ErrorFromErrno can turn into a Windows code.
 */
#include "win/tempfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "win/runtime_root.h"

namespace vxl {
namespace {

bool IsFolder(const std::string& p) {
  struct stat st {};
  // The empty test makes an unset variable count as no folder, so the search moves on.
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
  // The caller's folder is used only when neither variable names an existing directory.
  if (IsFolder(callers_folder)) return Trimmed(callers_folder);
  std::string own = RootPath("tmp");
  if (::mkdir(own.c_str(), 01777) != 0 && errno != EEXIST) return std::string();
  if (!IsFolder(own)) {
    // stat may have succeeded on something that is no directory, so errno is set by hand.
    errno = ENOTDIR;
    return std::string();
  }
  return own;
}

std::string MakeTempFile(const std::string& prefix, const std::string& callers_folder) {
  static std::mutex mu;
  // Starts at 0 in each process, so names left by another process are met and stepped over through
  // EEXIST.
  static unsigned long counter = 0;
  const std::string folder = TempFolder(callers_folder);
  if (folder.empty()) return std::string();
  std::lock_guard<std::mutex> lk(mu);
  for (unsigned attempt = 0; attempt < 100000; ++attempt) {
    // With folder "/tmp", prefix "ab" and a fresh counter this is "/tmp/ab1".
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

int CreateUniqueFile(const std::string& folder, const std::string& prefix, std::string* path) {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937 numbers{std::random_device{}()};
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Eight hex digits and the terminating zero: 0x1A2B is written as "00001A2B".
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(numbers()));
    std::string name = base + prefix + digits + ".tmp";
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
      // The mode does not depend on the process's umask: the filters and the
      // scanning service open the file by its name.
      ::fchmod(fd, 0660);
      if (path) *path = std::move(name);
      // The caller owns the open descriptor and must close it.
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

DWORD Win32ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    default: return ERROR_GEN_FAILURE;
  }
}

std::set<std::string> HeldFiles() {
  std::set<std::string> held;
  DIR* procs = ::opendir("/proc");
  if (!procs) return held;
  while (dirent* p = ::readdir(procs)) {
    if (!std::isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = ::opendir(fds.c_str());
    // Processes that have ended or may not be inspected are skipped, so the set covers only what
    // this user can see.
    if (!d) continue;
    while (dirent* f = ::readdir(d)) {
      if (f->d_name[0] == '.') continue;
      char target[PATH_MAX];
      const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
      // readlink writes no terminating zero, hence the explicit length. Sockets and pipes land in
      // the set too, under names like "pipe:[123]".
      if (n > 0) held.emplace(target, static_cast<std::size_t>(n));
    }
    ::closedir(d);
  }
  ::closedir(procs);
  return held;
}

}  // namespace vxl
