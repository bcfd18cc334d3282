/*
 * Brings the signature folder up to date from a mirror directory, both named in the registry. The
 * two paths must lie below the runtime root before the disk is touched. Each file goes through
 * CopyFile and then gets the mirror's time, which the next run compares to decide what is stale.
 * The first failed copy ends the run; files copied before it stay and are skipped next time.
 */
#include "bases.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "files.h"
#include "options.h"
#include "registry/registry.h"
#include "updater_log.h"

namespace updsvc {

namespace {

constexpr int kMirrorUnreachable = 9;

// Encodes each 16-bit unit by itself in one to three bytes: 0xE9 becomes C3 A9.
std::string Utf8(const std::u16string& w) {
  std::string out;
  for (char16_t c : w) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

int UpdateBases(bool* configured) {
  std::u16string mirrorW, folderW;
  *configured = vxl::reg::GetString(HKEY_LOCAL_MACHINE, kConfigKey, u"BasesMirror", &mirrorW) == ERROR_SUCCESS &&
                !mirrorW.empty();
  if (!*configured) return 0;
  const std::string mirror = Utf8(mirrorW);
  if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, kConfigKey, u"BasesFolder", &folderW) != ERROR_SUCCESS ||
      folderW.empty()) {
    UpdaterLog("no folder for the signature bases is configured");
    return 1;
  }
  const std::string folder = Utf8(folderW);
  if (!PathBelowRoot(mirror) || !PathBelowRoot(folder)) {
    UpdaterLog("the mirror or the bases folder is no path below the runtime root");
    return 1;
  }
  UpdaterLog("update of the signature bases from " + mirror);
  DIR* dir = ::opendir(mirror.c_str());
  if (!dir) {
    UpdaterLog("the mirror " + mirror + " is unreachable: " + std::strerror(errno));
    return kMirrorUnreachable;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    // The leading dot rules out "." and ".." as well as hidden files. A name of 200 bytes still
    // has room for the suffix of CopyFile's temporary name within the usual limit of 255.
    if (n.empty() || n[0] == '.' || n.size() > 200) continue;
    names.push_back(n);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the copies and the log repeatable.
  std::sort(names.begin(), names.end());
  struct stat fs;
  if (::stat(folder.c_str(), &fs) != 0 || !S_ISDIR(fs.st_mode)) {
    UpdaterLog("the bases folder " + folder + " is missing");
    return 1;
  }
  int copied = 0;
  for (const std::string& n : names) {
    struct stat ms, ds;
    const std::string from = mirror + "/" + n, to = folder + "/" + n;
    if (::lstat(from.c_str(), &ms) != 0 || !S_ISREG(ms.st_mode)) continue;  // files only, no link
    bool present = ::lstat(to.c_str(), &ds) == 0;
    // Something other than a regular file at the target is left alone. A regular file is skipped
    // only if it is at least as new and of equal size, so a different size forces a copy even over
    // a newer file.
    if (present && (!S_ISREG(ds.st_mode) || (ds.st_mtime >= ms.st_mtime && ds.st_size == ms.st_size))) continue;
    if (!CopyFile(from, to, 0644)) {
      UpdaterLog("copying " + n + " failed: " + std::strerror(errno));
      return 1;
    }
    // Without this the copy would carry the time of copying, and a later mirror file of equal size
    // but an earlier time would be skipped. Whole seconds are enough, as st_mtime is compared in
    // seconds.
    struct timeval times[2] = {{ms.st_atime, 0}, {ms.st_mtime, 0}};
    ::utimes(to.c_str(), times);
    UpdaterLog((present ? "updated " : "added ") + n);
    ++copied;
  }
  UpdaterLog("signature bases up to date, " + std::to_string(copied) + " file(s) copied");
  return 0;
}

}  // namespace updsvc
