// The launchers of an application: by the service manager, by the program's own
// service options, by scripts; and the kill of a process that does not stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <thread>

#include "application.h"
#include "command_line.h"
#include "manager.h"
#include "qvn/service.h"
#include "registry/registry.h"
#include "service_app.h"
#include "win/child_process.h"
#include "win/runtime_root.h"


namespace QVN {
namespace SSM {

// ---- processes ----

namespace {

// The process descriptor calls, through their system calls.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

}  // namespace

std::string ChildLogPath(const std::string& program) {
  std::string base = program;
  const auto slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  for (char& c : base)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) c = '_';
  if (base.empty() || base[0] == '.') base = "_" + base;
  const std::string dir = vxl::RootPath("var/log/services");
  vxl::MakeDirs(dir);
  return dir + "/" + base + ".log";
}

pid_t SpawnDetached(const std::vector<std::string>& command, const std::string& log_path) {
  if (command.size() < 2 || command[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  vxl::ChildOptions o;
  o.program = command[0];
  o.search_path = true;
  o.input = "/dev/null";
  o.output = log_path;
  o.output_mode = 0640;
  o.own_session = true;
  o.unset = {"VXL_SERVICE_NAME"};  // our own service identity is not handed on
  const pid_t pid = vxl::SpawnChild(std::vector<std::string>(command.begin() + 1, command.end()), o);
  // The child is reaped when it ends; nobody waits for it otherwise.
  if (pid > 0) vxl::ReapChild(pid);
  return pid;
}

namespace {

// A file or folder that only root (or this account) may change.
bool OwnedSafely(const std::string& path, bool folder, std::string* why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *why = "\"" + path + "\" cannot be examined: " + std::strerror(errno);
    return false;
  }
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    *why = "\"" + path + "\" is not a " + (folder ? "folder" : "regular file");
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *why = "\"" + path + "\" belongs to another account (uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  // A root folder with the sticky bit (/tmp): others may add entries there,
  // but never rename or remove the entries they do not own.
  const bool sticky = folder && (st.st_mode & S_ISVTX) && st.st_uid == 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky) {
    *why = "other accounts can write \"" + path + "\"";
    return false;
  }
  return true;
}

// The program as posix_spawnp would find it.
std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  const std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return std::string();
    start = colon + 1;
  }
}

}  // namespace

