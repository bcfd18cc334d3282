// Control side of the service manager: configuration in the registry, processes
// started detached, stop by SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "registry/registry.h"
#include "service/service.h"
#include "state.h"
#include "win/runtime_root.h"

extern char** environ;

struct SC_HANDLE__ {
  bool manager;
  std::u16string name;  // the service's name as stored (services only)
};

namespace {

using vxl::svc::detail::StatusRecord;

std::mutex g_mutex;
std::set<SC_HANDLE> g_handles;

SC_HANDLE NewHandle(bool manager, const std::u16string& name) {
  SC_HANDLE h = new SC_HANDLE__{manager, name};
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handles.insert(h);
  return h;
}

bool Valid(SC_HANDLE h, bool manager) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return h && g_handles.count(h) && h->manager == manager;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

SC_HANDLE FailH(DWORD code) {
  SetLastError(code);
  return nullptr;
}

// The stored name of a configured service (names compare without case), or empty.
std::u16string StoredName(const std::u16string& name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(name).c_str(), 0, KEY_READ, &k)) return u"";
  RegCloseKey(k);
  std::vector<std::u16string> all;
  vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", &all);
  for (auto& n : all)
    if (vxl::svc::detail::FileBase(n) == vxl::svc::detail::FileBase(name)) return n;
  return name;
}

// An exclusive lock on the service's control file for the life of the object.
class ControlLock {
 public:
  explicit ControlLock(const std::u16string& name) {
    vxl::MakeDirs(vxl::svc::detail::ServiceDir());
    fd_ = open((vxl::svc::detail::FileBase(name) + ".ctl").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~ControlLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

void FillStatus(const StatusRecord& rec, LPSERVICE_STATUS out) {
  if (out) *out = rec.status;
}

bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR, DWORD) {
  if (machine && *machine) return FailH(ERROR_ACCESS_DENIED);
  return NewHandle(true, u"");
}

SC_HANDLE CreateServiceW(SC_HANDLE scm, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD, DWORD dwServiceType,
                         DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR, DWORD* lpdwTagId,
                         LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR) {
  if (!Valid(scm, true)) return FailH(ERROR_INVALID_HANDLE);
  if (!lpServiceName || !vxl::svc::ValidServiceName(lpServiceName)) return FailH(ERROR_INVALID_NAME);
  if (!lpBinaryPathName || !*lpBinaryPathName) return FailH(ERROR_INVALID_PARAMETER);
  if ((dwServiceType & ~0x100u) != SERVICE_WIN32_OWN_PROCESS) return FailH(ERROR_INVALID_PARAMETER);
  if (dwStartType > SERVICE_DISABLED) return FailH(ERROR_INVALID_PARAMETER);
  std::u16string name(lpServiceName);
  std::u16string key = vxl::svc::ConfigKey(name);
  ControlLock lock(name);
  HKEY k = nullptr;
  DWORD disp = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp))
    return FailH(ERROR_ACCESS_DENIED);
  RegCloseKey(k);
  if (disp != REG_CREATED_NEW_KEY) return FailH(ERROR_SERVICE_EXISTS);
  std::vector<std::u16string> deps;
  for (LPCWSTR d = lpDependencies; d && *d; d += std::char_traits<char16_t>::length(d) + 1) deps.emplace_back(d);
  LSTATUS rc = 0;
  rc |= vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"ImagePath", lpBinaryPathName, 0, REG_EXPAND_SZ);
  rc |= vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"DisplayName", lpDisplayName ? lpDisplayName : lpServiceName);
  rc |= vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Type", dwServiceType);
  rc |= vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Start", dwStartType);
  rc |= vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"ErrorControl", dwErrorControl);
  rc |= vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"ObjectName",
                            lpServiceStartName ? lpServiceStartName : u"LocalSystem");
  if (!deps.empty()) rc |= vxl::reg::SetMultiString(HKEY_LOCAL_MACHINE, key, u"DependOnService", deps);
  if (rc) {
    vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, key);
    return FailH(ERROR_ACCESS_DENIED);
  }
  if (lpdwTagId) *lpdwTagId = 0;
  return NewHandle(false, name);
}

SC_HANDLE OpenServiceW(SC_HANDLE scm, LPCWSTR lpServiceName, DWORD) {
  if (!Valid(scm, true)) return FailH(ERROR_INVALID_HANDLE);
  if (!lpServiceName || !vxl::svc::ValidServiceName(lpServiceName)) return FailH(ERROR_INVALID_NAME);
  std::u16string stored = StoredName(lpServiceName);
  if (stored.empty()) return FailH(ERROR_SERVICE_DOES_NOT_EXIST);
  return NewHandle(false, stored);
}

