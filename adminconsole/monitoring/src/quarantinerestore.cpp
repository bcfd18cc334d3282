/*
 * Restores one quarantined object into a new, randomly named file in the restore folder and
 * reports its path, or an error text. The folder is checked before the copy is written and the
 * result is looked at afterwards; path stays empty unless all of it succeeded.
 */
#include "adminconsole/monitoring/quarantinerestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "adminconsole/monitoring/restorearea.h"
#include "win/utf8.h"

namespace ADMIN_WC {

bool RestoreQuarantined(QVN::CQuarantiner& quarantiner, const std::string& id, const std::string& dir,
                        std::string& path, std::string& error) {
  path.clear();
  if (!CheckRestoreDirectory(dir, error)) return false;
  std::string target = NewRestorePath(dir);
  if (target.empty()) {
    error = "no random name for the restored copy";
    return false;
  }
  try {
    quarantiner.GetQuarantined(id, vxl::FromUtf8(target));
  } catch (const QVN::CCommonEx& e) {
    error = std::string("restore failed: ") + e.Text();
    return false;
  } catch (const std::exception& e) {
    error = std::string("restore failed: ") + e.what();
    return false;
  }
  struct stat st;
  // lstat does not follow links, so a symbolic link at the target is refused and removed as well;
  // a directory is left in place.
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the restored copy is not a regular file";
    if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(target.c_str());
    return false;
  }
  path = target;
  return true;
}

}  // namespace ADMIN_WC
