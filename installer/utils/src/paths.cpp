// Folders and files of the installer.
#include "instutils/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "instutils/log.h"
#include "instutils/registry.h"
#include "instutils/system.h"
#include "win/runtime_root.h"
#include "win/tempfiles.h"
#include "win/version_note.h"

namespace setup {

namespace {

const wstr& S() { return kScopeUtils; }
void SetErrno(int e) { SetLastError(vxl::Win32ErrorFromErrno(e)); }

std::string HomeFolder(const char* xdg, const char* fallback) {
  const char* v = std::getenv(xdg);
  if (v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::string();
  return std::string(home) + "/" + fallback;
}

std::atomic<int> g_setup_error{0};

bool LstatOk(const std::string& p, struct stat* st) { return ::lstat(p.c_str(), st) == 0; }

}  // namespace

std::string SpecialFolderPath(int id, bool create) {
  std::string path;
  switch (id) {
    case 35: path = vxl::RootPath("var/lib"); break;
    case 38:
    case 42: path = vxl::RootPath("opt"); break;
    case 43: path = vxl::RootPath("usr/lib"); break;
    case 37: path = vxl::RootPath("usr/lib/system32"); break;
    case 16: path = HomeFolder("XDG_DESKTOP_DIR", "Desktop"); break;
    case 5: path = HomeFolder("XDG_DOCUMENTS_DIR", "Documents"); break;
    default: return std::string();
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (create && !path.empty() && !vxl::MakeDirs(path)) return std::string();
  return path;
}

wstr GetPathTo(int id) {
  ScopeTracer t(S(), u"GetPathTo(" + IntToString(id) + u")");
  std::string p = SpecialFolderPath(id, true);
  if (p.empty()) Log(S(), LOG_ERROR, u"SHGetSpecialFolderPath(" + IntToString(id) + u") failed.");
  return t.SetResult(Utf8ToWide(p));
}

wstr GetPathTo(int id, int id32, const wstr& env_pattern, const wstr& value_name) {
  ScopeTracer t(S(), u"GetPathTo(" + IntToString(id) + u", " + IntToString(id32) + u", \"" + env_pattern +
                         u"\", \"" + value_name + u"\")");
  if (IsWow64()) {
    wstr out;
    if (ExpandEnvironmentVariables(env_pattern, &out) && out != env_pattern) return out;
    const wstr key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    wstr value;
    LONG rc = RegistryGetValue(HKEY_LOCAL_MACHINE, key, value_name, &value, false);
    if (rc != 0) {
      Log(S(), LOG_ERROR,
          u"RegistryGetValue(HKEY_LOCAL_MACHINE, \"" + key + u"\", \"" + value_name + u"\") failed: " +
              FormatErrorMessage(rc));
      value.clear();
    }
    return t.SetResult(value);
  }
  return t.SetResult(GetPathTo(id32));
}

wstr GetCommonAppDataDir() { return GetPathTo(35); }
wstr GetDesktopDir() { return GetPathTo(16); }
wstr GetDocumentsDir() { return GetPathTo(5); }
wstr GetProgramFilesDir() { return GetPathTo(38, 38, u"%ProgramW6432%", u"ProgramFilesDir"); }
wstr GetProgramFilesX86Dir() { return GetPathTo(42, 38, u"%ProgramFiles%", u"ProgramFilesDir (x86)"); }
wstr GetCommonFilesDir() { return GetPathTo(43, 43, u"%CommonProgramW6432%", u"CommonFilesDir"); }

wstr GetSystemDir() {
  std::string p = SpecialFolderPath(37, false);
  if (!p.empty()) return Utf8ToWide(p);
  Log(S(), LOG_ERROR, u"GetSystemDirectory failed: " + FormatErrorMessage(ERROR_PATH_NOT_FOUND));
  return GetPathTo(37);
}

wstr GetTempDir() {
  std::string p = vxl::RootPath("var/tmp");
  if (!vxl::MakeDirs(p)) {
    SetErrno(errno);
    Log(S(), LOG_ERROR, u"GetTempPath failed: " + FormatErrorMessage());
    return wstr();
  }
  return Utf8ToWide(p);
}

wstr GetModuleFilePath() {
  std::string buf(260, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", &buf[0], buf.size());
    if (n <= 0) {
      SetErrno(errno);
      Log(S(), LOG_ERROR, u"GetModuleFileName(GetModuleHandle(NULL)) failed: " + FormatErrorMessage());
      return wstr();
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return Utf8ToWide(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

wstr GetModuleDir() {
  wstr p = GetModuleFilePath();
  size_t s = p.find_last_of(u"/\\");
  return s == wstr::npos ? wstr() : p.substr(0, s);
}

void CreateFoldersOnPath(const wstr& path) {
  std::string p = FsPath(path);
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      SetErrno(errno);
      DWORD e = GetLastError();
      Log(S(), LOG_ERROR, u"CreateDirectory(" + Utf8ToWide(prefix) + u") failed!");
      Log(S(), LOG_ERROR, FormatErrorMessage(e));
    }
  }
}

bool FileExists(const wstr& path) {
  struct stat st;
  return !path.empty() && LstatOk(FsPath(path), &st);
}

uint64_t GetFileSize(const wstr& path) {
  int fd = ::open(FsPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetErrno(errno);
    Log(S(), LOG_ERROR, u"CreateFileW(" + path + u", ...) failed: " + FormatErrorMessage());
    return 0;
  }
  struct stat st;
  uint64_t size = 0;
  if (::fstat(fd, &st) != 0) {
    SetErrno(errno);
    Log(S(), LOG_ERROR, u"GetFileSizeEx(" + path + u") failed: " + FormatErrorMessage());
  } else {
    size = static_cast<uint64_t>(st.st_size);
  }
  ::close(fd);
  return size;
}

bool GetFileData(const wstr& path, std::vector<uint8_t>* data) {
  ScopeTracer t(S(), u"GetFileData(" + path + u")");
  int fd = ::open(FsPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = fd < 0 ? errno : (S_ISREG(st.st_mode) ? errno : EISDIR);
    if (fd >= 0) ::close(fd);
    Log(S(), LOG_ERROR, Utf8ToWide(std::strerror(e)));
    return t.SetResult(false);
  }
  try {
    data->assign(static_cast<size_t>(st.st_size), 0);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return t.SetResult(false);
  }
  size_t got = 0;
  while (got < data->size()) {
    ssize_t n = ::read(fd, data->data() + got, data->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  int e = errno;
  ::close(fd);
  if (got != data->size()) {
    Log(S(), LOG_ERROR, Utf8ToWide(std::strerror(e ? e : EIO)));
    return t.SetResult(false);
  }
  return t.SetResult(true);
}

namespace {

wstr VersionText(const uint16_t v[4], bool pad_last) {
  wstr out = ToString(v[0]) + u"." + ToString(v[1]) + u"." + ToString(v[2]) + u".";
  const wstr last = ToString(v[3]);
  if (pad_last && last.size() < 5) out.append(5 - last.size(), u'0');  // the build number in five digits
  return out + last;
}

}  // namespace

wstr GetFileVersion(const wstr& path) {
  vxl::VersionNote note;
  if (!vxl::ReadVersionNote(FsPath(path), &note)) return wstr();
  return VersionText(note.file_version, false);
}

wstr GetProductVersion(const wstr& path) {
  vxl::VersionNote note;
  if (!vxl::ReadVersionNote(FsPath(path), &note)) return wstr();
  return VersionText(note.product_version, true);
}

wstr GetModuleFileVersion() { return GetFileVersion(GetModuleFilePath()); }

wstr JoinPath(wstr first, wstr second) {
  size_t lead = first.find_first_not_of(u'"');
  bool absolute = lead != wstr::npos && first[lead] == u'/';
  Trim(first, u"\"/");
  Trim(second, u"\"/");
  // An absolute first part keeps its leading "/".
  return (absolute ? u"/" : u"") + first + u"/" + second;
}

wstr GetFileName(const wstr& path) {
  size_t s = path.find_last_of(u"/\\");
  return s == wstr::npos ? path : path.substr(s + 1);
}

bool HasExtension(const wstr& path, const wstr& extension) {
  wstr p = path;
  TrimAndUnquote(p);
  if (p.size() < extension.size() + 2) return false;
  return p.compare(p.size() - extension.size() - 1, wstr::npos, u"." + extension) == 0;
}

bool EnumDirectory(bool recursive, wstr folder, const DirectoryCallback& callback) {
  if (folder.empty()) return false;
  if (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
  std::string f = FsPath(folder);
  int dfd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return false;
  }
  std::vector<FindData> entries;
  while (struct dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    FindData fd;
    fd.name = Utf8ToWide(e->d_name);
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      fd.attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
      fd.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    } else {
      fd.attributes = FILE_ATTRIBUTE_NORMAL;
    }
    entries.push_back(fd);
  }
  ::closedir(d);
  for (const FindData& e : entries) {
    if (recursive && (e.attributes & FILE_ATTRIBUTE_DIRECTORY))
      EnumDirectoryRecursive(folder + u"/" + e.name, callback);
    callback(folder, e);
  }
  return true;
}

bool EnumDirectoryRecursive(wstr folder, const DirectoryCallback& callback) {
  return EnumDirectory(true, std::move(folder), callback);
}

namespace Utils {

bool RemoveDirectory(const wstr& path) {
  ScopeTracer t(S(), u"Utils::RemoveDirectory(" + path + u")");
  wstr p = path;
  while (p.size() > 1 && p.back() == u'/') p.pop_back();
  // Never the file system's root, the runtime root, or a folder directly below either.
  std::string fp = FsPath(p);
  std::string root = vxl::RuntimeRoot();
  auto parent = [](const std::string& x) {
    size_t s = x.rfind('/');
    return s == std::string::npos ? std::string() : (s == 0 ? std::string("/") : x.substr(0, s));
  };
  char* real = ::realpath(fp.c_str(), nullptr);
  std::string rp = real ? real : fp;
  std::free(real);
  char* rroot = ::realpath(root.c_str(), nullptr);
  std::string rr = rroot ? rroot : root;
  std::free(rroot);
  if (p.size() <= 3 || fp.empty() || fp[0] != '/' || rp == "/" || rp == rr || parent(rp) == "/" ||
      parent(rp) == rr)
    return false;
  struct stat st;
  if (::lstat(fp.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link in the folder's place is removed itself; what it points to stays.
    return ::unlink(fp.c_str()) == 0;
  }
  bool walked = EnumDirectoryRecursive(p, [](const wstr& folder, const FindData& e) {
    wstr full = folder + u"/" + e.name;
    std::string f = FsPath(full);
    if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (::rmdir(f.c_str()) != 0) {
        SetErrno(errno);
        Log(S(), LOG_WARNING, u"RemoveDirectory(" + full + u") failed: " + FormatErrorMessage());
        DeleteFileOnReboot(full);
      }
    } else if (::unlink(f.c_str()) != 0) {
      SetErrno(errno);
      Log(S(), LOG_WARNING, u"DeleteFile(" + full + u") failed: " + FormatErrorMessage());
      DeleteFileOnReboot(full);
    }
  });
  if (walked && ::rmdir(fp.c_str()) == 0) return true;
  DeleteFileOnReboot(p);
  return false;
}

}  // namespace Utils

std::string PendingDeleteListPath() { return vxl::RootPath("var/lib/Vexlor/pending-delete"); }

bool ScheduleDeleteOnReboot(const wstr& path) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::string list = PendingDeleteListPath();
  vxl::MakeDirs(list.substr(0, list.rfind('/')));
  int fd = ::open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::string line = FsPath(path) + "\n";
  bool ok = fd >= 0 && path.find(u'\n') == wstr::npos &&
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  int e = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    SetErrno(fd < 0 ? e : EINVAL);
    Log(S(), LOG_ERROR, u"MoveFileEx(" + path + u" -> NULL) failed: " + FormatErrorMessage());
  }
  return ok;
}

bool DeleteFileOnReboot(const wstr& path) {
  ScopeTracer t(S(), u"DeleteFileOnReboot(" + path + u")");
  if (!FileExists(path)) {
    Log(S(), LOG_INFO, u"File not exist.");
    return t.SetResult(0) != 0;
  }
  static const wstr marker = u".delete-later-";
  if (path.find(marker) != wstr::npos) return t.SetResult(ScheduleDeleteOnReboot(path) ? 1 : 0) != 0;
  wstr renamed = path + marker + ToString(GetTickCount());
  if (::rename(FsPath(path).c_str(), FsPath(renamed).c_str()) != 0) {
    SetErrno(errno);
    Log(S(), LOG_ERROR, u"MoveFileEx(" + path + u" -> " + renamed + u") failed: " + FormatErrorMessage());
    return false;
  }
  return t.SetResult(ScheduleDeleteOnReboot(renamed) ? 1 : 0) != 0;
}

namespace {

void RemoveTree(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    EnumDirectoryRecursive(Utf8ToWide(p), [](const wstr& folder, const FindData& e) {
      std::string f = FsPath(folder + u"/" + e.name);
      if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) ::rmdir(f.c_str()); else ::unlink(f.c_str());
    });
    ::rmdir(p.c_str());
  } else {
    ::unlink(p.c_str());
  }
}

}  // namespace

void RunPendingDeletes() {
  std::string list = PendingDeleteListPath();
  std::string taken = list + ".running";
  if (::rename(list.c_str(), taken.c_str()) != 0) return;
  std::ifstream in(taken);
  std::string line;
  while (std::getline(in, line)) {
    // Only what this installer renamed out of the way.
    if (line.empty() || line[0] != '/' || line.find(".delete-later-") == std::string::npos) continue;
    RemoveTree(line);
  }
  ::unlink(taken.c_str());
}

wstr GetCurrentDateString(const wstr& separator) {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char y[16], m[16], d[16];  // room for any int
  std::snprintf(y, sizeof y, "%04d", tm.tm_year + 1900);
  std::snprintf(m, sizeof m, "%02d", tm.tm_mon + 1);
  std::snprintf(d, sizeof d, "%02d", tm.tm_mday);
  return Widen(y) + separator + Widen(m) + separator + Widen(d);
}

void SetSetupError(int code, const wstr& message) {
  if (!message.empty()) Log(S(), LOG_ERROR, message);
  g_setup_error = code;
}

int GetSetupError() { return g_setup_error; }

// --- folders that are safe to write into ---------------------------------------------

namespace {

bool SafeFolder(const std::string& dir, std::string* why) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    *why = "\"" + dir + "\" cannot be examined: " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "\"" + dir + "\" is not a folder";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *why = "\"" + dir + "\" belongs to another account (uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  const bool sticky = (st.st_mode & S_ISVTX) && st.st_uid == 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky) {
    *why = "other accounts can write \"" + dir + "\"";
    return false;
  }
  return true;
}

}  // namespace

