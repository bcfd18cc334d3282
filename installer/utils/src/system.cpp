// System, service and process helpers of the installer.
#include "instutils/system.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "instutils/log.h"
#include "instutils/paths.h"
#include "win/child_process.h"
#include "win/runtime_root.h"
#include "win/tempfiles.h"

extern char** environ;

namespace setup {

namespace {

const wstr& S() { return kScopeUtils; }

void SetErrno(int e) { SetLastError(vxl::Win32ErrorFromErrno(e)); }

}  // namespace

pid_t SpawnArgv(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& dup_to,
                const std::string& cwd) {
  vxl::ChildOptions o;
  o.search_path = true;
  o.dups = dup_to;
  o.folder = cwd;
  return vxl::SpawnChild(argv, o);
}

void ReapLater(pid_t pid) { vxl::ReapChild(pid); }

int WaitChild(pid_t pid) {
  const int status = vxl::WaitChild(pid);
  return status < 0 ? -1 : vxl::ExitCodeOf(status);
}

bool TryGetNativeSystemInfo(SYSTEM_INFO_LITE* info) {
  struct utsname u;
  if (::uname(&u) != 0) return false;
  std::string m = u.machine;
  info->wProcessorArchitecture = m == "x86_64" ? 9 : (m == "aarch64" ? 12 : 0);
  return true;
}

bool IsWow64() { return true; }

wstr GetSystemArchitecture() {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExW(&v)) {
    Log(S(), LOG_WARNING, u"GetVersionEx failed.");
    Log(S(), LOG_WARNING, FormatErrorMessage());
  } else if (v.dwMajorVersion > 5) {
    SYSTEM_INFO_LITE si;
    if (TryGetNativeSystemInfo(&si)) {
      if (si.wProcessorArchitecture == 9) return u"x64";
      if (si.wProcessorArchitecture == 0) return u"x86";
    }
  }
  return IsWow64() ? u"x64" : u"x86";
}

bool Is64BitSystem() { return GetSystemArchitecture() == u"x64"; }

wstr GetOsName(const OSVERSIONINFOEXW& v) {
  bool ws = v.wProductType == VER_NT_WORKSTATION;
  DWORD M = v.dwMajorVersion, m = v.dwMinorVersion;
  if (M == 5 && m == 0) return u"Windows 2000";
  if (M == 5 && m == 1) return u"Windows XP";
  if (M == 5 && m == 2) {
    // No R2 metric on this system.
    if (v.wSuiteMask & VER_SUITE_STORAGE_SERVER) return u"Windows Storage Server 2003";
    SYSTEM_INFO_LITE si;
    if (ws && TryGetNativeSystemInfo(&si) && si.wProcessorArchitecture == 9) return u"Windows XP";
    return u"Windows Server 2003";
  }
  if (M == 6 && m == 0) return ws ? u"Windows Vista" : u"Windows Server 2008";
  if (M == 6 && m == 1) return ws ? u"Windows 7" : u"Windows Server 2008 R2";
  if (M == 6 && m == 2) return ws ? u"Windows 8" : u"Windows Server 2012";
  if (M == 6 && m == 3) return ws ? u"Windows 8.1" : u"Windows Server 2012 R2";
  if (M == 10 && m == 0 && ws) return u"Windows 10";
  return wstr(ws ? u"Windows Workstation" : u"Windows Server") + u" (" + ToString(M) + u"." + ToString(m) +
         u" version)";
}

wstr GetServicePackVersion(const OSVERSIONINFOEXW& v) {
  return ToString(v.wServicePackMajor) + u"." + ToString(v.wServicePackMinor);
}

bool IsUserAdmin() { return ::geteuid() == 0; }

