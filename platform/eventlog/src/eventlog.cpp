/*
 * Turns each reported event into a single cleaned line that goes to syslog and to the end of a log
 * file. Registering looks up the log and message files of a source once and answers the address of
 * a record as the handle. Reporting finds that record in the set of live handles, copies what it
 * needs under the mutex, and formats and writes after letting go of it. The W and A calls differ
 * only in how they make byte strings for the shared functions. Changes to a source's registry key
 * take effect when it is next registered.
 */
#include "eventlog/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <ctime>
#include <mutex>
#include <set>

#include "registry/registry.h"
#include "win/runtime_root.h"

namespace {

// The address of a Source is the handle callers hold. It is filled completely before it enters
// g_sources and not changed afterwards.
struct Source {
  std::string name;
  std::string log;
  // From the source's message files, when it has them.
  std::map<unsigned, std::string> categories;
  // Looked up by the low 16 bits of the event id.
  std::map<unsigned, std::string> messages;
};

// Guards g_sources and the lifetime of the records in it: a record is deleted under this lock, so
// a reader holding it cannot lose one midway.
std::mutex g_mutex;
std::set<Source*> g_sources;
// Atomic because Report reads it outside the mutex.
std::atomic<bool> g_syslog{true};

// Null marks an unknown type, and Report relies on that as its check. The values are not combined
// as flags: 3, error plus warning, is unknown.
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
  // With no log keys at all, the source falls through to the default log.
  if (vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, kSourcesKey, &logs) == ERROR_SUCCESS) {
    std::u16string src = vxl::reg::FromUtf8(source);
    for (auto& log : logs) {
      if (vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kSourcesKey) + u"\\" + log + u"\\" + src))
        return vxl::eventlog::Clean(vxl::reg::ToUtf8(log));
    }
  }
  return "Application";
}

// Reads "category N = name" and "message N = text" lines of a message file
// (at most 64 KiB of it; other lines are comments or ignored).
void ReadMessageFile(const std::u16string& path, std::map<unsigned, std::string>* categories,
                     std::map<unsigned, std::string>* messages) {
  if (path.empty()) return;
  std::ifstream in(vxl::reg::ToUtf8(path), std::ios::binary);
  std::string line;
  std::size_t total = 0;
  while (total < 65536 && std::getline(in, line)) {
    total += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first equals sign splits the line. "message 12 = Disk %1 = full" gives the head
    // "message 12" and the text "Disk %1 = full".
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string head = line.substr(0, eq);
    std::string text = line.substr(eq + 1);
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    while (!head.empty() && head.back() == ' ') head.pop_back();
    std::map<unsigned, std::string>* target = nullptr;
    std::string number;
    if (head.compare(0, 9, "category ") == 0) {
      target = categories;
      number = head.substr(9);
    } else if (head.compare(0, 8, "message ") == 0) {
      target = messages;
      number = head.substr(8);
    }
    // With one to five digits and nothing else, std::stoul below can neither throw nor overflow. A
    // number that appears twice keeps its last text.
    if (!target || number.empty() || number.size() > 5 ||
        number.find_first_not_of("0123456789") != std::string::npos)
      continue;
    (*target)[static_cast<unsigned>(std::stoul(number))] = vxl::eventlog::Clean(text);
  }
}

// A message text with %1..%9 replaced by the insertion strings.
std::string FormatMessage(const std::string& text, const std::vector<std::string>& strings) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only one digit is read, so "%10" is the first string followed by a 0. A percent sign without
    // a digit from 1 to 9 after it stays as it is.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      std::size_t n = static_cast<std::size_t>(text[i + 1] - '1');
      // A placeholder without a string vanishes: "%1 of %3" with the strings a and b becomes "a of
      // ". Inserted text goes straight to the output, so a "%2" inside it is not replaced in turn.
      if (n < strings.size()) out += vxl::eventlog::Clean(strings[n]);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The name becomes part of a file path and of a registry key. Letting through only letters,
// digits, '-', '_' and blanks keeps out slashes, backslashes and dots.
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
  // The fallback also decides the key read below, so the message files then come from the source's
  // entry under "Application".
  if (!SafeLogName(log)) log = "Application";
  auto* s = new Source{vxl::eventlog::Clean(source), log, {}, {}};
  // The key needs the source name as the caller gave it; the cleaned one in the record is for the
  // log line.
  const std::u16string key = std::u16string(kSourcesKey) + u"\\" + vxl::reg::FromUtf8(log) + u"\\" +
                             vxl::reg::FromUtf8(source);
  std::u16string file;
  // Each file is read for one kind of entry, and the other kind lands here and is dropped. One
  // file may serve both values and is then read twice.
  std::map<unsigned, std::string> unused;
  if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"CategoryMessageFile", &file) == ERROR_SUCCESS)
    ReadMessageFile(file, &s->categories, &unused);
  if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"EventMessageFile", &file) == ERROR_SUCCESS)
    ReadMessageFile(file, &unused, &s->messages);
  // Taken only now, so reading the registry and the files does not hold up reports from other
  // threads.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sources.insert(s);
  return s;
}

