// fwhost: the stand-in for the firewall service.
//
//   fwhost [--config FILE] [--threads N] [--call-log FILE] [--init-retry-ms MS]
//          [--connect-timeout-ms MS] [--linger-ms MS] [--max-connections N] [--no-filters]
//          [--stop-timeout-ms MS] [--max-connections-per-rule N] [--max-connections-per-account N]
//          [--header-timeout-ms MS] [--keepalive-timeout-ms MS]
//          [--connect-ports PORT,...] [--connect-loopback]
//   fwhost --register | --unregister          the filter-administration class
//   fwhost --install-service | --uninstall-service   the service "fwsrv"
//   fwhost --service                          run under the service manager
//
// The rules come from fwhost.conf in the program's folder unless --config names
// another file.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/registration.h"
#include "config_apply.h"
#include "host.h"
#include "idle_trim.h"
#include "log.h"
#include "webproxy.h"
#include "registry/registry.h"
#include "rules.h"
#include "service/service.h"

namespace {

const char16_t kServiceName[] = u"fwsrv";

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

std::string ProgramFolder() {
  std::string p = ProgramPath();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

bool ReadAll(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out->append(buf, n);
    if (out->size() > (16u << 20)) {  // no rules file is that large
      std::fclose(f);
      return false;
    }
  }
  std::fclose(f);
  return true;
}

bool Number(const char* text, unsigned* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (!*text || *end || v > 100000000ul) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

void Usage() {
  std::fprintf(stderr,
               "usage: fwhost [--config FILE] [--threads N] [--call-log FILE] [--init-retry-ms MS]\n"
               "              [--connect-timeout-ms MS] [--linger-ms MS] [--max-connections N] [--no-filters]\n"
               "              [--stop-timeout-ms MS]\n"
               "              [--web-proxy 127.x.x.x:PORT[,intra=VALUE][,cache]]... [--web-filters-root DIR]\n"
               "              [--max-connections-per-rule N] [--max-connections-per-account N]\n"
               "              [--header-timeout-ms MS] [--keepalive-timeout-ms MS]\n"
               "              [--connect-ports PORT,...] [--connect-loopback]\n"
               "       fwhost --register | --unregister | --install-service | --uninstall-service | --service\n");
}

struct Args {
  std::string config;
  std::string command;  // register, unregister, install-service, uninstall-service, service
  std::vector<std::string> passed;  // run options, kept for the service's command line
  fwhost::HostOptions host;
  fwhost::WebProxyOptions web;
  unsigned config_poll_ms = 1000;  // "config-poll-ms MS" in the rules file
};

bool Parse(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    std::string o = argv[i];
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (o == "--register" || o == "--unregister" || o == "--install-service" || o == "--uninstall-service" ||
        o == "--service") {
      a->command = o.substr(2);
    } else if (o == "--no-filters") {
      a->host.load_filters = false;
      a->passed.push_back(o);
    } else if (o == "--connect-loopback") {
      a->web.connect_loopback = true;
      a->passed.push_back(o);
    } else if (o == "--connect-ports" && value(&v)) {
      std::set<unsigned> ports;
      std::string list = v;
      bool ok = !list.empty();
      for (std::size_t p = 0; ok && p <= list.size();) {
        std::size_t c = list.find(',', p);
        if (c == std::string::npos) c = list.size();
        unsigned n = 0;
        ok = Number(list.substr(p, c - p).c_str(), &n) && n > 0 && n <= 65535;
        ports.insert(n);
        p = c + 1;
      }
      if (!ok) {
        std::fprintf(stderr, "fwhost: bad value \"%s\" for --connect-ports (PORT,...)\n", v);
        return false;
      }
      a->web.connect_ports = ports;
      a->passed.insert(a->passed.end(), {o, v});
    } else if (o == "--web-proxy" && value(&v)) {
      fwhost::WebProxyRule rule;
      if (!fwhost::ParseWebProxyRule(v, &rule)) {
        std::fprintf(stderr, "fwhost: bad web proxy \"%s\" (127.x.x.x:PORT[,intra=VALUE][,cache])\n", v);
        return false;
      }
      a->web.rules.push_back(rule);
      a->passed.insert(a->passed.end(), {o, v});
    } else if (o == "--web-filters-root" && value(&v)) {
      a->web.filters_root = Absolute(v);
      a->passed.insert(a->passed.end(), {o, a->web.filters_root});
    } else if (o == "--config" && value(&v)) {
      a->config = Absolute(v);
    } else if (o == "--call-log" && value(&v)) {
      a->host.call_log = Absolute(v);
      a->passed.insert(a->passed.end(), {o, a->host.call_log});
    } else if ((o == "--threads" || o == "--init-retry-ms" || o == "--connect-timeout-ms" || o == "--linger-ms" ||
                o == "--max-connections" || o == "--max-connections-per-rule" ||
                o == "--max-connections-per-account" || o == "--header-timeout-ms" ||
                o == "--keepalive-timeout-ms" || o == "--stop-timeout-ms") &&
               value(&v)) {
      unsigned n = 0;
      if (!Number(v, &n) || (n == 0 && o != "--linger-ms")) {
        std::fprintf(stderr, "fwhost: bad value \"%s\" for %s\n", v, o.c_str());
        return false;
      }
      if (o == "--threads") a->host.threads = std::min(n, 256u);
      if (o == "--init-retry-ms") a->host.init_retry_ms = n;
      if (o == "--connect-timeout-ms") a->host.connect_timeout_ms = n;
      if (o == "--linger-ms") a->host.linger_ms = n;
      if (o == "--max-connections") a->host.max_connections = n;
      if (o == "--max-connections-per-rule") a->host.max_connections_per_rule = n;
      if (o == "--max-connections-per-account") a->host.max_connections_per_account = n;
      if (o == "--header-timeout-ms") a->web.header_timeout_ms = n;
      if (o == "--keepalive-timeout-ms") a->web.keepalive_timeout_ms = n;
      if (o == "--stop-timeout-ms") a->host.stop_timeout_ms = a->web.stop_timeout_ms = n;
      a->passed.insert(a->passed.end(), {o, v});
    } else {
      Usage();
      return false;
    }
  }
  if (a->config.empty()) a->config = ProgramFolder() + "/fwhost.conf";
  if (a->web.filters_root.empty()) {
    // The folder that holds the install folders: the parent of fwhost's own.
    const std::string folder = ProgramFolder();
    a->web.filters_root = folder.substr(0, folder.rfind('/'));
  }
  a->web.load_filters = a->host.load_filters;
  return true;
}

// The rules and the web proxy share one budget of client places. Neither a tunnel, nor a
// plain request, nor an FTP data connection reaches a port of fwhost's own listeners, of its rules' upstreams or of
// the system's services on this host (the store's 2055 and 2056, the console's 2080, the
// mail server's 25, spamd's 783).
void ShareLimits(Args* a) {
  a->host.budget = fwhost::MakeBudget(a->host);
  a->web.budget = a->host.budget;
  a->web.refused_ports.insert({25, 783, 2055, 2056, 2080});
  for (const auto& r : a->host.rules) {
    a->web.refused_ports.insert(ntohs(r.listen.sin_port));
    a->web.refused_ports.insert(ntohs(r.upstream.sin_port));
  }
  for (const auto& r : a->web.rules) a->web.refused_ports.insert(ntohs(r.listen.sin_port));
  a->host.refused_ports = a->web.refused_ports;
}

// The settings lines of the rules file ("config-poll-ms MS": how often the stored
// configuration's generation is looked at) are taken out, leaving blank lines.
bool TakeSettings(std::string* text, Args* a, std::string* error) {
  std::string out;
  std::size_t start = 0;
  int line = 0;
  while (start <= text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string l = text->substr(start, end - start);
    ++line;
    static const char kPoll[] = "config-poll-ms";
    if (l.compare(0, sizeof kPoll - 1, kPoll) == 0) {
      std::string v = l.substr(sizeof kPoll - 1);
      while (!v.empty() && (v[0] == ' ' || v[0] == '\t')) v.erase(0, 1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
      unsigned n = 0;
      if (!Number(v.c_str(), &n) || n == 0 || n > 3600000) {
        *error = "line " + std::to_string(line) + ": config-poll-ms wants 1..3600000";
        return false;
      }
      a->config_poll_ms = n;
      l.clear();
    }
    out += l;
    if (end < text->size()) out += '\n';
    start = end + 1;
  }
  *text = out;
  return true;
}

bool LoadRules(Args* a) {
  std::string text;
  if (!ReadAll(a->config, &text)) {
    std::fprintf(stderr, "fwhost: cannot read the rules file %s\n", a->config.c_str());
    return false;
  }
  std::string error;
  if (!TakeSettings(&text, a, &error)) {
    std::fprintf(stderr, "fwhost: %s: %s\n", a->config.c_str(), error.c_str());
    return false;
  }
  if (!fwhost::ParseRules(text, &a->host.rules, &error)) {
    std::fprintf(stderr, "fwhost: %s: %s\n", a->config.c_str(), error.c_str());
    return false;
  }
  return true;
}

// The allocator's arenas for the whole process.
constexpr int kArenas = 2;

// How long no client comes or goes before the allocator's free memory goes back.
constexpr std::chrono::seconds kIdleTrimPeriod(5);

// A filter that hangs in a call must not keep the process from ending: once a
// stop is asked for, the stop has this much more than its wait for the checks in
// flight (--stop-timeout-ms), once for the web proxy's and once for the rules'.
constexpr unsigned kStopMarginMs = 10000;

void StopWithDeadline(fwhost::Host& host, fwhost::WebProxy* web, unsigned stop_timeout_ms) {
  const unsigned ms = 2 * stop_timeout_ms + kStopMarginMs;
  std::thread watchdog([ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    fwhost::Log("the stop did not end in " + std::to_string(ms) + " ms (a filter hangs); exiting");
    std::_Exit(3);
  });
  watchdog.detach();
  if (web) web->Stop();
  host.Stop();
}

// The web proxy's cache decisions come from the applied configuration.
void UseCachePolicy(fwhost::WebProxyOptions* web, fwhost::ConfigApplier& applier) {
  web->cache_policy = [&applier](const std::string& url) {
    const fwhost::config::CacheDecision d = applier.Decide(url);
    return fwhost::WebCachePolicy{d.never_store, d.never_serve};
  };
}

// Starts the web proxy when rules name one; when it cannot listen, the host is stopped.
bool StartWebProxy(fwhost::WebProxy& web, const fwhost::WebProxyOptions& options, fwhost::Host& host) {
  std::string error;
  if (options.rules.empty() || web.Start(&error)) return true;
  fwhost::Log(error);
  host.RequestStop();
  StopWithDeadline(host, nullptr, options.stop_timeout_ms);
  return false;
}

int RunHost(Args* a) {
  fwhost::ConfigApplier applier(a->config_poll_ms);
  applier.Start();
  fwhost::Host host(a->host);
  std::string error;
  if (!host.Start(&error)) {
    fwhost::Log(error);
    return 1;
  }
  UseCachePolicy(&a->web, applier);
  fwhost::WebProxy web(a->web);
  if (!StartWebProxy(web, a->web, host)) return 1;
  const auto budget = a->host.budget;
  fwhost::IdleTrim trim([budget] { return budget->Changes(); }, kIdleTrimPeriod);
  host.Wait();
  StopWithDeadline(host, &web, a->host.stop_timeout_ms);
  return 0;
}

// --- service mode ------------------------------------------------------------

Args* g_args = nullptr;
fwhost::Host* g_host = nullptr;
SERVICE_STATUS_HANDLE g_status = nullptr;
int g_service_result = 0;

void Report(DWORD state, DWORD code = 0) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = code;
  st.dwWaitHint = 10000;
  if (g_status) SetServiceStatus(g_status, &st);
}

void ServiceControl(DWORD control) {
  if ((control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) && g_host) {
    Report(SERVICE_STOP_PENDING);
    g_host->RequestStop();
  }
}

void ServiceMain(DWORD, LPWSTR*) {
  g_status = RegisterServiceCtrlHandlerW(kServiceName, ServiceControl);
  Report(SERVICE_START_PENDING);
  fwhost::ConfigApplier applier(g_args->config_poll_ms);
  applier.Start();
  fwhost::Host host(g_args->host);
  std::string error;
  if (!host.Start(&error)) {
    fwhost::Log(error);
    g_service_result = 1;
    Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  // The web proxy runs in the service as it does in a console run.
  UseCachePolicy(&g_args->web, applier);
  fwhost::WebProxy web(g_args->web);
  if (!StartWebProxy(web, g_args->web, host)) {
    g_service_result = 1;
    Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  g_host = &host;
  Report(SERVICE_RUNNING);
  const auto budget = g_args->host.budget;
  fwhost::IdleTrim trim([budget] { return budget->Changes(); }, kIdleTrimPeriod);
  host.Wait();
  StopWithDeadline(host, &web, g_args->host.stop_timeout_ms);
  g_host = nullptr;
  Report(SERVICE_STOPPED);
}

int InstallService(const Args& a, bool install) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    std::fprintf(stderr, "fwhost: the service manager is not available (%u)\n", GetLastError());
    return 1;
  }
  int rc = 0;
  if (install) {
    std::string line = "\"" + ProgramPath() + "\" --service --config \"" + a.config + "\"";
    for (const auto& p : a.passed) line += " \"" + p + "\"";
    std::u16string image = vxl::reg::FromUtf8(line);
    SC_HANDLE s = CreateServiceW(scm, kServiceName, u"Firewall host", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    if (!s) {
      std::fprintf(stderr, "fwhost: creating the service failed (%u)\n", GetLastError());
      rc = GetLastError() == ERROR_SERVICE_EXISTS ? 0 : 1;
    } else {
      CloseServiceHandle(s);
    }
  } else {
    SC_HANDLE s = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
    if (s) {
      if (!DeleteService(s)) rc = 1;
      CloseServiceHandle(s);
    }
  }
  CloseServiceHandle(scm);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Every connection of the web proxy runs on a thread of its own, and each new thread would
  // get an allocator arena of its own (up to eight a core), each keeping megabytes of freed
  // memory at its top for the next connection: a few arenas serve them all.
  ::mallopt(M_ARENA_MAX, kArenas);
  Args a;
  if (!Parse(argc, argv, &a)) return 2;
  if (a.command == "register") {
    std::string module = ProgramFolder() + "/libfwxadmin.so";
    HRESULT hr = fwhost::RegisterAdminClass(module);
    if (FAILED(hr)) {
      std::fprintf(stderr, "fwhost: registering %s failed (0x%08X)\n", module.c_str(), static_cast<unsigned>(hr));
      return 1;
    }
    std::printf("filter administration registered: %s\n", module.c_str());
    return 0;
  }
  if (a.command == "unregister") return FAILED(fwhost::UnregisterAdminClass()) ? 1 : 0;
  if (a.command == "install-service") return InstallService(a, true);
  if (a.command == "uninstall-service") return InstallService(a, false);
  if (!LoadRules(&a)) return 1;
  ShareLimits(&a);
  if (a.command == "service") {
    g_args = &a;
    a.host.handle_signals = false;  // the service layer turns them into the stop control
    static char16_t name[] = u"fwsrv";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      std::fprintf(stderr, "fwhost: not started by the service manager (%u)\n", GetLastError());
      return 1;
    }
    return g_service_result;
  }
  return RunHost(&a);
}
