// The trusted mutex and the single-instance check.
#include "instutils/trusted_mutex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "instutils/log.h"
#include "instutils/signature.h"
#include "win/named_mutex.h"
#include "win/tempfiles.h"

namespace setup {

const wstr kSetupMutexName = u"Global\\VexlorSetupMutex-08345c69-d0c9-405d-8daf-47b3dc059177";

namespace {

const wstr& S() { return kScopeSetupUtils; }

std::mutex g_registry_mutex;
std::map<wstr, std::shared_ptr<SetupUtils::TrustedMutex>>& Registry() {
  static auto* registry = new std::map<wstr, std::shared_ptr<SetupUtils::TrustedMutex>>();
  return *registry;
}

bool AllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

namespace SetupUtils {

TrustedMutex::TrustedMutex(const wstr& name) : name_(name) {
  handle_ = CreateMutexW(nullptr, TRUE, name.c_str());
  DWORD error = GetLastError();
  if (!handle_) {
    Log(S(), LOG_ERROR, u"CreateMutex failed: " + FormatErrorMessage(error));
    return;
  }
  Log(S(), LOG_INFO, u"Mutex created with last error: " + FormatErrorMessage(error));
  created_ = error == 0;
  trusted_ = created_ || (error == ERROR_ALREADY_EXISTS && are_some_owners_signed(name));
}

TrustedMutex::~TrustedMutex() {
  if (handle_) vxl::CloseMutexHandle(handle_);
}

}  // namespace SetupUtils

std::shared_ptr<SetupUtils::TrustedMutex> get_trusted_mutex(const wstr& name) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto& slot = Registry()[name];
  if (!slot) slot = std::make_shared<SetupUtils::TrustedMutex>(name);
  return slot;
}

std::set<pid_t> get_mutex_owners(const wstr& name) {
  std::set<pid_t> owners;
  struct stat lock;
  if (::stat(vxl::MutexLockPath(name).c_str(), &lock) != 0) return owners;
  pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  while (struct dirent* p = ::readdir(proc)) {
    if (!AllDigits(p->d_name)) continue;
    pid_t pid = static_cast<pid_t>(std::atol(p->d_name));
    if (pid == self || pid <= 4) continue;
    std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d) continue;
    while (struct dirent* f = ::readdir(d)) {
      if (!AllDigits(f->d_name)) continue;
      struct stat st;
      if (::stat((fds + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) {
        owners.insert(pid);
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(proc);
  return owners;
}

bool get_process_image_path(pid_t pid, wstr* path) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    SetLastError(n < 0 ? vxl::Win32ErrorFromErrno(errno) : ERROR_INSUFFICIENT_BUFFER);
    path->clear();
    return false;
  }
  *path = Utf8ToWide(std::string(buf, static_cast<size_t>(n)));
  return true;
}

bool are_some_owners_signed(const wstr& name) {
  ScopeTracer t(S(), u"are_some_owners_signed()");
  std::set<pid_t> owners = get_mutex_owners(name);
  if (owners.empty()) {
    Log(S(), LOG_WARNING, u"Unable get list mutex owners!");
    return t.SetResult(false);
  }
  Log(S(), LOG_INFO, u"Processes owns handle to mutex:");
  bool answer = false;
  for (pid_t pid : owners) {
    wstr path;
    if (!get_process_image_path(pid, &path)) {
      Log(S(), LOG_WARNING, u"Unable get process module name for pid " + ToString(static_cast<unsigned>(pid)));
      Log(S(), LOG_WARNING, u"Error: " + FormatErrorMessage());
    }
    // The running image decides, whatever lies at its path now.
    bool is_signed = false;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      is_signed = verify_file_signature(fd);
      ::close(fd);
    }
    Log(S(), LOG_INFO,
        u"\tProcess with pid = " + ToString(static_cast<unsigned>(pid)) + (is_signed ? u" signed. " : u" unsigned. ") +
            u"Path to module = " + (path.empty() ? wstr(u"UNKNOWN") : path));
    if (is_signed) answer = true;
  }
  return t.SetResult(answer);
}

bool IsInstallationAlreadyRunning() {
  ScopeTracer t(kScopePreInstall, u"IsInstallationAlreadyRunning");
  std::shared_ptr<SetupUtils::TrustedMutex> m = get_trusted_mutex(kSetupMutexName);
  if (m->created() || !m->trusted()) {
    Log(kScopePreInstall, LOG_INFO, u"Another copies of program is not running.");
    return t.SetResult(false);
  }
  Log(kScopePreInstall, LOG_WARNING, u"Another copy of program is already running!");
  return t.SetResult(true);
}

}  // namespace setup
