#include "tasks/tasks.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tasks/taskrun.h"
#include "win/child_process.h"
#include "win/durable_file.h"
#include "win/runtime_root.h"

extern char** environ;

namespace vxl {
namespace tasks {

namespace {

std::string FileName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ' ') out += '-';
    else if ((c >= 'A' && c <= 'Z')) out += char(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
    else return std::string();
  }
  return out;
}

bool Clean(const std::string& v) {
  for (unsigned char c : v)
    if (c == '"' || c == '%' || c < 0x20 || c == 0x7F) return false;
  return true;
}

bool SafeToRun(const std::string& program, std::string* error) {
  struct stat st;
  std::string folder = program.substr(0, program.rfind('/'));
  if (program.empty() || program[0] != '/' || ::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "'" + program + "' is not a file";
    return false;
  }
  if (st.st_mode & 022) {
    *error = "'" + program + "' may be written by others";
    return false;
  }
  if (::stat(folder.empty() ? "/" : folder.c_str(), &st) != 0 || (st.st_mode & 022)) {
    *error = "the folder of '" + program + "' may be written by others";
    return false;
  }
  return true;
}

}  // namespace

std::string TaskFilePath(const std::string& name) {
  std::string f = FileName(name);
  return f.empty() ? std::string() : RootPath("etc/cron.d/" + f);
}

bool WriteHourlyTask(const std::string& name, int minute, const std::vector<std::string>& command,
                     std::string* error) {
  std::string path = TaskFilePath(name);
  if (path.empty() || minute < 0 || minute > 59 || command.empty()) {
    *error = "the task '" + name + "' cannot be written";
    return false;
  }
  for (const auto& c : command)
    if (!Clean(c)) {
      *error = "a value of the task holds a double quote, % or a control character";
      return false;
    }
  if (!SafeToRun(command[0], error)) return false;
  std::string line = "# " + name + "\n";
  if (RuntimeRoot() != "/") line += "VXL_ROOT=" + RuntimeRoot() + "\n";
  line += std::to_string(minute) + " * * * * root";
  // Through the runner where there is one to trust, so that scheduled runs are recorded
  // as started ones are.
  std::string runner = TaskRunnerPath(), ignored;
  if (Clean(runner) && SafeToRun(runner, &ignored)) line += " \"" + runner + "\" \"" + name + "\"";
  for (const auto& c : command) line += " \"" + c + "\"";
  line += "\n";
  std::string folder = path.substr(0, path.rfind('/'));
  if (!MakeDirs(folder)) {
    *error = "cannot create " + folder;
    return false;
  }
  std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  // Flushed before the rename, the folder after it: a crash leaves the old entry or the new one.
  if (ok) ok = ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (ok) vxl::SyncFolderOf(path);
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
  }
  return ok;
}

bool DeleteTask(const std::string& name) {
  std::string path = TaskFilePath(name);
  if (path.empty()) return false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  // Its runs' record and output go with it: a task written again under the name has not run.
  for (const std::string& f : {TaskStatePath(name), TaskLogPath(name)})
    if (!f.empty()) ::unlink(f.c_str());
  return true;
}

bool TaskExists(const std::string& name) {
  std::string path = TaskFilePath(name);
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool RunDetached(const std::vector<std::string>& command, std::shared_ptr<std::atomic<bool>> ended) {
  if (command.empty() || command[0].empty() || command[0][0] != '/') return false;
  vxl::ChildOptions o;
  o.input = "/dev/null";
  o.output = "/dev/null";
  o.own_session = true;
  const pid_t pid = vxl::SpawnChild(command, o);
  if (pid < 0) return false;
  // reaped when it ends, so that it leaves no zombie behind
  vxl::ReapChild(pid, [ended](int) {
    if (ended) ended->store(true);
  });
  return true;
}

}  // namespace tasks
}  // namespace vxl