namespace {

// The real path and every folder above it, up to "/", as OwnedSafely sees them.
bool SafeUpToTheTop(const std::string& real, bool folder, std::string* why) {
  if (!OwnedSafely(real, folder, why)) return false;
  std::string dir = real;
  while (dir != "/") {
    const auto slash = dir.find_last_of('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    if (!OwnedSafely(dir, true, why)) return false;
  }
  return true;
}

}  // namespace

bool IsTrustedScript(const std::string& program, std::string* resolved, std::string* why) {
  std::string reason;
  const std::string found = FindProgram(program);
  char real[PATH_MAX];
  if (found.empty() || !::realpath(found.c_str(), real)) {
    reason = "\"" + program + "\" is not found";
  } else if (SafeUpToTheTop(real, false, &reason)) {
    if (resolved) *resolved = real;
    return true;
  }
  if (why) *why = reason;
  return false;
}

bool IsTrustedArgument(const std::string& argument, std::string* resolved, std::string* why) {
  if (resolved) *resolved = argument;
  // An option names a file after its "=" ("--config=/etc/x"), or nothing.
  std::string prefix, named = argument;
  if (!named.empty() && named[0] == '-') {
    const auto eq = named.find('=');
    if (eq == std::string::npos) return true;
    prefix = named.substr(0, eq + 1);
    named = named.substr(eq + 1);
  }
  if (named.empty()) return true;
  struct stat st {};
  if (::lstat(named.c_str(), &st) == 0) {
    char real[PATH_MAX];
    std::string reason;
    if (!::realpath(named.c_str(), real)) {
      reason = "\"" + named + "\" cannot be resolved: " + std::strerror(errno);
    } else {
      struct stat target {};
      const bool known = ::stat(real, &target) == 0;
      const bool folder = known && S_ISDIR(target.st_mode);
      // A device of root's (/dev/null) holds no program: its folders decide.
      const bool device = known && S_ISCHR(target.st_mode) && target.st_uid == 0;
      std::string above = real;
      if (device) above = above.substr(0, std::max<std::size_t>(above.find_last_of('/'), 1));
      if (device ? SafeUpToTheTop(above, true, &reason) : SafeUpToTheTop(real, folder, &reason)) {
        if (resolved) *resolved = prefix + real;
        return true;
      }
    }
    if (why) *why = reason;
    return false;
  }
  // A plain word that is no file of the working folder.
  if (named.find('/') == std::string::npos) return true;
  // A path to be made later: whoever can add to its folder can put it there, at any
  // moment between this check and the program's open. Every folder on its way must be
  // there already, and the one that will hold it root's and writable by no other account
  // (a sticky folder keeps what it holds, but lets every account add to it).
  const auto slash = named.find_last_of('/');
  const std::string dir = slash == 0 ? "/" : named.substr(0, slash);
  char real[PATH_MAX];
  std::string reason;
  struct stat held {};
  if (!::realpath(dir.c_str(), real)) {
    reason = "\"" + named + "\" does not exist, nor does every folder on its way";
  } else if (::stat(real, &held) != 0 || !S_ISDIR(held.st_mode)) {
    reason = "\"" + named + "\" does not exist, and \"" + std::string(real) + "\" is not a folder";
  } else if (SafeUpToTheTop(real, true, &reason)) {
    if (!(held.st_mode & (S_IWGRP | S_IWOTH))) {
      // handed on in the folder as it was checked (links followed)
      const std::string real_folder = real;
      if (resolved) *resolved = prefix + (real_folder == "/" ? "" : real_folder) + named.substr(slash);
      return true;
    }
    reason = "\"" + named + "\" does not exist, and other accounts can add to \"" + std::string(real) + "\"";
  }
  if (why) *why = reason;
  return false;
}

bool MayKill(pid_t pid, const std::string& module_path, std::string* why) {
  auto no = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (pid <= 1) return no("PID " + std::to_string(pid) + " is never killed.");
  if (pid == ::getpid()) return no("PID " + std::to_string(pid) + " is the start/stop manager itself.");
  if (module_path.empty() || module_path[0] != '/')
    return no("ModulePath \"" + module_path + "\" is not an absolute path.");
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, PATH_MAX);
  if (n <= 0) return no("the program of PID " + std::to_string(pid) + " cannot be read.");
  const std::string exe(buf, static_cast<std::size_t>(n));
  if (exe != module_path)
    return no("PID " + std::to_string(pid) + " runs \"" + exe + "\", not \"" + module_path + "\".");
  return true;
}

// ---- readers of the launchers ----

void Application::ReadTimeout(std::uint32_t& out) {
  out = kLeastTimeout;
  try {
    std::uint32_t t = 0;
    ReadUInt32Variable(timeout_, t);
    out = t < kLeastTimeout ? kLeastTimeout : t;
  } catch (const Exception& e) {
    Log(e);
  }
}

void Application::ReadServiceName(std::string& out) {
  try {
    ReadModulePath(service_name_var_, out);
    return;
  } catch (const Exception& e) {
    Log(e);
  }
  Trace(kWarning, "Application::ReadServiceName(): Can't read \"" + PathOf(service_name_var_) +
                      "\" variable. Trying to use \"" + PathOf(instance_name_) + "\" variable.");
  try {
    ReadModulePath(instance_name_, out);
  } catch (const Exception& e) {
    Log(e);
    throw Exception(kError, "Application::ReadServiceName(): Can't read ServiceName.");
  }
}

// ---- start type 0: the service manager ----

void Application::RunAsService() {
  bool started = false;
  try {
    std::string name;
    ReadServiceName(name);
    CServiceManager scm(owner_->GetTiming().poll_ms);
    if (scm.OpenManager() && scm.OpenService(vxl::reg::FromUtf8(name)) && scm.StartService()) {
      std::uint32_t timeout = 0;
      ReadTimeout(timeout);
      Trace(kDebug, "Application::RunAsService(): " + name + " SERVICE_START_PENDING; WaitForStartEvent after Timeout = " +
                        std::to_string(timeout) + " sec.");
      CancelTimer(start_timer_);
      start_timer_ = ArmTimer(timeout);
      service_name_ = name;
      second_chance_ = true;
      started = true;
    } else {
      if (second_chance_) {
        second_chance_ = false;
        Trace(kWarning, "Application::RunAsService(): " + name + " SERVICE_START_ERROR; the second chance after " +
                            std::to_string(kSecondChanceTicks) + " sec.");
        CancelTimer(start_timer_);
        start_timer_ = ArmTimer(kSecondChanceTicks);
        service_name_ = name;
      }
      throw Exception(kError,
                      "Application::RunAsService(): Failed to run application \"" + ssm_path_ + "\" by Service Manager.");
    }
  } catch (const Exception& e) {
    Log(e);
  }
  if (!started)
    throw Exception(kError, "Application::RunAsService(): Can't run \"" + ssm_path_ + "\" application by Service Manager.");
}

