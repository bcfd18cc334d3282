/*
 * Prepares the folder for restored copies and makes the two names a copy needs: a random one on
 * disk and the one the browser saves it under. False or an empty name means refusal, and the
 * caller must stop there.
 */
#include "adminconsole/monitoring/restorearea.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ADMIN_WC {

bool CheckRestoreDirectory(const std::string& dir, std::string& error) {
  if (dir.empty()) {
    error = "no restore folder";
    return false;
  }
  // An existing folder is accepted here and examined below, as the mode given to mkdir says
  // nothing about a folder made earlier.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    error = "cannot check " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = dir + " is not a directory";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = dir + " belongs to another user";
    return false;
  }
  // Any right for group or others fails: 0700 leaves 0, 0750 leaves 050.
  if ((st.st_mode & 077) != 0) {
    error = dir + " is open to other users";
    return false;
  }
  return true;
}

std::string NewRestorePath(const std::string& dir) {
  unsigned char bytes[16];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t got = 0;
  // A read can return fewer bytes than asked or be interrupted; the name is built only from all
  // 16, as 32 hex digits.
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != sizeof bytes) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return dir + "/" + name;
}

// Both separators cut, so C:\docs\a.txt becomes a.txt; a name that ends in a separator or holds
// control characters gives an empty result.
std::string RestoreDownloadName(const std::string& stored_name) {
  std::size_t cut = stored_name.find_last_of("/\\");
  std::string name = cut == std::string::npos ? stored_name : stored_name.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return {};
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return {};
  return name;
}

}  // namespace ADMIN_WC
