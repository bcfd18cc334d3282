// The process shell of a COM local server that also runs as a service.
//
// Command line: the switches are the words after "-" or "/", compared without
// regard to case. The first of RegServer, UnregServer, RegServerPerUser and
// UnregServerPerUser decides; only when none is present is Service looked for
// (it registers like RegServer); the two PerUser switches write the class and
// AppID keys for the current user only. After a switch the process ends with the
// HRESULT of the work as its exit code. Without a switch the process runs: as a
// service when the service manager started it, else in console mode (as a plain
// local server when started by activation, "-Embedding", with idle shutdown).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "com/activation.h"

namespace vxl {
namespace com {

struct ServerClassEntry {
  ClassRegistration registration;  // local_server_path is filled in by the module
  HRESULT (*create_factory)(IUnknown** factory);
};

struct ServiceModuleConfig {
  std::u16string service_name;  // also the event source and the single-instance lock
  GUID app_id{};
  std::u16string app_name;            // "VXLComponentsHost"
  std::u16string description;         // service description
  std::vector<std::u16string> dependencies;  // besides "RPCSS"
  std::vector<ServerClassEntry> classes;
  unsigned idle_shutdown_ms = 5000;   // plain local server: wait for new activity
  unsigned revoke_pause_ms = 1000;    // after class objects are revoked
  unsigned instance_wait_ms = 15000;  // started by activation while another copy ends
  // The key AppID\<name> that maps the program to its AppID; empty: the program file name.
  std::u16string app_exe_name;
  // A second copy ends at once with exit code 0 also when given a switch:
  // it registers nothing either.
  bool single_instance_switches = false;
};

class ServiceModule {
 public:
  explicit ServiceModule(ServiceModuleConfig config);
  virtual ~ServiceModule() = default;
  ServiceModule(const ServiceModule&) = delete;
  ServiceModule& operator=(const ServiceModule&) = delete;

  // The process entry: single instance, command line, registration or run.
  int WinMain(int argc, char** argv);

  // Registration pieces (also used by tests).
  // For the current user only (RegServerPerUser, UnregServerPerUser) the class and
  // AppID keys go below HKEY_CURRENT_USER "Software\Classes"; the service is the machine's.
  HRESULT RegisterServer(bool as_service, bool per_user = false);
  HRESULT UnregisterServer(bool per_user = false);
  // The registration under way writes for the current user only.
  bool per_user_registration() const { return per_user_; }

  // Stops the message loop (the service's stop control, SIGTERM/SIGINT).
  void RequestStop();
  bool running_as_service() const { return as_service_; }
  const ServiceModuleConfig& config() const { return config_; }
  // Writes an information event (and the console line when not a service).
  void LogEvent(const std::u16string& text, WORD type = 0x0004);
  // Reports a service state to the service manager (no-op in console mode).
  void SetServiceState(DWORD state, DWORD exit_code = 0);

 protected:
  // The run step: PreMessageLoop, RunMessageLoop, PostMessageLoop. Servers
  // override it to put their own start and stop around the loop.
  virtual HRESULT Run();
  virtual HRESULT PreMessageLoop();
  virtual void RunMessageLoop();
  virtual HRESULT PostMessageLoop();
  // The server's own start, after the class objects are resumed and before
  // "Service started" and the running state. A failure reports stop pending,
  // logs "Service aborted" and ends the run with E_ABORT.
  virtual HRESULT StartImplementation() { return S_OK; }
  // The server's own stop, after the run (also after a failed start).
  virtual void StopImplementation() {}
  // Service registration: after the AppID's LocalService value is written
  // (the launch permission, for instance). A failure fails the registration.
  virtual HRESULT RegisterAppSecurity() { return S_OK; }

 private:
  static void ServiceMainThunk(DWORD argc, LPWSTR* argv);
  static void HandlerThunk(DWORD control);
  static BOOL ConsoleHandlerThunk(DWORD type);
  void ServiceMain();
  HRESULT RunWithApartment();
  bool AcquireInstanceLock();

  ServiceModuleConfig config_;
  std::vector<DWORD> cookies_;
  bool as_service_ = false;
  bool embedding_ = false;
  void* status_handle_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  HRESULT run_result_ = S_OK;
  int lock_fd_ = -1;
  bool per_user_ = false;
  // The process locks' generation before the classes were offered: a client
  // served before the message loop began counts as one.
  ULONG start_generation_ = 0;
};

// Finds the switch that decides (see above); empty when none.
std::string ParseServerSwitch(int argc, char** argv, bool* embedding);

}  // namespace com
}  // namespace vxl
