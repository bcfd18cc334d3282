// Service side: the dispatcher, the control handler and status reports; and the
// console control handler. Signals are turned into bytes on a pipe by an
// async-signal-safe handler and dispatched on an ordinary thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "registry/registry.h"
#include "service/service.h"
#include "state.h"

struct SERVICE_STATUS_HANDLE__ {
  int unused;
};

namespace {

using vxl::svc::detail::StatusRecord;

std::atomic<int> g_dispatch_fd{-1};  // write end while the dispatcher runs
std::atomic<int> g_console_fd{-1};   // write end once a console handler is set

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = g_dispatch_fd.load();
  if (fd < 0) fd = g_console_fd.load();
  if (fd >= 0) {
    ssize_t w = write(fd, &b, 1);
    (void)w;
  }
  errno = saved;
}

void Catch(int sig) {
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// --- the dispatched service ------------------------------------------------------

struct Dispatch {
  std::mutex mutex;
  std::u16string name;
  bool active = false;
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  LPVOID context = nullptr;
  bool registered = false;
  StatusRecord last;
};

Dispatch& D() {
  static Dispatch* d = new Dispatch;  // lives to process exit; handlers may run late
  return *d;
}

SERVICE_STATUS_HANDLE__ g_status_handle{0};

void CallHandler(DWORD control) {
  LPHANDLER_FUNCTION h = nullptr;
  LPHANDLER_FUNCTION_EX hx = nullptr;
  LPVOID ctx = nullptr;
  {
    std::lock_guard<std::mutex> lock(D().mutex);
    h = D().handler;
    hx = D().handler_ex;
    ctx = D().context;
  }
  if (hx) hx(control, 0, nullptr, ctx);
  else if (h) h(control);
}

std::vector<std::u16string> StartArgs(const std::u16string& name) {
  std::vector<std::u16string> out;
  std::ifstream in(vxl::svc::detail::FileBase(name) + ".args", std::ios::binary);
  if (!in) return out;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t nul = all.find('\0', start);
    if (nul == std::string::npos) nul = all.size();
    out.push_back(vxl::reg::FromUtf8(all.substr(start, nul - start)));
    start = nul + 1;
  }
  return out;
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const char* env = getenv("VXL_SERVICE_NAME");
  if (!env) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  std::u16string name = vxl::reg::FromUtf8(env);
  // Only the process that the manager started for this service is its process
  // (a child that inherited the variable is not).
  StatusRecord rec;
  if (!vxl::svc::detail::ReadStatus(name, &rec) || rec.pid != getpid() ||
      rec.status.dwCurrentState == SERVICE_STOPPED) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  unsetenv("VXL_SERVICE_NAME");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(D().mutex);
    D().name = name;
    D().active = true;
    D().last = rec;
  }
  g_dispatch_fd = fds[1];
  Catch(SIGTERM);
  Catch(SIGINT);

  std::vector<std::u16string> args = StartArgs(name);
  args.insert(args.begin(), name);  // the service's own name, as the manager knows it
  std::vector<LPWSTR> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  std::atomic<bool> done{false};
  LPSERVICE_MAIN_FUNCTIONW main_fn = table[0].lpServiceProc;
  std::thread worker([&] {
    main_fn(static_cast<DWORD>(argv.size()), argv.data());
    done = true;
    unsigned char b = 0;
    ssize_t w = write(fds[1], &b, 1);
    (void)w;
  });
  while (!done) {
    struct pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (r <= 0) continue;
    unsigned char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == SIGTERM || buf[i] == SIGINT) CallHandler(SERVICE_CONTROL_STOP);
    }
  }
  worker.join();
  g_dispatch_fd = -1;
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  close(fds[0]);
  close(fds[1]);
  std::lock_guard<std::mutex> lock(D().mutex);
  D().active = false;
  return TRUE;
}

namespace {

SERVICE_STATUS_HANDLE Register(LPCWSTR name, LPHANDLER_FUNCTION h, LPHANDLER_FUNCTION_EX hx, LPVOID ctx) {
  std::lock_guard<std::mutex> lock(D().mutex);
  if (!D().active) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return nullptr;
  }
  // An own-process service is the only one in its process: the name is not checked.
  (void)name;
  if (!h && !hx) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  D().handler = h;
  D().handler_ex = hx;
  D().context = ctx;
  D().registered = true;
  return &g_status_handle;
}

}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION proc) {
  return Register(name, proc, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX proc, LPVOID ctx) {
  return Register(name, nullptr, proc, ctx);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS st) {
  if (h != &g_status_handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!st || st->dwCurrentState < SERVICE_STOPPED || st->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(D().mutex);
  if (!D().registered) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  StatusRecord rec = D().last;
  rec.status = *st;
  rec.pid = getpid();
  if (!vxl::svc::detail::WriteStatus(D().name, rec)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  D().last = rec;
  return TRUE;
}

// --- console control ----------------------------------------------------------------

namespace {

struct Console {
  std::mutex mutex;
  std::vector<PHANDLER_ROUTINE> handlers;
  bool ignore_ctrl_c = false;
  bool started = false;
  int read_fd = -1;
};

Console& C() {
  static Console* c = new Console;
  return *c;
}

DWORD EventOf(int sig) {
  switch (sig) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    default: return CTRL_SHUTDOWN_EVENT;
  }
}

void ConsoleLoop(int fd) {
  while (true) {
    unsigned char sig = 0;
    ssize_t n = read(fd, &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    DWORD ev = EventOf(sig);
    std::vector<PHANDLER_ROUTINE> hs;
    bool ignore = false;
    {
      std::lock_guard<std::mutex> lock(C().mutex);
      hs = C().handlers;
      ignore = C().ignore_ctrl_c;
    }
    if (ev == CTRL_C_EVENT && ignore) continue;
    bool handled = false;
    for (auto it = hs.rbegin(); it != hs.rend() && !handled; ++it) handled = (*it)(ev) != FALSE;
    if (!handled) _exit(128 + sig);
  }
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
  std::lock_guard<std::mutex> lock(C().mutex);
  if (!routine) {
    C().ignore_ctrl_c = add != FALSE;
  } else if (add) {
    C().handlers.push_back(routine);
  } else {
    for (auto it = C().handlers.begin(); it != C().handlers.end(); ++it) {
      if (*it == routine) {
        C().handlers.erase(it);
        return TRUE;
      }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!C().started) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    C().read_fd = fds[0];
    g_console_fd = fds[1];
    std::thread(ConsoleLoop, fds[0]).detach();
    Catch(SIGINT);
    Catch(SIGTERM);
    Catch(SIGHUP);
    C().started = true;
  }
  return TRUE;
}