bool RebootWindows() {
  ScopeTracer t(S(), u"RebootWindows()");
  if (vxl::RuntimeRoot() == "/") {
    pid_t pid = SpawnArgv({"systemctl", "reboot"});
    if (pid < 0 || WaitChild(pid) != 0) {
      if (pid < 0) SetErrno(errno); else SetLastError(ERROR_ACCESS_DENIED);
      Log(S(), LOG_ERROR, u"ExitWindowsEx failed: " + FormatErrorMessage());
      return t.SetResult(false);
    }
    return t.SetResult(true);
  }
  std::string marker = vxl::RootPath("var/run/reboot-requested");
  vxl::MakeDirs(marker.substr(0, marker.rfind('/')));
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetErrno(errno);
    Log(S(), LOG_ERROR, u"ExitWindowsEx failed: " + FormatErrorMessage());
    return t.SetResult(false);
  }
  ::close(fd);
  return t.SetResult(true);
}

double GetFreeDiskSpaceMb(const wstr& path) {
  struct statvfs st;
  if (::statvfs(FsPath(path).c_str(), &st) != 0) {
    SetErrno(errno);
    DWORD e = GetLastError();
    Log(S(), LOG_ERROR, u"GetDiskFreeSpaceEx failed.");
    Log(S(), LOG_WARNING, u"path = " + path);
    Log(S(), LOG_WARNING, FormatErrorMessage(e));
    return 0;
  }
  return static_cast<double>(static_cast<unsigned long long>(st.f_bavail) * st.f_frsize) / 1048576.0;
}

bool ExpandEnvironmentVariables(const wstr& input, wstr* output) {
  ScopeTracer t(S(), u"ExpandEnvironmentVariables(" + input + u")");
  wstr out;
  size_t i = 0;
  while (i < input.size()) {
    size_t a = input.find(u'%', i);
    if (a == wstr::npos) {
      out += input.substr(i);
      break;
    }
    size_t b = input.find(u'%', a + 1);
    if (b == wstr::npos) {
      out += input.substr(i);
      break;
    }
    out += input.substr(i, a - i);
    wstr name = input.substr(a + 1, b - a - 1);
    std::string n8 = WideToUtf8(name);
    const char* v = name.empty() ? nullptr : std::getenv(n8.c_str());
    if (v) {
      out += Utf8ToWide(v);
      i = b + 1;
      continue;
    }
    std::string folder;
    if (n8 == "ProgramFiles" || n8 == "ProgramW6432") folder = SpecialFolderPath(38, false);
    else if (n8 == "CommonProgramW6432") folder = SpecialFolderPath(43, false);
    if (!folder.empty()) {
      out += Utf8ToWide(folder);
      i = b + 1;
      continue;
    }
    // Unknown: stays as written; the closing "%" may open the next name.
    out += input.substr(a, b - a);
    i = b;
  }
  *output = out;
  Log(S(), LOG_INFO, u"Expanded result: " + out);
  return t.SetResult(true);
}

void ListLocalDrives(std::list<wstr>* drives) {
  std::string root = vxl::RuntimeRoot();
  drives->push_back(Utf8ToWide(root == "/" ? root : root + "/"));
}

bool OpenUrl(const wstr& url) {
  std::string u = WideToUtf8(url);
  pid_t pid = SpawnArgv({"xdg-open", u});
  if (pid > 0 && WaitChild(pid) == 0) return true;
  pid = SpawnArgv({"x-www-browser", u});
  if (pid <= 0) return false;
  ReapLater(pid);
  return true;
}

wstr SystemLibraryPath(const wstr& file_name) {
  wstr path = GetSystemDir() + u"/" + file_name;
  return FileExists(path) ? path : wstr();
}

bool GetResource(const vxl::ResourceId& name, const vxl::ResourceId& type, std::vector<uint8_t>* bytes) {
  Log(S(), LOG_INFO, u"GetResource started");
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!vxl::FindResourceData(type, name, &data, &size) || size < 1) {
    Log(S(), LOG_WARNING, u"GetResource failed");
    return false;
  }
  bytes->assign(data, data + size);
  Log(S(), LOG_INFO, u"GetResource completed");
  return true;
}

// --- services -----------------------------------------------------------------

bool IsStoppedState(const ServiceQuery& q) {
  if (q.ok) return q.status.dwCurrentState == SERVICE_STOPPED;
  if (q.error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || q.error == ERROR_SERVICE_NOT_ACTIVE)
    return q.status.dwCurrentState == SERVICE_STOPPED;
  Log(S(), LOG_WARNING, u"::ControlService failed: " + FormatErrorMessage(q.error));
  return false;
}

