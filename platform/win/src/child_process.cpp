// Starting and reaping child programs (see win/child_process.h).
#include "win/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vxl {

pid_t SpawnChild(const std::vector<std::string>& argv, const ChildOptions& o) {
  const std::string& program = o.program.empty() ? (argv.empty() ? o.program : argv[0]) : o.program;
  if (argv.empty() || program.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The environment: ours less the unset names, with the set ones in place.
  std::vector<std::string> added;
  for (const auto& kv : o.set) added.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
    bool drop = o.set.count(name) != 0;
    for (const std::string& u : o.unset) drop = drop || u == name;
    if (!drop) envp.push_back(*e);
  }
  for (std::string& a : added) envp.push_back(&a[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!o.input.empty()) posix_spawn_file_actions_addopen(&fa, 0, o.input.c_str(), O_RDONLY, 0);
  if (!o.output.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, o.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, o.output_mode);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  for (const auto& d : o.dups) posix_spawn_file_actions_adddup2(&fa, d.first, d.second);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!o.folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const bool search = o.search_path && program.find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, program.c_str(), &fa, &attr, args.data(), envp.data())
                        : posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ReapChild(pid_t pid, std::function<void(int status)> ended) {
  if (pid <= 0) return;
  std::thread([pid, ended = std::move(ended)] {
    const int status = WaitChild(pid);
    if (ended) ended(status);
  }).detach();
}

}  // namespace vxl
