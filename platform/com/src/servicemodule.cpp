/*
 * Runs an out-of-process COM server, as a service or as a console process, and registers or
 * removes it when a switch asks for that. WinMain parses the switches, takes a lock file named
 * after the service and tries the service dispatcher, falling back to console mode when that
 * fails. Both ways lead to RunWithApartment, which offers the classes, waits until a stop request
 * or the end of an idle period, and takes the classes off again. The static callbacks reach the
 * module through g_module, and stop requests reach the loop through stop_ under mu_.
 */
#include "com/servicemodule.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "com/remote.h"
#include "internal.h"
#include "eventlog/eventlog.h"
#include "registry/registry.h"
#include "service/service.h"
#include "win/runtime_root.h"

namespace vxl {
namespace com {

namespace {

// The system callbacks carry no context pointer, so they find the module here. The constructor
// sets it, and the module constructed last receives the callbacks.
ServiceModule* g_module = nullptr;

bool SameWord(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminator, so the length must come from n. RegisterServer turns an empty
  // path into E_FAIL.
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

// Keeps ASCII letters and digits and turns each other UTF-16 unit into an underscore, so "My
// Svc.1" gives "My_Svc_1". No slash is left, so the result is a single path component.
std::string LockName(const std::u16string& service) {
  std::string out;
  for (char16_t c : service) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
      out += static_cast<char>(c);
    else
      out += '_';
  }
  return out;
}

}  // namespace

// Joins the arguments with spaces and takes each word that follows a dash or slash, without regard
// to case. The name returned is the spelling listed here and not the caller's: "/regserver" gives
// "RegServer", which lets WinMain compare with ==. An empty result means no such switch; Embedding
// is reported only through the flag.
std::string ParseServerSwitch(int argc, char** argv, bool* embedding) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  std::vector<std::string> words;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '-' && line[i] != '/') continue;
    size_t j = i + 1;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    words.push_back(line.substr(i + 1, j - i - 1));
    // The word ran up to the next blank, so dashes inside it start no other word: "-a-b" is the
    // one word "a-b".
    i = j - 1;
  }
  if (embedding) {
    *embedding = false;
    for (auto& w : words)
      if (SameWord(w, "Embedding")) *embedding = true;
  }
  // A registration switch wins over Service wherever it stands: "-Service -RegServer" gives
  // RegServer. Among several registration switches the first on the line wins.
  for (auto& w : words) {
    for (const char* s : {"RegServer", "UnregServer", "RegServerPerUser", "UnregServerPerUser"})
      if (SameWord(w, s)) return s;
  }
  for (auto& w : words)
    if (SameWord(w, "Service")) return "Service";
  return std::string();
}

ServiceModule::ServiceModule(ServiceModuleConfig config) : config_(std::move(config)) {
  g_module = this;
  CountsForProcess() = true;
}

// Gives false at once when another process holds the lock. On success lock_fd_ stays open, since
// the lock lasts only as long as the open file; the kernel drops it when the process ends, even by
// a crash. After a failure lock_fd_ is -1, which WinMain tests.
bool ServiceModule::AcquireInstanceLock() {
  std::string dir = RootPath("var/run/com");
  MakeDirs(dir, 0755);
  std::string path = dir + "/" + LockName(config_.service_name) + ".lock";
  // O_CLOEXEC keeps the descriptor out of programs this process may start, which could otherwise
  // hold the lock after the server has gone.
  lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return false;
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    return false;
  }
  return true;
}

void ServiceModule::LogEvent(const std::u16string& text, WORD type) {
  HANDLE h = RegisterEventSourceW(nullptr, config_.service_name.c_str());
  if (h) {
    // The event log gets at most 255 UTF-16 units; stderr below gets the whole text.
    std::u16string t = text.substr(0, 255);
    LPCWSTR strings[1] = {t.c_str()};
    ReportEventW(h, type, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(h);
  }
  if (!as_service_) {
    std::fprintf(stderr, "%s\n", reg::ToUtf8(text).c_str());
    std::fflush(stderr);
  }
}

// Does nothing in console mode or before ServiceMain has a status handle, so the shared start and
// stop code can call it either way. Stop requests are accepted in the running state alone. For
// ERROR_SERVICE_SPECIFIC_ERROR, run_result_ must be set beforehand.
void ServiceModule::SetServiceState(DWORD state, DWORD exit_code) {
  if (!as_service_ || !status_handle_) return;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  st.dwWin32ExitCode = exit_code;
  // A failed run names its HRESULT (E_ABORT for a server whose start failed).
  if (exit_code == ERROR_SERVICE_SPECIFIC_ERROR) st.dwServiceSpecificExitCode = static_cast<DWORD>(run_result_);
  ::SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(status_handle_), &st);
}

