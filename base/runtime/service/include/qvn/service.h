// The service shell of the server-components family: turns a worker object into a
// service (command line, install/uninstall/start/stop through the service manager,
// run under the dispatcher or in the console, one instance per service name).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "qvn/event.h"
#include "service/service.h"
#include "win/types.h"

namespace QVN {

// Exit codes of the shell (the process exit status carries their low byte).
constexpr std::uint32_t kServiceOk = 0;
constexpr std::uint32_t kServiceAlreadyRunning = 0xFFF48022u;
constexpr std::uint32_t kServiceDispatcherFailed = 0xFFF48023u;
constexpr std::uint32_t kServiceStopFailed = 0xFFF48024u;
constexpr std::uint32_t kServiceStartFailed = 0xFFF48025u;
constexpr std::uint32_t kServiceRemoveFailed = 0xFFF48026u;
constexpr std::uint32_t kServiceInstallFailed = 0xFFF48027u;
constexpr std::uint32_t kServiceBadOption = 0xFFF48028u;
constexpr std::uint32_t kServiceNoModulePath = 1;

// What a program supplies: the worker. The defaults accept every option, start with
// success, wait on the shell's stop event and do nothing else.
class ServiceWorker {
 public:
  virtual ~ServiceWorker();
  // An option the shell does not know; false refuses it (the run ends).
  virtual bool SetParameter(const std::string& key, const std::string& value);
  // 0 on success, else an error code (the run ends with it after Stop).
  virtual std::int32_t Start();
  // The finish step, always called after Start.
  virtual void Stop();
  // Lines printed after the shell's help text.
  virtual void PrintHelp();
  // True: the shell waits on its stop event after a successful start and sets it on a
  // stop request. Asked with no control after the start, and with the control (stop or
  // shutdown), its event type and 0 on a stop request.
  virtual bool WaitForStopEvent(DWORD control = 0, DWORD event_type = 0, DWORD data = 0);
  // Called on a stop request when WaitForStopEvent answered false.
  virtual void RequestStop();
  virtual void Reserved();
};

class CServiceImpl : public ServiceWorker {
 public:
  enum Mode { kRun = 0, kHelp = 1, kInstall = 2, kUninstall = 3, kStart = 4, kStopMode = 5 };
  typedef std::list<std::pair<std::string, std::string>> OptionList;

  // Narrow texts are converted to wide with the global locale.
  CServiceImpl(ServiceWorker* worker, const std::string& name, const std::string& description,
               const std::string& dependency);
  ~CServiceImpl() override;

  // The whole run; answers the exit code.
  std::uint32_t Run(int argc, char** argv);

  void SetServiceName(const std::string& name);
  const std::u16string& ServiceName() const { return name_; }
  void WaitForStop() { stop_event_.Wait(); }
  void SignalStop() { stop_event_.Set(); }
  void SetConsoleMode(bool on) { console_ = on; }
  bool IsConsoleMode() const { return console_; }
  void AllowMultipleCopies(bool allow) { single_instance_ = !allow; }
  bool IsSingleInstance() const { return single_instance_; }
  int mode() const { return mode_; }
  const OptionList& options() const { return options_; }
  void SetOptions(const OptionList& options) { options_ = options; }
  const std::string& ModulePath() const { return module_path_; }

  // Polling period of start and stop (1 s; tests use less).
  void SetPollInterval(DWORD ms) { poll_ms_ = ms; }
  DWORD PollInterval() const { return poll_ms_; }

  // Command-line steps, public for their tests.
  static OptionList SplitOptions(int argc, char** argv);
  // Takes the shell's own options out of options(); answers false when the service
  // name given is not a usable one (quotes, path separators, control characters).
  bool TakeOwnOptions();

  // The service main and the control step (the dispatcher's and the console's).
  void ServiceMain();
  void OnControl(DWORD control, DWORD event_type);

  static std::u16string Widen(const std::string& s);
  static std::string Narrow(const std::u16string& s);

 protected:
  // Status reports to the service manager; replaceable for tests.
  virtual bool RegisterControlHandler();
  virtual bool ReportStatus(DWORD state, DWORD exit_code, DWORD wait_hint);

 private:
  std::uint32_t RunMode();
  std::uint32_t RunWorker();
  std::uint32_t Help();
  std::uint32_t Install();
  std::uint32_t Uninstall();
  std::uint32_t StartMode();
  std::uint32_t StopMode();
  bool AcquireInstanceLock(bool* created_new);

  ServiceWorker* worker_;
  std::u16string name_;
  std::u16string description_;
  std::u16string dependency_;
  OptionList options_;
  bool console_ = false;
  int mode_ = kRun;
  CEvent stop_event_;
  bool mutex_created_ = false;
  bool single_instance_ = true;
  std::string module_path_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  SERVICE_STATUS status_{};
  std::mutex status_mutex_;
  int lock_fd_ = -1;
  DWORD poll_ms_ = 1000;
};

// The service manager's handle and one service's handle, both closed by the destructor,
// with the start and stop of that service and their waits.
class CServiceManager {
 public:
  // poll_ms: the pause before a start or stop and between two status polls (1 s).
  explicit CServiceManager(DWORD poll_ms = 1000) : poll_ms_(poll_ms ? poll_ms : 1) {}
  ~CServiceManager();
  CServiceManager(const CServiceManager&) = delete;
  CServiceManager& operator=(const CServiceManager&) = delete;
  bool OpenManager();
  bool OpenService(const std::u16string& name);
  SC_HANDLE manager() const { return manager_; }
  SC_HANDLE service() const { return service_; }
  void set_service(SC_HANDLE s) { service_ = s; }

  // Starts the opened service: after one pause, a running or starting service is
  // taken as started; a stopping one is waited for (21 polls); a stopped one is
  // started and polled up to 21 times until it runs or starts. False otherwise.
  bool StartService();
  // Stops the opened service: after one pause, a stopped service is done; a starting
  // one is waited for (21 polls), a stopping one polled; a running one gets the stop
  // control and is polled until it is stopped. The limit counts polls of one second
  // each (limit_ms / 1000 of them), whatever the poll interval. False when the limit
  // passes, for any other state, a failed query or a refused control.
  bool StopService(DWORD limit_ms);
  // The opened service's state, 0 when the query fails.
  DWORD QueryState();

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  DWORD poll_ms_;
};

class CService {
 public:
  CService(ServiceWorker* worker, const std::string& name, const std::string& description,
           const std::string& dependency)
      : impl_(new CServiceImpl(worker, name, description, dependency)) {}
  std::uint32_t Run(int argc, char** argv) { return impl_->Run(argc, argv); }
  CServiceImpl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<CServiceImpl> impl_;
};

// The process's one shell.
class ServiceContainer {
 public:
  // Creates the shell once; later calls keep the first and answer it.
  static CService* Create(ServiceWorker* worker, const std::string& name, const std::string& description,
                          const std::string& dependency);
  static CService* Get();
};

}  // namespace QVN