bool IsSafeFolderChain(const std::string& folder, std::string* why) {
  std::string reason;
  std::string dir = folder.empty() ? std::string(".") : folder;
  struct stat st {};
  // the nearest part that exists
  while (::lstat(dir.c_str(), &st) != 0 && dir != "/" && dir != ".") {
    const auto slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  }
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real)) {
    reason = "\"" + dir + "\" cannot be resolved: " + std::strerror(errno);
  } else {
    dir = real;
    for (;;) {
      if (!SafeFolder(dir, &reason)) break;
      if (dir == "/") return true;
      const auto slash = dir.find_last_of('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
  }
  if (why) *why = reason;
  return false;
}

bool IsSafeRuntimeRoot(std::string* why) {
  const std::string root = vxl::RuntimeRoot();
  if (!IsSafeFolderChain(root, why)) return false;
  for (const char* inside : {"opt", "usr", "usr/lib", "etc", "var", "var/lib", "var/lib/Vexlor", "var/log",
                             "var/run", "var/tmp", "run", "tmp"}) {
    const std::string dir = (root == "/" ? std::string() : root) + "/" + inside;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) continue;
    // a link there (a merged /usr) is followed: its target's folders decide
    if (!IsSafeFolderChain(dir, why)) return false;
  }
  return true;
}

bool IsPrivateFile(const std::string& path, std::string* why) {
  struct stat st {};
  std::string reason;
  if (::lstat(path.c_str(), &st) != 0)
    reason = "\"" + path + "\" cannot be examined: " + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    reason = "\"" + path + "\" is not a plain file";
  else if (st.st_uid != 0 && st.st_uid != ::geteuid())
    reason = "\"" + path + "\" belongs to another account (uid " + std::to_string(st.st_uid) + ")";
  else if ((st.st_mode & 07777) != 0600)
    reason = "\"" + path + "\" does not have mode 0600";
  else
    return true;
  if (why) *why = reason;
  return false;
}

}  // namespace setup