void ServiceModule::RequestStop() {
  {
    // Without the lock, the loop could test stop_, miss the change and the notification, and sleep
    // on until its timeout. The flag stays set, so a request that comes before the loop starts
    // ends it at once.
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

HRESULT ServiceModule::RegisterServer(bool as_service, bool per_user) {
  per_user_ = per_user;
  std::string self = SelfPath();
  if (self.empty()) return E_FAIL;
  std::u16string image = reg::FromUtf8(self);
  // Service registration: a service of the same name goes first.
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    LogEvent(u"Could not open Service Manager", EVENTLOG_ERROR_TYPE);
    return E_FAIL;
  }
  if (SC_HANDLE old = OpenServiceW(scm, config_.service_name.c_str(), SERVICE_ALL_ACCESS)) {
    svc::StopService(config_.service_name, 10000);
    DeleteService(old);
    CloseServiceHandle(old);
  }
  HRESULT hr = S_OK;
  // A failure ends the loop, and with hr failed neither branch below runs, so no service is
  // created.
  for (auto& c : config_.classes) {
    ClassRegistration r = c.registration;
    r.local_server_path = image;
    r.app_id = config_.app_id;
    r.app_name = config_.app_name;
    r.app_exe_name = config_.app_exe_name;
    r.per_user = per_user;
    hr = RegisterClassEntry(r);
    if (FAILED(hr)) break;
  }
  if (SUCCEEDED(hr) && as_service) {
    hr = SetLocalService(config_.app_id, config_.service_name, true, per_user);
    if (SUCCEEDED(hr)) hr = RegisterAppSecurity();
    // CreateServiceW takes the dependencies as null-terminated names with one more null after the
    // last. With one configured name Foo the buffer holds RPCSS, null, Foo, null, null.
    std::u16string deps = u"RPCSS";
    deps.push_back(u'\0');
    for (auto& d : config_.dependencies) {
      deps += d;
      deps.push_back(u'\0');
    }
    deps.push_back(u'\0');
    // The quotes keep a path with spaces from being split into a program and its arguments.
    std::u16string quoted = u"\"" + image + u"\"";
    SC_HANDLE s = CreateServiceW(scm, config_.service_name.c_str(), config_.service_name.c_str(),
                                 SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, quoted.c_str(),
                                 nullptr, nullptr, deps.c_str(), nullptr, nullptr);
    if (!s) {
      LogEvent(u"Could not start service", EVENTLOG_ERROR_TYPE);
      hr = E_FAIL;
    } else {
      std::u16string text = config_.description;
      SERVICE_DESCRIPTIONW d{text.empty() ? nullptr : &text[0]};
      ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d);  // a failure is ignored
      CloseServiceHandle(s);
    }
  } else if (SUCCEEDED(hr)) {
    SetLocalService(config_.app_id, config_.service_name, false, per_user);
  }
  CloseServiceHandle(scm);
  return hr;
}

// Goes on past failures: a class that cannot be removed sets E_FAIL, but the other classes and the
// service are still tried. A service that cannot be opened is skipped without an error, and one
// that does not stop is logged while its deletion is still attempted.
HRESULT ServiceModule::UnregisterServer(bool per_user) {
  per_user_ = per_user;
  HRESULT hr = S_OK;
  std::u16string image = reg::FromUtf8(SelfPath());
  for (auto& c : config_.classes) {
    ClassRegistration r = c.registration;
    r.local_server_path = image;
    r.app_id = config_.app_id;
    r.app_exe_name = config_.app_exe_name;
    r.per_user = per_user;
    if (FAILED(UnregisterClassEntry(r))) hr = E_FAIL;
  }
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    LogEvent(u"Could not open Service Manager", EVENTLOG_ERROR_TYPE);
    return E_FAIL;
  }
  if (SC_HANDLE s = OpenServiceW(scm, config_.service_name.c_str(), SERVICE_ALL_ACCESS)) {
    if (!svc::StopService(config_.service_name, 10000)) {
      LogEvent(u"Could not stop service", EVENTLOG_ERROR_TYPE);
    }
    if (!DeleteService(s)) {
      LogEvent(u"Could not delete service", EVENTLOG_ERROR_TYPE);
      hr = E_FAIL;
    }
    CloseServiceHandle(s);
  }
  CloseServiceHandle(scm);
  return hr;
}

