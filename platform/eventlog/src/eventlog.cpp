#include "eventlog/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "registry/registry.h"
#include "win/runtime_root.h"

namespace {

struct Source {
  std::string name;
  std::string log;
};

std::mutex g_mutex;
std::set<Source*> g_sources;
std::atomic<bool> g_syslog{true};

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "AuditSuccess";
    case EVENTLOG_AUDIT_FAILURE: return "AuditFailure";
    default: return nullptr;
  }
}

int SyslogLevel(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: case EVENTLOG_AUDIT_FAILURE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

const char16_t kSourcesKey[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog";

// The log a source writes to: the first log key that names it, else "Application".
std::string LogOf(const std::string& source) {
  std::vector<std::u16string> logs;
  if (vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, kSourcesKey, &logs) == ERROR_SUCCESS) {
    std::u16string src = vxl::reg::FromUtf8(source);
    for (auto& log : logs) {
      if (vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kSourcesKey) + u"\\" + log + u"\\" + src))
        return vxl::eventlog::Clean(vxl::reg::ToUtf8(log));
    }
  }
  return "Application";
}

bool SafeLogName(const std::string& log) {
  if (log.empty() || log.size() > 64) return false;
  for (char c : log)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ' ')) return false;
  return true;
}

HANDLE Register(const std::string& server, const std::string& source) {
  if (!server.empty() || source.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string log = LogOf(source);
  if (!SafeLogName(log)) log = "Application";
  auto* s = new Source{vxl::eventlog::Clean(source), log};
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sources.insert(s);
  return s;
}

std::string Hex(const void* data, DWORD size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  auto p = static_cast<const unsigned char*>(data);
  DWORD n = size > 256 ? 256 : size;
  for (DWORD i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  if (n < size) out += "...";
  return out;
}

BOOL Report(HANDLE h, WORD type, WORD category, DWORD id, const std::vector<std::string>& strings, DWORD data_size,
            const void* data) {
  std::string source, log;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* s = static_cast<Source*>(h);
    if (!g_sources.count(s)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    source = s->name;
    log = s->log;
  }
  const char* tname = TypeName(type);
  if (!tname || (data_size && !data)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text;
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i) text += " | ";
    text += vxl::eventlog::Clean(strings[i]);
  }
  if (data_size) text += (text.empty() ? "data=" : " data=") + Hex(data, data_size);

  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string(stamp) + " " + tname + " source=" + source + " category=" +
                     std::to_string(category) + " id=" + std::to_string(id) + " pid=" +
                     std::to_string(getpid()) + ": " + text + "\n";
  if (g_syslog) syslog(LOG_USER | SyslogLevel(type), "%s", line.c_str() + strlen(stamp) + 1);
  std::string path = vxl::eventlog::LogFilePath(log);
  vxl::MakeDirs(path.substr(0, path.rfind('/')));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // One write per event, so lines of several processes never interleave.
  ssize_t w = write(fd, line.data(), line.size());
  close(fd);
  if (w != static_cast<ssize_t>(line.size())) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
  return Register(server ? vxl::reg::ToUtf8(server) : std::string(), source ? vxl::reg::ToUtf8(source) : std::string());
}

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  return Register(server ? server : "", source ? source : "");
}

BOOL DeregisterEventSource(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* s = static_cast<Source*>(h);
  if (!g_sources.erase(s)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete s;
  return TRUE;
}

BOOL ReportEventW(HANDLE h, WORD type, WORD category, DWORD id, void*, WORD n, DWORD data_size, LPCWSTR* strings,
                  void* data) {
  if (n && !strings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> s;
  for (WORD i = 0; i < n; ++i) s.push_back(strings[i] ? vxl::reg::ToUtf8(strings[i]) : std::string());
  return Report(h, type, category, id, s, data_size, data);
}

BOOL ReportEventA(HANDLE h, WORD type, WORD category, DWORD id, void*, WORD n, DWORD data_size, LPCSTR* strings,
                  void* data) {
  if (n && !strings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> s;
  for (WORD i = 0; i < n; ++i) s.push_back(strings[i] ? strings[i] : "");
  return Report(h, type, category, id, s, data_size, data);
}

namespace vxl {
namespace eventlog {

std::string LogFilePath(const std::string& log) { return RootPath("var/log/eventlog/" + log + ".log"); }

bool InstallSource(const std::u16string& source, const std::u16string& log) {
  if (source.empty() || source.find(u'\\') != std::u16string::npos || !SafeLogName(reg::ToUtf8(log))) return false;
  return reg::CreateKey(HKEY_LOCAL_MACHINE, std::u16string(kSourcesKey) + u"\\" + log + u"\\" + source) ==
         ERROR_SUCCESS;
}

bool RemoveSource(const std::u16string& source, const std::u16string& log) {
  if (source.empty() || source.find(u'\\') != std::u16string::npos || !SafeLogName(reg::ToUtf8(log))) return false;
  return reg::DeleteTree(HKEY_LOCAL_MACHINE, std::u16string(kSourcesKey) + u"\\" + log + u"\\" + source) ==
         ERROR_SUCCESS;
}

std::string Clean(const std::string& text) {
  std::string out(text);
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  // C1 controls (U+0080..U+009F, and the line/paragraph separators) in UTF-8.
  std::string res;
  res.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(out[i]);
    if (u == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      res += ' ';
      ++i;
    } else if (u == 0xE2 && i + 2 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(out[i + 2]) == 0xA8 || static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      res += ' ';
      i += 2;
    } else {
      res += out[i];
    }
  }
  return res;
}

void SetSyslog(bool on) { g_syslog = on; }

}  // namespace eventlog
}  // namespace vxl
