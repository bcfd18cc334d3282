/*
 * Appends one stamped line per call to a log below the runtime root, creating its folder when
 * needed. A log that cannot be opened is skipped silently.
 */
#include "updater_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "win/runtime_root.h"

namespace updsvc {

void UpdaterLog(const std::string& text) {
  std::string path = vxl::RootPath("var/log/vxupdater.log");
  vxl::MakeDirs(path.substr(0, path.rfind('/')));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::time_t now = std::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + text + "\n";
  // The whole line goes out in one write, so O_APPEND puts it at the file's end in one piece.
  ssize_t r = ::write(fd, line.data(), line.size());
  (void)r;
  ::close(fd);
}

}  // namespace updsvc