BOOL CloseServiceHandle(SC_HANDLE h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!h || !g_handles.erase(h)) return Fail(ERROR_INVALID_HANDLE);
  delete h;
  return TRUE;
}

BOOL DeleteService(SC_HANDLE h) {
  if (!Valid(h, false)) return Fail(ERROR_INVALID_HANDLE);
  ControlLock lock(h->name);
  std::u16string key = vxl::svc::ConfigKey(h->name);
  if (!vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, key)) return Fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE h, DWORD level, LPVOID info) {
  if (!Valid(h, false)) return Fail(ERROR_INVALID_HANDLE);
  if (level != SERVICE_CONFIG_DESCRIPTION || !info) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string key = vxl::svc::ConfigKey(h->name);
  if (!vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  auto* d = static_cast<SERVICE_DESCRIPTIONW*>(info);
  if (!d->lpDescription) return TRUE;  // null keeps the old one
  if (!*d->lpDescription) {
    HKEY k = nullptr;
    if (!RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k)) {
      RegDeleteValueW(k, u"Description");
      RegCloseKey(k);
    }
    return TRUE;
  }
  if (vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"Description", d->lpDescription)) return Fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE h, LPSERVICE_STATUS out) {
  if (!Valid(h, false)) return Fail(ERROR_INVALID_HANDLE);
  if (!out) return Fail(ERROR_INVALID_PARAMETER);
  FillStatus(vxl::svc::detail::EffectiveStatus(h->name), out);
  return TRUE;
}

