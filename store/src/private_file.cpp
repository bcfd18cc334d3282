/*
 * Takes group and other permissions away from files, either one path, created if missing, or the
 * matching files of a folder. Both functions change regular files only and leave links alone.
 */
#include "kvdstore/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QVN {
namespace KVD {

bool KeepPrivate(const std::string& path, std::string* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and a new file has mode 0600 from the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The mask keeps the owner's bits and adds none: 0644 becomes 0600.
  if (ok && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) ok = false;
  if (!ok && error) *error = path + " cannot be made private: " + std::strerror(errno ? errno : EINVAL);
  ::close(fd);
  return ok;
}

// A name matches by its beginning or by a part of it; an empty prefix or part matches nothing.
// Returns how many files were changed, 0 also when the folder cannot be opened.
int NarrowFiles(const std::string& folder, const std::string& prefix, const std::string& part) {
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return 0;
  int narrowed = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const bool matches = (!prefix.empty() && name.compare(0, prefix.size(), prefix) == 0) ||
                         (!part.empty() && name.find(part) != std::string::npos);
    if (!matches) continue;
    struct stat st;
    const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 077) == 0) continue;
    if (::fchmodat(dirfd(d), e->d_name, st.st_mode & 0700, 0) == 0) ++narrowed;
  }
  ::closedir(d);
  return narrowed;
}

}  // namespace KVD
}  // namespace QVN
