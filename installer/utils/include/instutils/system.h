// System, service and process helpers of the installer (log scope "UTILS").
//
// The installer acts as the 32-bit one on a 64-bit system: IsWow64 is true and the
// architecture "x64". Programs run without a shell: the parameters are split into an
// argv (double quotes group, \" is a quote) and started with posix_spawn; the child
// keeps only its standard descriptors.
#pragma once

#include <sys/types.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "instutils/strings.h"
#include "service/service.h"
#include "win/osversion.h"
#include "win/resources.h"

namespace setup {

struct SYSTEM_INFO_LITE {
  WORD wProcessorArchitecture = 0;  // 9 AMD64, 0 Intel, 12 ARM64
};

wstr GetSystemArchitecture();
bool Is64BitSystem();
bool IsWow64();
bool TryGetNativeSystemInfo(SYSTEM_INFO_LITE* info);
wstr GetOsName(const OSVERSIONINFOEXW& info);
wstr GetServicePackVersion(const OSVERSIONINFOEXW& info);
// The process runs as root.
bool IsUserAdmin();
// With the runtime root "/" asks systemd for a reboot; in another root it leaves the
// marker <root>/var/run/reboot-requested.
bool RebootWindows();
double GetFreeDiskSpaceMb(const wstr& path);
// %NAME% from the environment; ProgramFiles, ProgramW6432 and CommonProgramW6432 from
// the folder map when the environment lacks them; an unknown name stays as written.
bool ExpandEnvironmentVariables(const wstr& input, wstr* output);
void ListLocalDrives(std::list<wstr>* drives);
// xdg-open, then x-www-browser.
bool OpenUrl(const wstr& url);
wstr SystemLibraryPath(const wstr& file_name);
// Copies the program's resource (win/resources.h); true when it has at least one byte.
bool GetResource(const vxl::ResourceId& name, const vxl::ResourceId& type, std::vector<uint8_t>* bytes);

// --- services ---------------------------------------------------------------------

struct ServiceQuery {
  BOOL ok = FALSE;
  SERVICE_STATUS status{};
  DWORD error = 0;
};

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ServiceHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  void reset(SC_HANDLE h) {
    if (h_) CloseServiceHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

bool IsPendingState(const ServiceQuery& query);
bool IsStoppedState(const ServiceQuery& query);

class ServiceStopper {
 public:
  explicit ServiceStopper(SC_HANDLE service) : service_(service) {}
  bool TryStop(const ServiceQuery& last);

 private:
  SC_HANDLE service_;
};

bool IsServiceExist(const wstr& name);
bool IsServiceStopped(const wstr& name);
// Does not wait for the service to run.
bool StartService(const wstr& name);
bool StopService(const std::function<bool()>& keep_waiting, const wstr& name);

// Runs a program: 1 when it was started (and, waiting, ran to its end), else 0.
int Execute(const wstr& file, const wstr& parameters, bool wait);

// --- libraries --------------------------------------------------------------------

namespace Utils {
class Library {
 public:
  Library() = default;
  virtual ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // dlopen by absolute path.
  virtual void Load(const wstr& path);
  virtual void Unload();
  void* handle() const { return handle_; }
  const wstr& path() const { return path_; }

 protected:
  void* handle_ = nullptr;
  wstr path_;
};

class SystemLibrary : public Library {
 public:
  explicit SystemLibrary(const wstr& file_name) { Load(file_name); }
  void Load(const wstr& file_name) override;
};
}  // namespace Utils

// Only logs: the file system has no redirection here.
class WOW64FSRedirectionWrapper {
 public:
  WOW64FSRedirectionWrapper();
  ~WOW64FSRedirectionWrapper();
};

// posix_spawn of an argv (the first entry found along PATH when it holds no "/"), the
// child keeping only descriptors 0-2 (plus what the caller maps). -1 on failure, errno
// set. For the installer's helpers. A non-empty cwd is the child's working folder.
pid_t SpawnArgv(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& dup_to = {},
                const std::string& cwd = std::string());
// Reaps the child in the background.
void ReapLater(pid_t pid);
// Waits for the child: its exit code, 128 + signal; -1 when waiting failed.
int WaitChild(pid_t pid);

}  // namespace setup
