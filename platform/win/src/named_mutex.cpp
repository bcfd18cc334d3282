// Named mutexes as lock files (win/named_mutex.h).
#include "win/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "win/runtime_root.h"
#include "win/tempfiles.h"
#include "win/utf8.h"

namespace {

struct MutexHandle {
  int fd;
};

}  // namespace

namespace vxl {

std::string MutexLockPath(const std::u16string& name) {
  std::u16string base = name;
  // Only the text after the first backslash counts, so "Global\app" and "app" lead to the same
  // file, app.lock. Later backslashes become '_'.
  size_t slash = base.find(u'\\');
  if (slash != std::u16string::npos) base = base.substr(slash + 1);
  std::string file;
  for (char c : ToUtf8(base)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    // Works on UTF-8 bytes, so a two-byte letter turns into two underscores.
    file += ok ? c : '_';
  }
  if (file.empty() || file == "." || file == "..") file = "_" + file;
  return RootPath("var/run/locks/" + file + ".lock");
}

BOOL CloseMutexHandle(HANDLE handle) {
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  MutexHandle* h = static_cast<MutexHandle*>(handle);
  ::close(h->fd);
  // Closing the descriptor just before this also gives up the lock if this handle held it.
  delete h;
  return TRUE;
}

int MutexHandleFd(HANDLE handle) { return handle ? static_cast<MutexHandle*>(handle)->fd : -1; }

}  // namespace vxl

HANDLE CreateMutexW(void* /*lpMutexAttributes*/, BOOL /*bInitialOwner*/, LPCWSTR lpName) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = vxl::MutexLockPath(lpName);
  vxl::MakeDirs(path.substr(0, path.rfind('/')));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(vxl::Win32ErrorFromErrno(errno));
    return nullptr;
  }
  DWORD error = 0;
  // The lock belongs to this one open of the file, so a second call for the same name conflicts
  // even within one process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      // Taken before close, which may overwrite errno.
      DWORD e = vxl::Win32ErrorFromErrno(errno);
      ::close(fd);
      SetLastError(e);
      return nullptr;
    }
    // Not a failure: the caller gets a valid handle and learns of the other holder through
    // GetLastError.
    error = ERROR_ALREADY_EXISTS;
  }
  HANDLE h = new MutexHandle{fd};
  // Set last, so a first holder reads 0.
  SetLastError(error);
  return h;
}