bool IsPendingState(const ServiceQuery& q) {
  DWORD s = q.status.dwCurrentState;
  if (q.ok)
    return s == SERVICE_START_PENDING || s == SERVICE_STOP_PENDING || s == SERVICE_CONTINUE_PENDING ||
           s == SERVICE_PAUSE_PENDING;
  if (q.error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || q.error == ERROR_SERVICE_NOT_ACTIVE)
    return s == SERVICE_START_PENDING || s == SERVICE_STOP_PENDING;
  Log(S(), LOG_WARNING, u"::ControlService failed:" + FormatErrorMessage(q.error));
  return false;
}

namespace {

ServiceQuery Interrogate(SC_HANDLE h) {
  ServiceQuery q;
  q.ok = ControlService(h, SERVICE_CONTROL_INTERROGATE, &q.status);
  q.error = GetLastError();
  return q;
}

// Opens the manager and the service for start, stop and interrogation.
bool OpenForControl(const wstr& name, ServiceHandle* scm, ServiceHandle* svc) {
  scm->reset(OpenSCManagerW(nullptr, nullptr, 0x80000000u));
  if (!*scm) {
    Log(S(), LOG_WARNING, u"OpenSCManager failed: " + FormatErrorMessage());
    return false;
  }
  svc->reset(OpenServiceW(scm->get(), name.c_str(), SERVICE_START | SERVICE_STOP | 0x80));
  if (!*svc) {
    Log(S(), LOG_WARNING, u"OpenService failed: " + FormatErrorMessage());
    return false;
  }
  return true;
}

}  // namespace

bool ServiceStopper::TryStop(const ServiceQuery& last) {
  if (IsPendingState(last)) {
    Log(S(), LOG_INFO, u"Service in pending state...");
    return false;
  }
  SERVICE_STATUS st{};
  if (ControlService(service_, SERVICE_CONTROL_STOP, &st)) {
    Log(S(), LOG_INFO, u"Stop control code sent.");
    return true;
  }
  Log(S(), LOG_WARNING, u"ControlService failed: " + FormatErrorMessage());
  return false;
}

bool IsServiceExist(const wstr& name) {
  ScopeTracer t(S(), u"IsServiceExist(" + name + u")");
  ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
  if (!scm) {
    DWORD e = GetLastError();
    Log(S(), LOG_ERROR, u"OpenSCManager failed.");
    Log(S(), LOG_ERROR, FormatErrorMessage(e));
    return false;
  }
  ServiceHandle svc(OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_STATUS));
  if (svc) {
    Log(S(), LOG_INFO, u"Service exist.");
    return true;
  }
  DWORD e = GetLastError();
  if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
    Log(S(), LOG_INFO, u"Service not exist.");
    return false;
  }
  Log(S(), LOG_ERROR, u"OpenService failed.");
  Log(S(), LOG_ERROR, FormatErrorMessage(e));
  return false;
}

bool IsServiceStopped(const wstr& name) {
  ScopeTracer t(S(), u"IsServiceStopped(\"" + name + u"\")");
  ServiceHandle scm_h, svc_h;
  ServiceHandle* scm = &scm_h;
  ServiceHandle* svc = &svc_h;
  bool ok = OpenForControl(name, scm, svc);
  bool r = ok && IsStoppedState(Interrogate(svc->get()));
  return t.SetResult(r);
}

bool StartService(const wstr& name) {
  ScopeTracer t(S(), u"StartService(\"" + name + u"\")");
  ServiceHandle scm_h, svc_h;
  ServiceHandle* scm = &scm_h;
  ServiceHandle* svc = &svc_h;
  bool result = false;
  if (OpenForControl(name, scm, svc)) {
    ServiceQuery q = Interrogate(svc->get());
    if (q.ok) {
      Log(S(), LOG_INFO, u"Service state: " + ToString(q.status.dwCurrentState));
    } else if (q.error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && q.error != ERROR_SERVICE_NOT_ACTIVE) {
      Log(S(), LOG_WARNING, u"ControlService failed: " + FormatErrorMessage(q.error));
    }
    if (q.ok && (q.status.dwCurrentState == SERVICE_RUNNING || q.status.dwCurrentState == SERVICE_START_PENDING)) {
      result = true;
    } else if (StartServiceW(svc->get(), 0, nullptr)) {
      result = true;
    } else {
      Log(S(), LOG_INFO, u"StartService failed: " + FormatErrorMessage());
    }
  }
  return t.SetResult(result);
}