BOOL ControlService(SC_HANDLE h, DWORD control, LPSERVICE_STATUS out) {
  if (!Valid(h, false)) return Fail(ERROR_INVALID_HANDLE);
  if (!out) return Fail(ERROR_INVALID_PARAMETER);
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN && control != SERVICE_CONTROL_INTERROGATE)
    return Fail(ERROR_INVALID_SERVICE_CONTROL);
  StatusRecord rec = vxl::svc::detail::EffectiveStatus(h->name);
  FillStatus(rec, out);
  if (rec.status.dwCurrentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  if (control == SERVICE_CONTROL_INTERROGATE) return TRUE;
  DWORD need = control == SERVICE_CONTROL_STOP ? SERVICE_ACCEPT_STOP : SERVICE_ACCEPT_SHUTDOWN;
  if (!(rec.status.dwControlsAccepted & need)) return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  if (kill(rec.pid, SIGTERM) != 0) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE h, DWORD argc, LPCWSTR* argv) {
  if (!Valid(h, false)) return Fail(ERROR_INVALID_HANDLE);
  if (argc && !argv) return Fail(ERROR_INVALID_PARAMETER);
  const std::u16string& name = h->name;
  std::u16string key = vxl::svc::ConfigKey(name);
  ControlLock lock(name);
  std::u16string image;
  DWORD start_type = SERVICE_DEMAND_START;
  if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"ImagePath", &image)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"Start", &start_type);
  if (start_type == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  StatusRecord cur = vxl::svc::detail::EffectiveStatus(name);
  if (cur.status.dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);

  std::vector<std::string> args = vxl::svc::SplitCommandLine(vxl::reg::ToUtf8(image));
  if (args.empty() || args[0][0] != '/' || access(args[0].c_str(), X_OK) != 0) return Fail(ERROR_FILE_NOT_FOUND);

  // Everything the child needs is prepared before the fork.
  std::string base = vxl::svc::detail::FileBase(name);
  std::string log = vxl::svc::LogFilePath(name);
  vxl::MakeDirs(log.substr(0, log.rfind('/')));
  std::string folder = args[0].substr(0, args[0].rfind('/'));
  if (folder.empty()) folder = "/";
  {
    // The start arguments for the service main: NUL-separated.
    std::string blob;
    for (DWORD i = 0; i < argc; ++i) blob += vxl::reg::ToUtf8(argv[i] ? argv[i] : u"") + '\0';
    std::string args_path = base + ".args";
    if (blob.empty()) {
      unlink(args_path.c_str());
    } else {
      int fd = open(args_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, blob.data(), blob.size()) != static_cast<ssize_t>(blob.size())) {
        if (fd >= 0) close(fd);
        return Fail(ERROR_ACCESS_DENIED);
      }
      close(fd);
    }
  }
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, "VXL_SERVICE_NAME=", 17) != 0) env_store.emplace_back(*e);
  env_store.push_back("VXL_SERVICE_NAME=" + vxl::reg::ToUtf8(name));
  std::vector<char*> envp, argvp;
  for (auto& s : env_store) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  for (auto& s : args) argvp.push_back(&s[0]);
  argvp.push_back(nullptr);
  long max_fd = sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 4096) max_fd = 4096;

  int pid_pipe[2], go_pipe[2], err_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (pipe2(go_pipe, O_CLOEXEC)) {
    close(pid_pipe[0]); close(pid_pipe[1]);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (pipe2(err_pipe, O_CLOEXEC)) {
    close(pid_pipe[0]); close(pid_pipe[1]); close(go_pipe[0]); close(go_pipe[1]);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  pid_t mid = fork();
  if (mid == 0) {
    // Intermediate child: a new session, then the service process below it.
    setsid();
    pid_t svc = fork();
    if (svc == 0) {
      char go = 0;
      while (read(go_pipe[0], &go, 1) < 0 && errno == EINTR) {
      }
      if (go != 1) _exit(126);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s = 1; s < 32; ++s)
        if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
      int in = open("/dev/null", O_RDONLY);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
      if (in >= 0) dup2(in, 0);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      for (int fd = 3; fd < max_fd; ++fd)
        if (fd != err_pipe[1]) fcntl(fd, F_SETFD, FD_CLOEXEC);
      if (chdir(folder.c_str()) != 0) {
        // Stay where we are; the program sets its own folder.
      }
      execve(argvp[0], argvp.data(), envp.data());
      int e = errno;
      ssize_t w = write(err_pipe[1], &e, sizeof e);
      (void)w;
      _exit(127);
    }
    ssize_t w = write(pid_pipe[1], &svc, sizeof svc);
    (void)w;
    _exit(svc > 0 ? 0 : 1);
  }
  close(pid_pipe[1]);
  close(go_pipe[0]);
  close(err_pipe[1]);
  pid_t svc = -1;
  bool got = mid > 0 && ReadAll(pid_pipe[0], &svc, sizeof svc) && svc > 0;
  if (mid > 0) {
    int st = 0;
    while (waitpid(mid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  close(pid_pipe[0]);
  if (!got) {
    close(go_pipe[1]);
    close(err_pipe[0]);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  StatusRecord rec;
  rec.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  rec.status.dwCurrentState = SERVICE_START_PENDING;
  rec.status.dwWaitHint = 2000;
  rec.pid = svc;
  rec.start_time = vxl::svc::detail::ProcessStartTime(svc);
  bool written = vxl::svc::detail::WriteStatus(name, rec);
  {
    std::string pid_text = std::to_string(svc) + "\n";
    int fd = open((base + ".pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t w = write(fd, pid_text.data(), pid_text.size());
      (void)w;
      close(fd);
    }
  }
  char go = written ? 1 : 0;
  ssize_t w = write(go_pipe[1], &go, 1);
  (void)w;
  close(go_pipe[1]);
  int child_errno = 0;
  bool exec_failed = ReadAll(err_pipe[0], &child_errno, sizeof child_errno);
  close(err_pipe[0]);
  if (!written || exec_failed) {
    if (!written) kill(svc, SIGKILL);
    rec.status.dwCurrentState = SERVICE_STOPPED;
    rec.status.dwWin32ExitCode = written ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    vxl::svc::detail::WriteStatus(name, rec);
    return Fail(rec.status.dwWin32ExitCode);
  }
  return TRUE;
}

namespace vxl {
namespace svc {

bool StopService(const std::u16string& name, DWORD grace_ms) {
  StatusRecord rec = detail::EffectiveStatus(name);
  if (rec.status.dwCurrentState == SERVICE_STOPPED) return true;
  pid_t pid = rec.pid;
  unsigned long long start = rec.start_time;
  if (pid <= 0) return false;
  kill(pid, SIGTERM);
  DWORD waited = 0;
  while (detail::ProcessAlive(pid, start) && waited < grace_ms) {
    Sleep(20);
    waited += 20;
  }
  if (detail::ProcessAlive(pid, start)) {
    kill(pid, SIGKILL);
    for (int i = 0; i < 500 && detail::ProcessAlive(pid, start); ++i) Sleep(10);
  }
  rec = detail::EffectiveStatus(name);
  return rec.status.dwCurrentState == SERVICE_STOPPED;
}

}  // namespace svc
}  // namespace vxl