HRESULT ServiceModule::PreMessageLoop() {
  // Read before any class is offered, so that an activation during the start shows up in
  // RunMessageLoop as a changed generation.
  start_generation_ = ProcessLockGeneration();
  for (auto& c : config_.classes) {
    IUnknown* f = nullptr;
    HRESULT hr = c.create_factory(&f);
    if (FAILED(hr)) return hr;
    DWORD cookie = 0;
    // Each class starts suspended and all are resumed together, so no client can reach one class
    // while the others are still missing.
    hr = CoRegisterClassObject(c.registration.clsid, f, CLSCTX_LOCAL_SERVER,
                               REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    f->Release();
    // Cookies gathered so far stay in cookies_; Run calls PostMessageLoop after a failed start
    // too, and that revokes them.
    if (FAILED(hr)) return hr;
    cookies_.push_back(cookie);
  }
  HRESULT hr = CoResumeClassObjects();
  if (FAILED(hr)) return hr;
  if (FAILED(StartImplementation())) {
    SetServiceState(SERVICE_STOP_PENDING);
    LogEvent(u"Service aborted");
    return E_ABORT;
  }
  SetServiceState(SERVICE_RUNNING);
  LogEvent(u"Service started");
  return S_OK;
}

// Waits for stop_, waking at least every 50 ms. Only a server started by an activation, and not as
// a service, also ends by itself. With idle_shutdown_ms at 5000, a server last seen in use at 10 s
// ends at about 15 s; one that has not been used at all keeps waiting, because was_busy is still
// false.
void ServiceModule::RunMessageLoop() {
  const bool idle = embedding_ && !as_service_;
  bool was_busy = false;
  // An activation may have come and gone before the loop began: the server
  // was in use then, and its idle period starts now.
  ULONG generation = start_generation_;
  auto idle_since = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    cv_.wait_for(lk, std::chrono::milliseconds(50));
    if (!idle || stop_) continue;
    ULONG now_generation = ProcessLockGeneration();
    // The count shows what is held now. The generation also shows a use that began and ended
    // between two wakes, which the count alone would miss.
    if (ProcessLockCount() > 0 || now_generation != generation) {
      generation = now_generation;
      was_busy = true;
      idle_since = std::chrono::steady_clock::now();
    } else if (was_busy && std::chrono::steady_clock::now() - idle_since >=
                               std::chrono::milliseconds(config_.idle_shutdown_ms)) {
      // Nothing held for the idle period: a plain local server ends. The classes
      // are taken off first; an activation that got in before that keeps the
      // server up (its classes are offered again), and one that comes later is
      // refused, so its client starts a new server, which waits for this one to go.
      lk.unlock();
      // mu_ is free during these calls, so RequestStop need not wait until the running activations
      // are done.
      CoSuspendClassObjects();
      internal::WaitActivationsDone();
      const bool moved = ProcessLockCount() > 0 || ProcessLockGeneration() != generation;
      if (moved) CoResumeClassObjects();
      lk.lock();
      if (!moved) break;
      generation = ProcessLockGeneration();
      idle_since = std::chrono::steady_clock::now();
    }
  }
}

HRESULT ServiceModule::PostMessageLoop() {
  // Suspending first keeps new activations out while the classes are revoked one by one.
  CoSuspendClassObjects();
  for (DWORD c : cookies_) CoRevokeClassObject(c);
  cookies_.clear();
  if (!as_service_ && embedding_ && config_.revoke_pause_ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.revoke_pause_ms));
  return S_OK;
}

// The cleanup runs even when the start failed, so StopImplementation must cope with a
// StartImplementation that failed or was not reached. A start error takes precedence over the
// cleanup's result.
HRESULT ServiceModule::Run() {
  HRESULT hr = PreMessageLoop();
  if (SUCCEEDED(hr)) RunMessageLoop();
  HRESULT post = PostMessageLoop();
  StopImplementation();
  return FAILED(hr) ? hr : post;
}

