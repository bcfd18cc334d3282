#include "qvn/service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <iostream>

#include "registry/registry.h"
#include "win/runtime_root.h"

namespace QVN {

// --- worker defaults ----------------------------------------------------------------

ServiceWorker::~ServiceWorker() = default;
bool ServiceWorker::SetParameter(const std::string&, const std::string&) { return true; }
std::int32_t ServiceWorker::Start() { return 0; }
void ServiceWorker::Stop() {}
void ServiceWorker::PrintHelp() {}
bool ServiceWorker::WaitForStopEvent(DWORD, DWORD, DWORD) { return true; }
void ServiceWorker::RequestStop() {}
void ServiceWorker::Reserved() {}

// --- container ----------------------------------------------------------------------

namespace {

std::mutex g_container_mutex;
std::unique_ptr<CService> g_service;
std::atomic<std::uint32_t> g_check_point{0};

void Out(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

[[noreturn]] void OnTerminate() {
  std::fputs("Unexpected termination of the service process.\n", stderr);
  std::abort();
}

}  // namespace

CService* ServiceContainer::Create(ServiceWorker* worker, const std::string& name, const std::string& description,
                                   const std::string& dependency) {
  std::lock_guard<std::mutex> lock(g_container_mutex);
  if (!g_service) g_service.reset(new CService(worker, name, description, dependency));
  return g_service.get();
}

CService* ServiceContainer::Get() {
  std::lock_guard<std::mutex> lock(g_container_mutex);
  return g_service.get();
}

// --- text conversion ---------------------------------------------------------------

// UTF-8, whatever the process's locale (nothing here sets one, and the C locale
// decodes no byte past ASCII). A byte that starts no valid sequence (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a cut
// sequence) becomes one NUL, which no valid service name holds, and decoding goes
// on after it.
std::u16string CServiceImpl::Widen(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    std::size_t n = 0;
    char32_t c = 0, min = 0;
    if (b >= 0xC2 && b <= 0xDF) n = 2, c = b & 0x1F, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, c = b & 0x0F, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, c = b & 0x07, min = 0x10000;
    bool ok = n != 0 && i + n <= size;
    for (std::size_t k = 1; ok && k < n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      out += u'\0';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += n;
  }
  return out;
}

std::string CServiceImpl::Narrow(const std::u16string& s) { return vxl::reg::ToUtf8(s); }

// --- the shell ------------------------------------------------------------------------

CServiceImpl::CServiceImpl(ServiceWorker* worker, const std::string& name, const std::string& description,
                           const std::string& dependency)
    : worker_(worker ? worker : this),
      name_(Widen(name)),
      description_(Widen(description)),
      dependency_(Widen(dependency)) {}

CServiceImpl::~CServiceImpl() {
  if (lock_fd_ >= 0) close(lock_fd_);
  options_.clear();
}

void CServiceImpl::SetServiceName(const std::string& name) { name_ = Widen(name); }

CServiceImpl::OptionList CServiceImpl::SplitOptions(int argc, char** argv) {
  OptionList out;
  bool pending = false;
  std::string key;
  for (int i = 1; i < argc; ++i) {
    std::string tok = argv[i] ? argv[i] : "";
    if (!tok.empty() && tok[0] == '-') {
      if (pending) out.emplace_back(key, "");
      key = tok.compare(0, 2, "--") == 0 ? tok.substr(2) : tok.substr(1);
      pending = true;
    } else if (pending) {
      out.emplace_back(key, tok);
      pending = false;
    } else {
      out.emplace_back("", tok);
    }
  }
  if (pending) out.emplace_back(key, "");
  return out;
}

bool CServiceImpl::TakeOwnOptions() {
  for (auto it = options_.begin(); it != options_.end();) {
    const std::string& k = it->first;
    if (k == "i" || k == "install") mode_ = kInstall;
    else if (k == "u" || k == "uninstall") mode_ = kUninstall;
    else if (k == "s" || k == "start") mode_ = kStart;
    else if (k == "b" || k == "stop") mode_ = kStopMode;
    else if (k == "m" || k == "multiple") single_instance_ = false;
    else if (k == "d" || k == "debug") console_ = true;
    else if (k == "h" || k == "help") mode_ = kHelp;
    else if (k == "n" || k == "name") {
      if (it->second.empty()) break;  // the rest goes to the worker as it stands
      name_ = Widen(it->second);
    } else {
      ++it;
      continue;
    }
    it = options_.erase(it);
  }
  return vxl::svc::ValidServiceName(name_);
}

std::uint32_t CServiceImpl::Run(int argc, char** argv) {
  std::set_terminate(OnTerminate);
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return kServiceNoModulePath;
  buf[n] = 0;
  module_path_ = buf;
  std::string folder = module_path_.substr(0, module_path_.rfind('/'));
  if (folder.empty()) folder = "/";
  if (chdir(folder.c_str()) != 0) return kServiceNoModulePath;

  options_ = SplitOptions(argc, argv);
  if (!TakeOwnOptions()) {
    Out("Invalid service name.\n");
    return kServiceBadOption;
  }
  for (auto& opt : options_)
    if (!worker_->SetParameter(opt.first, opt.second)) return kServiceBadOption;

  if (console_) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    Out("\n");
  }
  std::uint32_t rc;
  switch (mode_) {
    case kRun: rc = RunMode(); break;
    case kHelp: rc = Help(); break;
    case kInstall: rc = Install(); break;
    case kUninstall: rc = Uninstall(); break;
    case kStart: rc = StartMode(); break;
    case kStopMode: rc = StopMode(); break;
    default: rc = kServiceBadOption; break;
  }
  if (console_) std::fflush(stdout);
  return rc;
}

std::uint32_t CServiceImpl::Help() {
  static const char* const kLines[] = {
      "SYNTAX:\n",
      "\tservice.exe <parameters>\n\n",
      "\tsample: service.exe -d -n TestService\n\n",
      "\tparameters:\n\n",
      "\t\t-i or --install: install service to service manager\n",
      "\t\t-u or --uninstall: uninstall service from service manager\n",
      "\t\t-s or --start: start service by service manager\n",
      "\t\t-b or --stop: stop service by service manager\n",
      "\t\t-n or --appname: set process name\n",
      "\t\t-m or --multiple: allow multiple process copies\n",
      "\t\t-d or --debug: start process with console\n",
      "\t\t-h or --help: print this help\n",
  };
  for (const char* line : kLines) std::fputs(line, stdout);
  std::fflush(stdout);
  worker_->PrintHelp();
  std::fflush(stdout);
  return kServiceOk;
}

// --- run ---------------------------------------------------------------------------------

namespace {

CServiceImpl* g_run_shell = nullptr;  // the shell whose service main the dispatcher runs

void WINAPI_ServiceMain(DWORD, LPWSTR*) {
  if (g_run_shell) g_run_shell->ServiceMain();
}

DWORD ControlHandler(DWORD control, DWORD event_type, LPVOID, LPVOID ctx) {
  static_cast<CServiceImpl*>(ctx)->OnControl(control, event_type);
  return NO_ERROR;
}

std::atomic<CServiceImpl*> g_console_shell{nullptr};

BOOL ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (CServiceImpl* shell = g_console_shell.load()) shell->OnControl(SERVICE_CONTROL_STOP, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::uint32_t CServiceImpl::RunMode() {
  if (!console_) {
    std::u16string name = name_;
    SERVICE_TABLE_ENTRYW table[] = {{&name[0], WINAPI_ServiceMain}, {nullptr, nullptr}};
    g_run_shell = this;
    if (StartServiceCtrlDispatcherW(table)) return kServiceOk;
    // Not started by the service manager: start the installed service instead.
    StartMode();
    return kServiceDispatcherFailed;
  }
  g_console_shell = this;
  if (!SetConsoleCtrlHandler(ConsoleHandler, TRUE)) return kServiceDispatcherFailed;
  std::uint32_t rc = RunWorker();
  SetConsoleCtrlHandler(ConsoleHandler, FALSE);
  g_console_shell = nullptr;
  return rc;
}

bool CServiceImpl::AcquireInstanceLock(bool* created_new) {
  std::string dir = vxl::RootPath("var/run/locks");
  vxl::MakeDirs(dir);
  std::string file = Narrow(name_);
  for (auto& c : file)
    if (c == ' ') c = '_';
  if (lock_fd_ < 0) lock_fd_ = open((dir + "/" + file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) return false;
  // Held for the life of the process: the lock goes when the process dies.
  *created_new = flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
  return true;
}

std::uint32_t CServiceImpl::RunWorker() {
  bool created = false;
  if (!AcquireInstanceLock(&created)) created = false;
  mutex_created_ = created;
  if (single_instance_ && !mutex_created_) {
    Out("Service already running.\n");
    return kServiceAlreadyRunning;
  }
  std::int32_t rc = worker_->Start();
  if (rc == 0 && worker_->WaitForStopEvent()) stop_event_.Wait();
  worker_->Stop();
  return static_cast<std::uint32_t>(rc);
}

bool CServiceImpl::RegisterControlHandler() {
  status_handle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), ControlHandler, this);
  return status_handle_ != nullptr;
}

bool CServiceImpl::ReportStatus(DWORD state, DWORD exit_code, DWORD wait_hint) {
  // Reports come from the service main and from the control handler's thread.
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (status_.dwCurrentState == SERVICE_STOPPED) return true;  // nothing follows "stopped"
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = state;
  status_.dwWin32ExitCode = exit_code;
  status_.dwWaitHint = wait_hint;
  status_.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0 : (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  status_.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++g_check_point;
  return SetServiceStatus(status_handle_, &status_) != FALSE;
}

void CServiceImpl::ServiceMain() {
  if (!RegisterControlHandler()) return;
  if (!ReportStatus(SERVICE_START_PENDING, NO_ERROR, 3000) || !ReportStatus(SERVICE_RUNNING, NO_ERROR, 0)) {
    // The worker never ran: the stop must not read as a clean one.
    DWORD err = GetLastError();
    ReportStatus(SERVICE_STOPPED, err ? err : ERROR_GEN_FAILURE, 0);
    return;
  }
  std::uint32_t rc = RunWorker();
  DWORD exit_code = rc == 0 ? NO_ERROR
                            : rc == kServiceAlreadyRunning ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_INVALID_PARAMETER;
  ReportStatus(SERVICE_STOPPED, exit_code, 0);
}

void CServiceImpl::OnControl(DWORD control, DWORD event_type) {
  const bool console = console_;  // read before the stop can let the run end
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    // Stop pending goes out before the stop is signalled, so it can never land after
    // the final "stopped" of the service main.
    if (!console) ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, 0);
    if (worker_->WaitForStopEvent(control, event_type, 0)) stop_event_.Set();
    else worker_->RequestStop();
    return;
  }
  if (!console) {
    DWORD state, exit_code, wait_hint;
    {
      std::lock_guard<std::mutex> lock(status_mutex_);
      state = status_.dwCurrentState;
      exit_code = status_.dwWin32ExitCode;
      wait_hint = status_.dwWaitHint;
    }
    if (state) ReportStatus(state, exit_code, wait_hint);
  }
}

// --- install, uninstall, start, stop ------------------------------------------------

CServiceManager::~CServiceManager() {
  if (service_) CloseServiceHandle(service_);
  if (manager_) CloseServiceHandle(manager_);
}

bool CServiceManager::OpenManager() {
  return (manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) != nullptr;
}

bool CServiceManager::OpenService(const std::u16string& name) {
  return manager_ && (service_ = OpenServiceW(manager_, name.c_str(), SERVICE_ALL_ACCESS)) != nullptr;
}

std::uint32_t CServiceImpl::Install() {
  CServiceManager scm;
  if (scm.OpenManager()) {
    std::u16string image = u"\"" + vxl::reg::FromUtf8(module_path_) + u"\" -n \"" + name_ + u"\"";
    std::u16string deps;
    if (!dependency_.empty()) {
      deps = dependency_;
      deps += u'\0';
    }
    SC_HANDLE s = CreateServiceW(scm.manager(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(),
                                 nullptr, nullptr, deps.empty() ? nullptr : deps.c_str(), nullptr, nullptr);
    if (s) {
      scm.set_service(s);
      if (!description_.empty()) {
        std::u16string d = description_;
        SERVICE_DESCRIPTIONW info{&d[0]};
        ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &info);
      }
      Out("Service successfully installed.\n");
      return kServiceOk;
    }
  }
  Out("Cannot install service.\n");
  return kServiceInstallFailed;
}

std::uint32_t CServiceImpl::Uninstall() {
  CServiceManager scm(poll_ms_);
  if (scm.OpenManager() && scm.OpenService(name_)) {
    scm.StopService(15000);
    if (DeleteService(scm.service())) {
      Out("Service successfully removed.\n");
      return kServiceOk;
    }
  }
  Out("Cannot remove service.\n");
  return kServiceRemoveFailed;
}

std::uint32_t CServiceImpl::StartMode() {
  CServiceManager scm(poll_ms_);
  if (scm.OpenManager() && scm.OpenService(name_) && scm.StartService()) {
    Out("Service successfully started.\n");
    return kServiceOk;
  }
  Out("Cannot start service.\n");
  return kServiceStartFailed;
}

std::uint32_t CServiceImpl::StopMode() {
  CServiceManager scm(poll_ms_);
  if (scm.OpenManager() && scm.OpenService(name_) && scm.StopService(20000)) {
    Out("Service successfully stopped.\n");
    return kServiceOk;
  }
  Out("Cannot stop service.\n");
  return kServiceStopFailed;
}

DWORD CServiceManager::QueryState() {
  SERVICE_STATUS st{};
  if (!service_ || !QueryServiceStatus(service_, &st)) return 0;
  return st.dwCurrentState;
}

bool CServiceManager::StopService(DWORD limit_ms) {
  const DWORD limit_polls = (limit_ms + 999) / 1000;
  Sleep(poll_ms_);
  DWORD state = QueryState();
  if (state == SERVICE_STOPPED) return true;
  if (state == SERVICE_START_PENDING) {
    for (int i = 0; i < 21 && (state = QueryState()) == SERVICE_START_PENDING; ++i) Sleep(poll_ms_);
  } else if (state == SERVICE_STOP_PENDING) {
    for (DWORD polls = 0; (state = QueryState()) == SERVICE_STOP_PENDING && polls < limit_polls; ++polls)
      Sleep(poll_ms_);
  } else if (state != SERVICE_RUNNING) {
    return false;
  }
  state = QueryState();
  if (state == SERVICE_STOPPED) return true;
  if (state != SERVICE_RUNNING) return false;
  SERVICE_STATUS st{};
  if (!ControlService(service_, SERVICE_CONTROL_STOP, &st)) return false;
  for (DWORD polls = 0;; ++polls) {
    if (QueryState() == SERVICE_STOPPED) return true;
    if (polls >= limit_polls) return false;
    Sleep(poll_ms_);
  }
}

bool CServiceManager::StartService() {
  Sleep(poll_ms_);
  DWORD state = QueryState();
  if (state == SERVICE_START_PENDING || state == SERVICE_RUNNING) return true;
  if (state == SERVICE_STOP_PENDING) {
    for (int i = 0; i < 21 && QueryState() == SERVICE_STOP_PENDING; ++i) Sleep(poll_ms_);
  } else if (state != SERVICE_STOPPED) {
    return false;
  }
  state = QueryState();
  if (state == SERVICE_START_PENDING || state == SERVICE_RUNNING) return true;
  if (state != SERVICE_STOPPED) return false;
  if (!StartServiceW(service_, 0, nullptr)) return false;
  for (int i = 0; i < 21; ++i) {
    state = QueryState();
    if (state == SERVICE_START_PENDING || state == SERVICE_RUNNING) return true;
    Sleep(poll_ms_);
  }
  return false;
}

}  // namespace QVN
