/*
 * Keeps one status line per service on disk and turns service names into file paths.
 * EffectiveStatus ties the parts together: it loads the record with ReadStatus, checks through
 * ProcessAlive that the recorded process still runs, and saves a corrected record with WriteStatus
 * when it does not. The status, pid and log paths are built on FileBase, so names that differ only
 * in ASCII case share their files. ValidServiceName and SplitCommandLine work on their arguments
 * alone.
 */
#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "registry/registry.h"
#include "win/durable_file.h"
#include "win/runtime_root.h"

namespace vxl {
namespace svc {

namespace detail {

std::string ServiceDir() { return RootPath("var/run/services"); }

std::string FileBase(const std::u16string& name) {
  // Names compare without case, so the file name is the lower-case name with blanks
  // as '_'; every other byte but a letter, a digit, '.' or '-' ('_' too) is written
  // as %XX, so that two names share files only when they are the same name ("A B"
  // is a_b, "A_B" a%5fb).
  std::u16string lower(name);
  // Only A to Z are folded; an accented letter keeps its case, so its two forms get separate
  // files.
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  static const char* hex = "0123456789abcdef";
  std::string n;
  for (unsigned char c : reg::ToUtf8(lower)) {
    if (c == ' ') {
      n += '_';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (c == '.' && !n.empty())) {
      n += static_cast<char>(c);
    } else {
      // A slash becomes %2f, so a name cannot leave the folder; a leading dot becomes %2e, so the
      // result is never "." or "..".
      n += '%';
      n += hex[c >> 4];
      n += hex[c & 15];
    }
  }
  return ServiceDir() + "/" + n;
}

bool ReadStatus(const std::u16string& name, StatusRecord* rec) {
  std::ifstream in(FileBase(name) + ".status");
  if (!in) return false;
  std::string line;
  if (!std::getline(in, line)) return false;
  StatusRecord r;
  int pid = 0;
  int n = std::sscanf(line.c_str(), "type=%u state=%u controls=%u exit=%u specific=%u checkpoint=%u waithint=%u pid=%d start=%llu",
                      &r.status.dwServiceType, &r.status.dwCurrentState, &r.status.dwControlsAccepted,
                      &r.status.dwWin32ExitCode, &r.status.dwServiceSpecificExitCode, &r.status.dwCheckPoint,
                      &r.status.dwWaitHint, &pid, &r.start_time);
  // A line cut short converts fewer than nine fields and is refused. *rec is assigned only after
  // this check, so a failed read leaves the caller's record as it was.
  if (n != 9 || r.status.dwCurrentState < SERVICE_STOPPED || r.status.dwCurrentState > SERVICE_PAUSED) return false;
  r.pid = pid;
  *rec = r;
  return true;
}

bool WriteStatus(const std::u16string& name, const StatusRecord& rec) {
  MakeDirs(ServiceDir());
  std::string path = FileBase(name) + ".status";
  // The temporary file lies in the same folder, which lets rename replace the record in one step;
  // the pid keeps two writing processes off each other's temporary file.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  char line[256];
  int n = std::snprintf(line, sizeof line,
                        "type=%u state=%u controls=%u exit=%u specific=%u checkpoint=%u waithint=%u pid=%d start=%llu\n",
                        rec.status.dwServiceType, rec.status.dwCurrentState, rec.status.dwControlsAccepted,
                        rec.status.dwWin32ExitCode, rec.status.dwServiceSpecificExitCode, rec.status.dwCheckPoint,
                        rec.status.dwWaitHint, static_cast<int>(rec.pid), rec.start_time);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Flushed before the rename, the folder after it: a crash leaves the old record or the new one.
  bool ok = write(fd, line, n) == n && fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  SyncFolderOf(path);
  return true;
}

unsigned long long ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return 0;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold blanks or ')', as in "42 (a) b) S
  // 1", so fields are counted from the last ')'.
  size_t close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(all.substr(close_paren + 1));
  std::string state;
  rest >> state;
  // A zombie still has its /proc entry although its program has ended.
  if (state == "Z" || state == "X" || state == "x") return 0;
  // Fields after the state: ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime.
  std::string skip;
  // The state is field 3 and the start time field 22, which leaves fields 4 to 21, 18 in all, to
  // skip.
  for (int i = 0; i < 18; ++i) rest >> skip;
  unsigned long long start = 0;
  rest >> start;
  // 0 is kept for "not alive", so a start time of 0 is returned as 1.
  return start ? start : 1;
}

bool ProcessAlive(pid_t pid, unsigned long long start_time) {
  unsigned long long now = ProcessStartTime(pid);
  // A recorded start time of 0 matches whichever live process holds the pid.
  return now != 0 && (start_time == 0 || now == start_time);
}

StatusRecord EffectiveStatus(const std::u16string& name) {
  StatusRecord rec;
  if (!ReadStatus(name, &rec)) {
    rec = StatusRecord();
    rec.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    rec.status.dwCurrentState = SERVICE_STOPPED;
    return rec;
  }
  // A stopped record is taken as it stands, which keeps the exit code the service reported.
  if (rec.status.dwCurrentState != SERVICE_STOPPED && !ProcessAlive(rec.pid, rec.start_time)) {
    rec.status.dwCurrentState = SERVICE_STOPPED;
    rec.status.dwControlsAccepted = 0;
    rec.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    rec.status.dwCheckPoint = 0;
    rec.status.dwWaitHint = 0;
    WriteStatus(name, rec);
  }
  return rec;
}

}  // namespace detail

std::string StatusFilePath(const std::u16string& name) { return detail::FileBase(name) + ".status"; }
std::string PidFilePath(const std::u16string& name) { return detail::FileBase(name) + ".pid"; }
std::string LogFilePath(const std::u16string& name) {
  std::string base = detail::FileBase(name);
  // FileBase escapes slashes in the name, so the last one is the folder separator, and base from
  // there on is "/" plus the escaped name.
  return RootPath("var/log/services") + base.substr(base.rfind('/')) + ".log";
}

std::u16string ConfigKey(const std::u16string& name) {
  return u"SYSTEM\\CurrentControlSet\\Services\\" + name;
}

bool ValidServiceName(const std::u16string& name) {
  if (name.empty() || name.size() > 256) return false;
  if (name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    // A backslash would add a level to the registry path that ConfigKey builds.
    if (c < 0x20 || c == 0x7F || c == u'"' || c == u'\'' || c == u'/' || c == u'\\' || c == u'*' || c == u'?' ||
        c == u'<' || c == u'>' || c == u'|' || c == u':')
      return false;
  }
  return true;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_token = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Tested before the plain quote, so \" gives a literal quote inside and outside quotes; any
    // other backslash is kept as it is.
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      cur += '"';
      in_token = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      // Marks a token even when nothing follows, so "" yields an empty argument.
      in_token = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_token) out.push_back(cur);
      cur.clear();
      in_token = false;
    } else {
      cur += c;
      in_token = true;
    }
  }
  // The last token has no blank after it to end it; an unclosed quote runs to the end of the line.
  if (in_token) out.push_back(cur);
  return out;
}

}  // namespace svc
}  // namespace vxl
