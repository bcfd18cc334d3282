// The installer log and trace scopes.
#include "instutils/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>
#include <chrono>

#include "instutils/paths.h"
#include "win/tempfiles.h"

namespace setup {

const wstr kScopeUtils = u"UTILS";
const wstr kScopeSetupUtils = u"SETUP_UTILS";
const wstr kScopePreInstall = u"PRE_INSTALL_API";
const wstr kScopePostInstall = u"POST_INSTALL_API";
const wstr kScopeUpdaterMutex = u"UpdaterMutexHandler";
const wstr kScopeUpdaterThread = u"UPDATER_THREAD";

namespace {

std::mutex g_instance_mutex;
std::atomic<unsigned> g_fork_generation{0};
std::shared_ptr<TextLogger> g_instance;

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Appends with one write on a descriptor opened O_APPEND: the kernel places it at the
// end as a whole, so lines of other processes never split ours (what the byte-range
// lock of the original gives).
size_t AppendToFile(int fd, const void* data, size_t size) { return WriteAll(fd, data, size) ? size : 0; }

// A folder we may write into: no symbolic link, and nobody but its owner (ourselves or
// root) may write it.
bool SafeFolderStat(const struct stat& st) {
  static const uid_t euid = ::geteuid();
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != euid && st.st_uid != 0) return false;
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) return false;
  if ((st.st_mode & S_IWGRP) && st.st_uid != euid) return false;
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  return dir.empty() ? std::string("/") : dir;
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SafeFolder(const std::string& path) {
  struct stat st;
  return ::lstat(FolderOf(path).c_str(), &st) == 0 && SafeFolderStat(st);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ToBytes(const wstr& line) {
  std::string out;
  out.reserve(line.size() * 2);
  for (char16_t c : line) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Opens for appending (relative to dir when it is a descriptor); *created tells whether
// this call made the file.
int OpenAppend(const std::string& path, bool* created, int dir = AT_FDCWD) {
  *created = false;
  for (int round = 0; round < 2; ++round) {
    int fd = ::openat(dir, path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::openat(dir, path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;  // made by another process meanwhile: open it
  }
  return -1;
}

}  // namespace

wstr LevelToString(int level) {
  if (level == LOG_ERROR) return u"ERROR";
  if (level == LOG_WARNING) return u"WARNING";
  return u"INFO";
}

wstr GetLogTime() {
  // The text of the current second, formatted once per second and thread.
  thread_local time_t last = -1;
  thread_local wstr text;
  time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tm;
    ::localtime_r(&now, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = Widen(buf);
    last = now;
  }
  return text;
}

wstr RandomLogName() {
  static std::mutex m;
  static std::mt19937 gen(static_cast<unsigned>(::time(nullptr)) ^ static_cast<unsigned>(::getpid()));
  std::lock_guard<std::mutex> lock(m);
  wstr out;
  for (int i = 0; i < 7; ++i) out.push_back(static_cast<unsigned char>(kNameAlphabet[gen() % 62]));
  return out;
}

std::string LogsFolder() { return SpecialFolderPath(35, false) + "/Vexlor/Logs/"; }

void CreateLogFolders(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

bool HasUnicodeBom(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char b[2];
  ssize_t n = ::read(fd, b, 2);
  ::close(fd);
  return n == 2 && b[0] == 0xFF && b[1] == 0xFE;
}

void ConvertAnsiFileToUnicode(const std::string& path) {
  std::string ansi = path + "-ansi";
  if (::rename(path.c_str(), ansi.c_str()) != 0) return;
  int in = ::open(ansi.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int out = in < 0 ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    if (in >= 0) ::close(in);
    return;
  }
  AppendToFile(out, "\xFF\xFE", 2);
  unsigned char buf[8192];
  std::string wide;
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    wide.clear();
    for (ssize_t i = 0; i < n; ++i) {
      wide.push_back(static_cast<char>(buf[i]));
      wide.push_back('\0');
    }
    AppendToFile(out, wide.data(), wide.size());
  }
  ::close(in);
  ::close(out);
  ::unlink(ansi.c_str());
}

TextLogger::TextLogger() : logs_(LogsFolder()) {
  path_ = logs_ + WideToUtf8(RandomLogName()) + ".log";
  CreateLogFolders(path_);
}

TextLogger::~TextLogger() {
  if (folder_ >= 0) ::close(folder_);
}

std::shared_ptr<TextLogger> TextLogger::Instance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  // One log per runtime root: a process that moves to another root (as the tests
  // do, one root each) starts a new log there instead of writing into the old one.
  if (!g_instance || g_instance->logs_ != LogsFolder()) g_instance = std::make_shared<TextLogger>();
  return g_instance;
}

std::string TextLogger::Path() {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void TextLogger::WriteLine(const LogEntry& entry, const wstr& message) {
  wstr line;
  line.reserve(48 + entry.scope.size() + message.size());
  // "[pid|tid] ", made once per thread (and again in a forked child).
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] { ++g_fork_generation; });
  (void)registered;
  thread_local unsigned generation = ~0u;
  thread_local wstr ids;
  if (generation != g_fork_generation.load()) {
    generation = g_fork_generation.load();
    ids = u"[" + Widen(std::to_string(::getpid())) + u"|" + Widen(std::to_string(GetCurrentThreadId())) + u"] ";
  }
  line += ids;
  line += u"[";
  line += LevelToString(entry.level);
  line += u"] ";
  line += GetLogTime();
  line += u" - ";
  if (!entry.scope.empty()) {
    line += u"{";
    line += entry.scope;
    line += u"}: ";
  }
  line += message;
  Instance()->Write(line);
}

void TextLogger::Write(const wstr& line) {
  std::string bytes = ToBytes(line + u"\r\n");
  std::lock_guard<std::mutex> lock(mutex_);
  // The folder is judged once when it is opened; the file is opened in the folder that
  // was judged, whatever its path names later.
  int fd = -1;
  bool created = false;
  for (int round = 0; round < 2 && fd < 0; ++round) {
    if (folder_ < 0) {
      folder_ = ::open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (folder_ >= 0 && (::fstat(folder_, &st) != 0 || !SafeFolderStat(st))) {
        ::close(folder_);
        folder_ = -1;
      }
      if (folder_ < 0) return;
    }
    fd = OpenAppend(NameOf(path_), &created, folder_);
    if (fd < 0) {
      // The folder may have gone: open it anew once.
      ::close(folder_);
      folder_ = -1;
    }
  }
  if (fd < 0) return;
  if (created) bytes.insert(0, "\xFF\xFE", 2);
  AppendToFile(fd, bytes.data(), bytes.size());
  ::close(fd);
}

DWORD TextLogger::Rename(const std::string& new_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
  if (Exists(path_) && Exists(new_path)) {
    if (!SafeFolder(new_path)) return ERROR_ACCESS_DENIED;
    if (!HasUnicodeBom(new_path)) ConvertAnsiFileToUnicode(new_path);
    int in = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return vxl::Win32ErrorFromErrno(errno);
    bool created = false;
    int out = OpenAppend(new_path, &created);
    if (out < 0) {
      DWORD rc = vxl::Win32ErrorFromErrno(errno);
      ::close(in);
      return rc;
    }
    // A merge that had to make the file (the conversion above failed half way) starts
    // it with its mark.
    if (created) AppendToFile(out, "\xFF\xFE", 2);
    char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n > 0) {
      size_t skip = 0;
      if (n >= 3 && ((static_cast<unsigned char>(buf[0]) == 0xFF && static_cast<unsigned char>(buf[1]) == 0xFE) ||
                     (static_cast<unsigned char>(buf[0]) == 0xFE && static_cast<unsigned char>(buf[1]) == 0xFF)))
        skip = 2;
      AppendToFile(out, buf + skip, static_cast<size_t>(n) - skip);
      while ((n = ::read(in, buf, sizeof buf)) > 0) AppendToFile(out, buf, static_cast<size_t>(n));
    }
    ::close(in);
    ::close(out);
    ::unlink(path_.c_str());
    path_ = new_path;
    return 0;
  }
  CreateLogFolders(new_path);
  if (Exists(path_)) {
    if (::rename(path_.c_str(), new_path.c_str()) != 0) return vxl::Win32ErrorFromErrno(errno);
  }
  path_ = new_path;
  return 0;
}

DWORD RenameLogFile(const wstr& file_name) {
  return TextLogger::Instance()->Rename(LogsFolder() + WideToUtf8(file_name));
}

ScopeTracer::ScopeTracer(const wstr& scope, const wstr& name) : scope_(scope), name_(name) {
  TextLogger::WriteLine(LOG_INFO, scope_, name_ + u" started.");
}

ScopeTracer::~ScopeTracer() {
  if (result_.empty())
    TextLogger::WriteLine(LOG_INFO, scope_, name_ + u" completed.");
  else
    TextLogger::WriteLine(LOG_INFO, scope_, name_ + u" completed with (" + result_ + u") result.");
}

void SetupSleep(unsigned milliseconds) {
  static const double scale = [] {
    const char* s = std::getenv("VXL_SETUP_TIME_SCALE");
    double v = s ? std::atof(s) : 1.0;
    return v > 0 && v <= 1.0 ? v : 1.0;
  }();
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(milliseconds * 1000.0 * scale)));
}

}  // namespace setup
