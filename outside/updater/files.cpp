/*
 * Reads whole files into memory, replaces files through a temporary name, and checks relative
 * names taken from manifests. CopyFile renames only after writing, mode and close have succeeded,
 * so a failed copy leaves the old target in place.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "max_file.h"

namespace updsvc {

bool ReadFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    // Checked before appending, so *out never grows beyond kMaxFile.
    if (out->size() + n > kMaxFile) {
      ::close(fd);
      return false;
    }
    out->append(buf, n);
  }
  ::close(fd);
  // Zero is the end of the file; a negative count is a read error, and *out then holds only part
  // of it.
  return n == 0;
}

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string tmp = to + ".updsvc-new";
  ::unlink(tmp.c_str());
  // With any leftover temporary file unlinked just before, O_EXCL makes sure that this call
  // creates the file itself.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  ssize_t n;
  bool ok = true;
  while (ok && (n = ::read(in, buf, sizeof buf)) != 0) {
    if (n < 0) {
      // An interrupted read leaves ok true and is tried again.
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t off = 0; ok && off < n;) {
      ssize_t w = ::write(out, buf + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      off += w > 0 ? w : 0;
    }
  }
  ::close(in);
  // open applies the umask to the mode, fchmod does not. The call stands before "&& ok" here and
  // in the next line so that it runs after an earlier failure too.
  ok = ::fchmod(out, mode) == 0 && ok;
  ok = ::close(out) == 0 && ok;
  // never through a link laid at the target
  struct stat st;
  if (ok && ::lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool SafeRelative(const std::string& p) {
  if (p.empty() || p[0] == '/') return false;
  size_t at = 0;
  // The <= lets a trailing slash show up as an empty last step, so "a/" is refused like "a//b".
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    std::string step = p.substr(at, end - at);
    if (step.empty() || step == "." || step == "..") return false;
    at = end + 1;
  }
  return p.find('\0') == std::string::npos;
}

}  // namespace updsvc