bool StopService(const std::function<bool()>& keep_waiting, const wstr& name) {
  ScopeTracer t(S(), u"StopService(\"" + name + u"\", 10)");
  ServiceHandle scm_h, svc_h;
  ServiceHandle* scm = &scm_h;
  ServiceHandle* svc = &svc_h;
  bool result = false;
  if (OpenForControl(name, scm, svc)) {
    ServiceStopper stopper(svc->get());
    bool done = false;
    while (!done) {
      for (int attempt = 0; attempt <= 10; ++attempt) {
        ServiceQuery q = Interrogate(svc->get());
        if (IsStoppedState(q)) {
          result = true;
          done = true;
          break;
        }
        if (attempt < 10) {
          stopper.TryStop(q);
          SetupSleep(1000);
        }
      }
      if (!done && !(keep_waiting && keep_waiting())) done = true;
    }
  }
  return t.SetResult(result);
}

int Execute(const wstr& file, const wstr& parameters, bool wait) {
  ScopeTracer t(S(), u"Execute('" + file + u"', '" + parameters + u"', " + BoolToString(wait) + u", " +
                         ToString(4294967295u) + u")");
  std::vector<std::string> argv = vxl::svc::SplitCommandLine(WideToUtf8(parameters));
  // A program named in double quotes (as uninstall strings name it) loses them and the
  // blanks that trail it.
  std::string program = WideToUtf8(file);
  if (program.size() >= 2 && program.front() == '"' && program.back() == '"')
    program = program.substr(1, program.size() - 2);
  while (!program.empty() && (program.back() == ' ' || program.back() == '\t')) program.pop_back();
  argv.insert(argv.begin(), program);
  pid_t pid = SpawnArgv(argv);
  if (pid < 0) {
    SetErrno(errno);
    Log(S(), LOG_ERROR, u"ShellExecuteEx failed: " + FormatErrorMessage());
    return t.SetResult(0);
  }
  if (!wait) {
    ReapLater(pid);
    Log(S(), LOG_INFO, u"No process was launched (hProcess == NULL).");
    return t.SetResult(1);
  }
  int code = WaitChild(pid);
  if (code < 0) {
    SetErrno(errno);
    Log(S(), LOG_ERROR, u"WaitForSingleObject failed: " + FormatErrorMessage());
    return t.SetResult(0);
  }
  Log(S(), LOG_INFO, u"exitCode = " + IntToString(code));
  return t.SetResult(1);
}

// --- libraries --------------------------------------------------------------------

namespace Utils {

Library::~Library() { Unload(); }

void Library::Load(const wstr& path) {
  Unload();
  path_ = path;
  std::string p = FsPath(path);
  if (!p.empty() && p[0] == '/') handle_ = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void Library::Unload() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void SystemLibrary::Load(const wstr& file_name) {
  wstr path = SystemLibraryPath(file_name);
  if (path.empty()) {
    Unload();
    path_ = path;
    return;
  }
  Library::Load(path);
}

}  // namespace Utils

WOW64FSRedirectionWrapper::WOW64FSRedirectionWrapper() {
  Log(S(), LOG_INFO, u"WOW64FSRedirectionWrapper starting");
  Log(S(), LOG_INFO, u"Redirection disabled. Old state saved.");
  Log(S(), LOG_INFO, u"WOW64FSRedirectionWrapper constructed");
}

WOW64FSRedirectionWrapper::~WOW64FSRedirectionWrapper() {
  Log(S(), LOG_INFO, u"WOW64FSRedirectionWrapper removed. Old state restored.");
}

}  // namespace setup