std::string Hex(const void* data, DWORD size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  auto p = static_cast<const unsigned char*>(data);
  // Caps the output: 300 bytes give 512 digits followed by "...", which tells the reader that data
  // was cut.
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
  std::string source, log, categoryName, message;
  bool hasMessage = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* s = static_cast<Source*>(h);
    // The pointer is only compared here, not followed, so a handle that was never given out or is
    // already closed is refused without touching its memory.
    if (!g_sources.count(s)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    source = s->name;
    log = s->log;
    auto c = s->categories.find(category);
    if (c != s->categories.end()) categoryName = c->second;
    // The upper bits of an id do not take part: 0xC0000007 finds message 7. The line itself shows
    // the full id.
    auto m = s->messages.find(id & 0xFFFF);
    if (m != s->messages.end()) {
      // A flag of its own, because a message may be defined with an empty text and must still
      // replace the joined strings.
      hasMessage = true;
      message = m->second;
    }
  }
  const char* tname = TypeName(type);
  if (!tname || (data_size && !data)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text;
  if (hasMessage) {
    // Strings that the message does not refer to do not appear in the line.
    text = FormatMessage(message, strings);
  } else {
    for (size_t i = 0; i < strings.size(); ++i) {
      if (i) text += " | ";
      text += vxl::eventlog::Clean(strings[i]);
    }
  }
  if (data_size) text += (text.empty() ? "data=" : " data=") + Hex(data, data_size);

  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  // The time is UTC, as the Z in the format says. The stamp takes 20 characters and a terminator.
  gmtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string(stamp) + " " + tname + " source=" + source + " category=" +
                     std::to_string(category) + (categoryName.empty() ? std::string() : " (" + categoryName + ")") + " id=" + std::to_string(id) + " pid=" +
                     std::to_string(getpid()) + ": " + text + "\n";
  // Skips the stamp and the blank after it, since syslog adds its own time. The line is passed as
  // an argument to "%s", so percent signs in an event are not read as a format.
  if (g_syslog) syslog(LOG_USER | SyslogLevel(type), "%s", line.c_str() + strlen(stamp) + 1);
  std::string path = vxl::eventlog::LogFilePath(log);
  vxl::MakeDirs(path.substr(0, path.rfind('/')));
  // O_APPEND puts each write at the current end of the file, also when other processes write to
  // it. The file is opened anew per event, so one that was moved away is simply created again.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // One write per event, so lines of several processes never interleave.
  ssize_t w = write(fd, line.data(), line.size());
  close(fd);
  // A partial write counts as a failure too. By then the event may already have gone to syslog, so
  // FALSE speaks for the file alone.
  if (w != static_cast<ssize_t>(line.size())) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
  // Null becomes an empty string, which Register accepts for the server and refuses for the
  // source.
  return Register(server ? vxl::reg::ToUtf8(server) : std::string(), source ? vxl::reg::ToUtf8(source) : std::string());
}

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  return Register(server ? server : "", source ? source : "");
}

BOOL DeregisterEventSource(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* s = static_cast<Source*>(h);
  // The erase is also the check: null, an unknown handle or a second close finds nothing and
  // deletes nothing.
  if (!g_sources.erase(s)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete s;
  return TRUE;
}

BOOL ReportEventW(HANDLE h, WORD type, WORD category, DWORD id, void*, WORD n, DWORD data_size, LPCWSTR* strings,
                  void* data) {
  // A null array is fine as long as the count is zero.
  if (n && !strings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> s;
  // A null entry becomes an empty string and is not skipped, so the strings after it keep their
  // numbers and %2 still means the second.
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
  // The bytes are taken as they are, without conversion.
  for (WORD i = 0; i < n; ++i) s.push_back(strings[i] ? strings[i] : "");
  return Report(h, type, category, id, s, data_size, data);
}

namespace vxl {
namespace eventlog {

std::string LogFilePath(const std::string& log) { return RootPath("var/log/eventlog/" + log + ".log"); }

bool InstallSource(const std::u16string& source, const std::u16string& log) {
  // A backslash in the source name would add a further key level, where LogOf does not look.
  if (source.empty() || source.find(u'\\') != std::u16string::npos || !SafeLogName(reg::ToUtf8(log))) return false;
  // The bare key is enough to route the source, since LogOf only asks whether it exists.
  return reg::CreateKey(HKEY_LOCAL_MACHINE, std::u16string(kSourcesKey) + u"\\" + log + u"\\" + source) ==
         ERROR_SUCCESS;
}

bool RemoveSource(const std::u16string& source, const std::u16string& log) {
  // An empty source would name the key of the log itself, and DeleteTree would remove all the
  // sources under it.
  if (source.empty() || source.find(u'\\') != std::u16string::npos || !SafeLogName(reg::ToUtf8(log))) return false;
  return reg::DeleteTree(HKEY_LOCAL_MACHINE, std::u16string(kSourcesKey) + u"\\" + log + u"\\" + source) ==
         ERROR_SUCCESS;
}

std::string Clean(const std::string& text) {
  std::string out(text);
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so this pass leaves them alone.
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  // C1 controls (U+0080..U+009F, and the line/paragraph separators) in UTF-8.
  std::string res;
  res.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(out[i]);
    // The lead byte is tested together with its follower, because 0xC2 also starts printable
    // characters. The two bytes C2 85 become one blank.
    if (u == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      res += ' ';
      ++i;
    } else if (u == 0xE2 && i + 2 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(out[i + 2]) == 0xA8 || static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      res += ' ';
      // Skips the two remaining bytes, so the three of a line separator, E2 80 A8, give a single
      // blank.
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
