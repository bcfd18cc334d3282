#include "tasks/taskrun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>

#include "tasks/tasks.h"
#include "win/child_process.h"
#include "win/runtime_root.h"

extern char** environ;

namespace vxl {
namespace tasks {

namespace {

constexpr std::size_t kMaxFile = 64 * 1024;
constexpr char kRunnerName[] = "vxltaskrun";

std::string Base(const std::string& name) {
  std::string p = TaskFilePath(name);
  return p.empty() ? std::string() : p.substr(p.rfind('/') + 1);
}

bool ReadSmall(const std::string& path, std::string* text, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_size <= off_t(kMaxFile);
  if (ok) {
    text->assign(static_cast<std::size_t>(st->st_size), '\0');
    std::size_t got = 0;
    while (got < text->size()) {
      ssize_t n = ::read(fd, &(*text)[got], text->size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text->resize(got);
  }
  ::close(fd);
  return ok;
}

bool WriteWhole(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// The whole lock file, for the runner's lock and the test of it.
struct flock WholeFile(short type) {
  struct flock l;
  std::memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

// True while a runner holds the task's lock. Only asks: a reader that took a lock of
// its own, however briefly, could make a runner starting at that moment give up.
bool Locked(const std::string& name) {
  int fd = ::open(TaskLockPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock l = WholeFile(F_WRLCK);
  bool locked = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

bool IsRunner(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, kRunnerName) == 0;
}

RunRecord ReadRecord(const std::string& name) {
  std::string text;
  struct stat st;
  if (!ReadSmall(TaskStatePath(name), &text, &st)) return RunRecord();
  return ParseRunRecord(text);
}

RunTime LocalNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  RunTime t;
  t.year = std::uint16_t(tm.tm_year + 1900);
  t.month = std::uint16_t(tm.tm_mon + 1);
  t.dayOfWeek = std::uint16_t(tm.tm_wday);
  t.day = std::uint16_t(tm.tm_mday);
  t.hour = std::uint16_t(tm.tm_hour);
  t.minute = std::uint16_t(tm.tm_min);
  t.second = std::uint16_t(tm.tm_sec);
  t.ms = std::uint16_t(ts.tv_nsec / 1000000);
  return t;
}

}  // namespace

std::string TaskRunnerPath() {
  if (const char* env = ::getenv("VXL_TASKRUN")) return env;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string self(buf, static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + kRunnerName;
}


std::string TaskStatePath(const std::string& name) {
  std::string b = Base(name);
  return b.empty() ? b : RootPath("var/lib/vxltasks/" + b + ".state");
}
std::string TaskLockPath(const std::string& name) {
  std::string b = Base(name);
  return b.empty() ? b : RootPath("var/lib/vxltasks/" + b + ".lock");
}
std::string TaskLogPath(const std::string& name) {
  std::string b = Base(name);
  return b.empty() ? b : RootPath("var/log/vxltasks/" + b + ".log");
}

RunRecord ParseRunRecord(const std::string& text) {
  RunRecord r;
  std::istringstream in(text);
  std::string key;
  unsigned v[8];
  if (!(in >> key) || key != "start") return RunRecord();
  for (unsigned& x : v)
    if (!(in >> x) || x > 65535) return RunRecord();
  if (v[1] < 1 || v[1] > 12 || v[3] < 1 || v[3] > 31 || v[2] > 6 || v[4] > 23 || v[5] > 59 ||
      v[6] > 60 || v[7] > 999)
    return RunRecord();
  r.ran = true;
  r.start = {std::uint16_t(v[0]), std::uint16_t(v[1]), std::uint16_t(v[2]), std::uint16_t(v[3]),
             std::uint16_t(v[4]), std::uint16_t(v[5]), std::uint16_t(v[6]), std::uint16_t(v[7])};
  unsigned long long code;
  if (in >> key) {
    if (key != "exit" || !(in >> code) || code > 0xFFFFFFFFull) return RunRecord();
    r.finished = true;
    r.exitCode = static_cast<std::uint32_t>(code);
  }
  return r;
}

std::string FormatRunRecord(const RunRecord& r) {
  if (!r.ran) return std::string();
  const RunTime& t = r.start;
  std::string s = "start " + std::to_string(t.year) + " " + std::to_string(t.month) + " " +
                  std::to_string(t.dayOfWeek) + " " + std::to_string(t.day) + " " + std::to_string(t.hour) +
                  " " + std::to_string(t.minute) + " " + std::to_string(t.second) + " " +
                  std::to_string(t.ms) + "\n";
  if (r.finished) s += "exit " + std::to_string(r.exitCode) + "\n";
  return s;
}

namespace {

// The quoted values after "root" on the file's first line that is no comment and no setting.
bool ParseTaskLine(const std::string& text, std::vector<std::string>* values) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('='), sp = line.find(' ');
    if (eq != std::string::npos && (sp == std::string::npos || eq < sp)) continue;  // a setting
    std::size_t root = line.find(" root ");
    if (root == std::string::npos) return false;
    std::vector<std::string> out;
    std::size_t p = root + 6;
    while (p < line.size()) {
      if (line[p] == ' ') { ++p; continue; }
      if (line[p] != '"') return false;
      std::size_t end = line.find('"', p + 1);
      if (end == std::string::npos) return false;
      out.push_back(line.substr(p + 1, end - p - 1));
      p = end + 1;
    }
    if (out.empty() || out[0].empty() || out[0][0] != '/') return false;
    *values = out;
    return true;
  }
  return false;
}

bool SafeProgram(const std::string& path) {
  struct stat ps;
  return ::stat(path.c_str(), &ps) == 0 && S_ISREG(ps.st_mode) && !(ps.st_mode & 022) &&
         (ps.st_uid == 0 || ps.st_uid == ::geteuid());
}

}  // namespace

bool ParseTaskCommand(const std::string& text, std::vector<std::string>* command) {
  std::vector<std::string> out;
  if (!ParseTaskLine(text, &out)) return false;
  // The runner's line: the runner, the task's name, then the task's own program.
  if (IsRunner(out[0])) {
    if (out.size() < 3) return false;
    out.erase(out.begin(), out.begin() + 2);
  }
  if (out[0].empty() || out[0][0] != '/') return false;
  *command = out;
  return true;
}

bool ParseTaskMinute(const std::string& text, int* minute) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('='), sp = line.find(' ');
    if (eq != std::string::npos && (sp == std::string::npos || eq < sp)) continue;
    std::istringstream fields(line);
    std::string m, rest[4];
    if (!(fields >> m >> rest[0] >> rest[1] >> rest[2] >> rest[3])) return false;
    for (const auto& r : rest)
      if (r != "*") return false;
    if (m.empty() || m.size() > 2 || m.find_first_not_of("0123456789") != std::string::npos) return false;
    int v = std::stoi(m);
    if (v > 59) return false;
    *minute = v;
    return true;
  }
  return false;
}

std::int32_t ReadTaskCommand(const std::string& name, std::vector<std::string>* command) {
  std::string path = TaskFilePath(name);
  if (path.empty() || !TaskExists(name)) return kTaskNotFound;
  std::string text;
  struct stat st;
  if (!ReadSmall(path, &text, &st)) return kTaskAccessDenied;  // no plain file, too large or unreadable
  if ((st.st_mode & 022) || (st.st_uid != 0 && st.st_uid != ::geteuid())) return kTaskAccessDenied;
  std::vector<std::string> values;
  if (!ParseTaskLine(text, &values) || !ParseTaskCommand(text, command)) return kTaskNotFound;
  // The program, and the runner that the line starts it through.
  if (!SafeProgram((*command)[0]) || !SafeProgram(values[0])) return kTaskAccessDenied;
  return 0;
}

std::int32_t TaskMostRecentRunTime(const std::string& name, RunTime* time) {
  *time = RunTime();
  if (!TaskExists(name)) return kTaskNotFound;
  RunRecord r = ReadRecord(name);
  if (!r.ran) return kTaskHasNotRun;
  *time = r.start;
  return 0;
}

std::int32_t TaskStatus(const std::string& name, std::int32_t* status) {
  if (!TaskExists(name)) return kTaskNotFound;
  *status = Locked(name) ? kTaskRunning : kTaskReady;
  return 0;
}

std::int32_t TaskExitCode(const std::string& name, std::uint32_t* code) {
  if (!TaskExists(name)) return kTaskNotFound;
  RunRecord r = ReadRecord(name);
  if (!r.ran) return kTaskHasNotRun;
  // A start without an exit and without a runner: the runner died with its run.
  *code = r.finished ? r.exitCode : (Locked(name) ? 0u : std::uint32_t(kTaskTerminated));
  return 0;
}

std::int32_t RunTask(const std::string& name) {
  std::vector<std::string> command;
  std::int32_t rc = ReadTaskCommand(name, &command);
  if (rc != 0) return rc;
  if (Locked(name)) return kTaskAlreadyRunning;
  std::string runner = TaskRunnerPath();
  if (runner.empty()) return static_cast<std::int32_t>(0x80070002u);
  const std::string before = FormatRunRecord(ReadRecord(name));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  if (!RunDetached({runner, name}, ended)) return static_cast<std::int32_t>(0x80004005u);
  // The start is reported once the runner holds the task, has recorded its run or has
  // ended, so a status read right after a start sees it running or done rather than as
  // it was before, also when the runner is slow to start on a busy machine.
  for (int i = 0; i < 6000; ++i) {
    if (Locked(name) || FormatRunRecord(ReadRecord(name)) != before || ended->load()) break;
    ::usleep(5000);
  }
  return 0;
}

int RunRecorded(const std::string& name) {
  std::vector<std::string> command;
  std::int32_t rc = ReadTaskCommand(name, &command);
  if (rc != 0) {
    std::fprintf(stderr, "vxltaskrun: the task '%.200s' cannot be run (%x)\n", name.c_str(), unsigned(rc));
    return 2;
  }
  std::string state = TaskStatePath(name);
  std::string folder = state.substr(0, state.rfind('/'));
  std::string log = TaskLogPath(name);
  if (!MakeDirs(folder) || !MakeDirs(log.substr(0, log.rfind('/')))) {
    std::fprintf(stderr, "vxltaskrun: cannot create %s\n", folder.c_str());
    return 2;
  }
  int lock = ::open(TaskLockPath(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct flock whole = WholeFile(F_WRLCK);
  if (lock < 0 || ::fcntl(lock, F_OFD_SETLK, &whole) != 0) {
    std::fprintf(stderr, "vxltaskrun: the task '%.200s' is running\n", name.c_str());
    return 3;
  }
  RunRecord r;
  r.ran = true;
  r.start = LocalNow();
  if (!WriteWhole(state, FormatRunRecord(r))) {
    std::fprintf(stderr, "vxltaskrun: cannot write %s\n", state.c_str());
    return 2;
  }
  vxl::ChildOptions o;
  o.input = "/dev/null";
  o.output = log;
  const pid_t pid = vxl::SpawnChild(command, o);
  std::uint32_t exitCode;
  if (pid < 0) {
    exitCode = 0x80070000u | std::uint32_t(errno & 0xFFFF);  // the start's error
  } else {
    const int status = vxl::WaitChild(pid);
    exitCode = status >= 0 && WIFEXITED(status) ? std::uint32_t(WEXITSTATUS(status)) : std::uint32_t(kTaskTerminated);
  }
  r.finished = true;
  r.exitCode = exitCode;
  bool ok = WriteWhole(state, FormatRunRecord(r));
  ::close(lock);
  return ok ? 0 : 2;
}

int RunTimer(const volatile std::sig_atomic_t* stop) {
  const std::string folder = RootPath("var/lib/vxltasks");
  if (!MakeDirs(folder)) {
    std::fprintf(stderr, "vxltaskrun: cannot create %s\n", folder.c_str());
    return 2;
  }
  // One timer per runtime root; the name is none a task's file name can give.
  const std::string lockPath = folder + "/.timer.lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "vxltaskrun: a timer runs for this root already\n");
    if (lock >= 0) ::close(lock);
    return 3;
  }
  long period = 0;
  if (const char* p = ::getenv("VXL_TASK_PERIOD")) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end != p && *end == '\0' && v > 0 && v <= 86400) period = v;
  }
  const std::string tasks = RootPath("etc/cron.d");
  std::map<std::string, std::time_t> lastRun;  // file name -> time of the last start (or first sight)
  while (!*stop) {
    const std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    if (DIR* dir = ::opendir(tasks.c_str())) {
      std::vector<std::string> names;
      while (struct dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        // task files only: the names the layer writes (no temporary or hidden file)
        if (n.empty() || n.size() > 255 || n[0] == '.' || n.find('.') != std::string::npos) continue;
        if (TaskFilePath(n) != tasks + "/" + n) continue;
        names.push_back(n);
      }
      ::closedir(dir);
      for (const std::string& n : names) {
        std::string text;
        struct stat st;
        int minute = 0;
        if (!ReadSmall(tasks + "/" + n, &text, &st) || !ParseTaskMinute(text, &minute)) continue;
        auto it = lastRun.find(n);
        bool due;
        if (period > 0) {
          if (it == lastRun.end()) {
            lastRun[n] = now;  // the first run one period after the task is seen
            continue;
          }
          due = now - it->second >= period;
        } else {
          // at the task's minute of each hour, once in that minute
          due = local.tm_min == minute && (it == lastRun.end() || now - it->second >= 60);
        }
        if (!due) continue;
        lastRun[n] = now;
        std::int32_t rc = RunTask(n);
        if (rc != 0 && rc != kTaskAlreadyRunning)
          std::fprintf(stderr, "vxltaskrun: the task '%s' did not start (%x)\n", n.c_str(), unsigned(rc));
      }
    }
    for (int i = 0; i < 5 && !*stop; ++i) ::usleep(100000);
  }
  ::close(lock);
  return 0;
}

}  // namespace tasks
}  // namespace vxl