void Application::StopAsService() {
  try {
    std::string name = service_name_;
    if (name.empty()) ReadServiceName(name);
    CServiceManager scm(owner_->GetTiming().poll_ms);
    if (scm.OpenManager() && scm.OpenService(vxl::reg::FromUtf8(name)) && scm.StopService(kServiceStopLimitMs)) {
      std::uint32_t timeout = 0;
      ReadTimeout(timeout);
      Trace(kDebug, "Application::StopAsService() " + name + " SERVICE_STOPPED; WaitForStopEvent with Timeout = " +
                        std::to_string(timeout) + " sec.");
      CancelTimer(stop_timer_);
      stop_timer_ = ArmTimer(timeout);
      service_name_.clear();
      return;
    }
    throw Exception(kError,
                    "Application::StopAsService(): Failed to stop application \"" + ssm_path_ + "\" by Service Manager.");
  } catch (const Exception& e) {
    Log(e);
  }
  // A service that does not stop (a hung one) is waited for all the same: when it
  // is still active after Timeout, the time-out kills it and a restart goes on.
  std::uint32_t timeout = 0;
  ReadTimeout(timeout);
  CancelTimer(stop_timer_);
  stop_timer_ = ArmTimer(timeout);
  throw Exception(kError, "Application::StopAsService(): Can't stop \"" + ssm_path_ + "\" application by Service Manager.");
}

// ---- start type 1: the program's own service options ----

void Application::RunProgram(const char* option, bool start) {
  const std::string what = start ? "Application::RunAsApplication(): Can't run \"" + ssm_path_ + "\" application."
                                 : "Application::StopAsApplication(): Can't stop \"" + ssm_path_ + "\" application.";
  std::string name, path;
  try {
    name = ReadModuleName();
    path = ReadModulePath();
  } catch (const Exception& e) {
    Log(e);
    return;
  }
  if (path[0] != '/') {
    Log(Exception(kError, std::string(start ? "Application::RunAsApplication(): " : "Application::StopAsApplication(): ") +
                              "ModulePath \"" + path + "\" is not an absolute path."));
    Log(Exception(kError, what));
    return;
  }
  // The manager runs the program with its own rights: only one that no other
  // account can have put or changed there.
  std::string program, why;
  if (!IsTrustedScript(path, &program, &why)) {
    Log(Exception(kError, std::string(start ? "Application::RunAsApplication(): " : "Application::StopAsApplication(): ") +
                              "The program of \"" + ssm_path_ + "\" is not started: " + why + "."));
    Log(Exception(kError, what));
    return;
  }
  if (SpawnDetached({program, name, option}, ChildLogPath(name)) < 0) {
    Log(Exception(kError, what));
    return;
  }
  std::uint32_t timeout = 0;
  ReadTimeout(timeout);
  std::uint32_t& timer = start ? start_timer_ : stop_timer_;
  CancelTimer(timer);
  timer = ArmTimer(timeout);
}

void Application::RunAsApplication() { RunProgram("-s", true); }
void Application::StopAsApplication() { RunProgram("-b", false); }

// ---- start type 2: scripts ----

