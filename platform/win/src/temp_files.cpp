#include "win/temp_files.h"
#include "win/tempfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "win/runtime_root.h"

namespace vxl {

std::string DefaultTempFolder() {
  // The one folder rule of the system's temporary files, without a caller's folder.
  return TempFolder();
}

int CreateUniqueFile(const std::string& folder, const std::string& prefix, std::string* path) {
  thread_local std::mt19937 numbers{std::random_device{}()};
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(numbers()));
    std::string name = base + prefix + digits + ".tmp";
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
      // The mode does not depend on the process's umask: the filters and the
      // scanning service open the file by its name.
      ::fchmod(fd, 0660);
      if (path) *path = std::move(name);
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

}  // namespace vxl
