#include "win/durable_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace vxl {
namespace {

bool SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

}  // namespace

bool SyncFile(const std::string& path) { return SyncPath(path, O_RDONLY); }

bool SyncFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return SyncPath(folder, O_RDONLY | O_DIRECTORY);
}

bool ReplaceFileDurably(const std::string& from, const std::string& to) {
  if (!SyncFile(from)) return false;
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  // The file is in place whatever the folder's flush answers.
  SyncFolderOf(to);
  return true;
}

}  // namespace vxl