HRESULT ServiceModule::RunWithApartment() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // CoUninitialize is owed only after a successful CoInitializeEx, hence the early return.
  // Otherwise Run has revoked the classes before remoting shuts down, and the apartment goes last.
  if (FAILED(hr)) return hr;
  hr = Run();
  ShutdownRemoting();
  CoUninitialize();
  return hr;
}

void ServiceModule::ServiceMainThunk(DWORD, LPWSTR*) {
  if (g_module) g_module->ServiceMain();
}

void ServiceModule::HandlerThunk(DWORD control) {
  if (!g_module) return;
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    // The pending state is reported before the loop is told to end; the other way round it could
    // arrive after ServiceMain's SERVICE_STOPPED.
    g_module->SetServiceState(SERVICE_STOP_PENDING);
    g_module->RequestStop();
  } else if (control != SERVICE_CONTROL_INTERROGATE && control != SERVICE_CONTROL_PAUSE &&
             control != SERVICE_CONTROL_CONTINUE) {
    g_module->LogEvent(u"Bad service request");
  }
}

BOOL ServiceModule::ConsoleHandlerThunk(DWORD) {
  if (g_module) g_module->RequestStop();
  return TRUE;
}

void ServiceModule::ServiceMain() {
  status_handle_ = RegisterServiceCtrlHandlerW(config_.service_name.c_str(), HandlerThunk);
  if (!status_handle_) {
    LogEvent(u"Handler not installed", EVENTLOG_ERROR_TYPE);
    return;
  }
  SetServiceState(SERVICE_START_PENDING);
  // Stored before the final state is set, because SetServiceState reads run_result_ for the
  // specific exit code. SERVICE_RUNNING is reported from within, by PreMessageLoop.
  run_result_ = RunWithApartment();
  LogEvent(u"Service stopped");
  SetServiceState(SERVICE_STOPPED, FAILED(run_result_) ? ERROR_SERVICE_SPECIFIC_ERROR : 0);
}

// The exit code depends on the path taken: a registration switch or a service run gives its
// HRESULT, a console run gives 0 or 1, and a copy that finds the lock held gives 0.
int ServiceModule::WinMain(int argc, char** argv) {
  std::set_terminate([] {
    std::fprintf(stderr, "Error: Unhandled exception!\n");
    std::_Exit(3);
  });
  // Registration switches do their work whether or not a server runs; only a
  // server run takes the single-instance lock.
  std::string sw = ParseServerSwitch(argc, argv, &embedding_);
  if (config_.single_instance_switches && !AcquireInstanceLock()) return 0;
  if (!sw.empty()) {
    HRESULT hr;
    const bool per_user = sw == "RegServerPerUser" || sw == "UnregServerPerUser";
    if (sw == "UnregServer" || sw == "UnregServerPerUser")
      hr = UnregisterServer(per_user);
    else
      hr = RegisterServer(true, per_user);
    return static_cast<int>(hr);
  }
  // The lock may already have been taken above. Opening the file again would then make a second
  // flock that conflicts with this process's own.
  if (lock_fd_ < 0 && !AcquireInstanceLock()) {
    // Another copy runs: do nothing. Started by an activation, wait a while for
    // it: it may be a server ending after its idle period, whose clients then
    // need this one.
    if (!embedding_) return 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.instance_wait_ms);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (AcquireInstanceLock()) break;
    } while (std::chrono::steady_clock::now() < until);
    if (lock_fd_ < 0) return 0;
  }
  SERVICE_TABLE_ENTRYW table[2] = {{&config_.service_name[0], ServiceMainThunk}, {nullptr, nullptr}};
  // Set before the dispatcher call, because ServiceMain runs while that call is in progress and
  // SetServiceState needs the flag. If the dispatcher cannot start, the flag is taken back and the
  // same server runs in console mode.
  as_service_ = true;
  if (StartServiceCtrlDispatcherW(table)) return static_cast<int>(run_result_);
  as_service_ = false;
  // Console mode: SIGTERM/SIGINT stop the loop.
  SetConsoleCtrlHandler(ConsoleHandlerThunk, TRUE);
  run_result_ = RunWithApartment();
  LogEvent(u"Service stopped");
  return FAILED(run_result_) ? 1 : 0;
}

}  // namespace com
}  // namespace vxl