void Application::SpawnParsedCommand(const std::vector<std::string>& command) {
  bool spawned = false;
  try {
    if (command.size() < 2) throw Exception(kError, "Can't spawn command.");
    // The manager runs the script with its own rights: only a program that no
    // other account can have put or changed there.
    std::string program, why;
    if (!IsTrustedScript(command[0], &program, &why))
      throw Exception(kError, "Application::SpawnParsedCommand(): The script of \"" + ssm_path_ +
                                  "\" is not started: " + why + ".");
    std::vector<std::string> checked = command;
    checked[0] = program;
    // and every file or folder its arguments name (an interpreter runs the file it is given)
    for (std::size_t i = 2; i < checked.size(); ++i)
      if (!IsTrustedArgument(command[i], &checked[i], &why))
        throw Exception(kError, "Application::SpawnParsedCommand(): The script of \"" + ssm_path_ +
                                    "\" is not started: " + why + ".");
    if (SpawnDetached(checked, ChildLogPath(command[1])) < 0) throw Exception(kError, "Can't spawn command.");
    spawned = true;
  } catch (const Exception& e) {
    Log(e);
  } catch (const std::exception& e) {
    Trace(kError, std::string("Application::SpawnParsedCommand(): ") + e.what());
  }
  if (!spawned) throw Exception(kError, "Application::SpawnParsedCommand(): Can't spawn parsed command.");
}

void Application::RunScript(bool start) {
  try {
    std::string line;
    ReadModulePath(start ? start_script_ : stop_script_, line);
    std::vector<std::string> command;
    ParseCommandLine(line, command);
    SpawnParsedCommand(command);
    std::uint32_t timeout = 0;
    ReadTimeout(timeout);
    std::uint32_t& timer = start ? start_timer_ : stop_timer_;
    CancelTimer(timer);
    timer = ArmTimer(timeout);
  } catch (const Exception& e) {
    Log(e);
    throw Exception(kError, start ? "Application::RunAsScript(): Can't run \"" + ssm_path_ + "\" application by script."
                                  : "Application::StopAsScript(): Can't stop \"" + ssm_path_ +
                                        "\" application by a script.");
  }
}

void Application::RunAsScript() { RunScript(true); }
void Application::StopAsScript() { RunScript(false); }

// ---- the kill of a process that does not stop ----

void Application::ForceKill() {
  if (removed_) return;
  try {
    const std::uint32_t pid = ReadPID();
    const std::string pid_text = std::to_string(pid);
    std::string module_path;
    try {
      module_path = ReadModulePath();
    } catch (const Exception& e) {
      Log(e);
    }
    const std::string cant_open =
        "Application::ForceKill(): Can't open the process of \"" + ssm_path_ + "\" with PID = " + pid_text;
    const std::string cant_kill =
        "Application::ForceKill(): Can't terminate the process of \"" + ssm_path_ + "\" with PID = " + pid_text;
    std::string why;
    if (pid <= 1 || static_cast<pid_t>(pid) == ::getpid() || pid > static_cast<std::uint32_t>(INT_MAX)) {
      MayKill(static_cast<pid_t>(pid > static_cast<std::uint32_t>(INT_MAX) ? 0 : pid), module_path, &why);
      Log(Exception(kError, "Application::ForceKill(): " + why));
      throw Exception(kError, cant_open);
    }
    const int fd = PidfdOpen(static_cast<pid_t>(pid));
    if (fd < 0 && errno != ESRCH) throw Exception(kError, cant_open);
    if (fd >= 0) {
      // The pid is held by the descriptor: the check below is about that very
      // process as long as it is still alive after the check.
      const bool may = MayKill(static_cast<pid_t>(pid), module_path, &why);
      const bool alive = PidfdSignal(fd, 0) == 0;
      if (alive && !may) {
        ::close(fd);
        Log(Exception(kError, "Application::ForceKill(): " + why));
        throw Exception(kError, cant_kill);
      }
      if (alive && PidfdSignal(fd, SIGKILL) != 0 && errno != ESRCH) {
        ::close(fd);
        throw Exception(kError, cant_kill);
      }
      // The process is gone when its descriptor turns readable.
      pollfd p{fd, POLLIN, 0};
      for (int i = 0; i < 100 && ::poll(&p, 1, 50) == 0; ++i) {
      }
      ::close(fd);
    }
    Trace(kWarning, "Application::ForceKill(): Aplication \"" + ssm_path_ + " process was terminated!");
    if (restarting_) {
      // Started again once the store reports the application inactive: now, or
      // when its Active turns false within the stop wait.
      if (!ReadActiveOr(true)) {
        manager_->PostRun(this);
      } else {
        std::uint32_t timeout = 0;
        ReadTimeout(timeout);
        CancelTimer(stop_timer_);
        stop_timer_ = ArmTimer(timeout);
      }
    }
  } catch (const Exception& e) {
    Log(e);
  }
}

}  // namespace SSM
}  // namespace QVN
