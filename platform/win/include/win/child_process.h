// Starting a child program and reaping it: one way for every part of the system that
// runs one (the start/stop manager's launchers, the task runner, the installer's helpers).
// The child gets only descriptors 0-2 (and those the caller maps): no other descriptor of
// this process, close-on-exec or not, is handed on. It starts with every signal unblocked
// and at its default action, whatever this process or the thread that starts it blocks or
// ignores.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vxl {

struct ChildOptions {
  // The program to run; empty: argv[0]. A name without "/" is looked for along PATH only
  // with search_path.
  std::string program;
  bool search_path = false;
  // A file opened read-only as the child's standard input; empty: this process's.
  std::string input;
  // A file the child's standard output and error are appended to (made with output_mode
  // when missing); empty: this process's.
  std::string output;
  mode_t output_mode = 0644;
  // More descriptors for the child: (this process's descriptor, the child's number), mapped
  // in this order after input and output.
  std::vector<std::pair<int, int>> dups;
  // The child's working folder; empty: this process's.
  std::string folder;
  // A session and process group of its own: a signal to this process's group, or the end
  // of its terminal, does not reach it.
  bool own_session = false;
  // The environment: this process's, less the variables named in unset, with set added
  // (replacing those of the same name).
  std::vector<std::string> unset;
  std::map<std::string, std::string> set;
};

// Starts the program with argv; its pid, or -1 with errno set when it could not start
// (argv empty, a program not found or not runnable, a file or folder that cannot be opened).
pid_t SpawnChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Waits for the child's end (through interrupted waits): its wait status, or -1 with errno set.
int WaitChild(pid_t pid);

// The exit code a wait status gives: the child's own, or 128 + the signal that ended it.
int ExitCodeOf(int status);

// Reaps the child on a thread of its own when it ends, so that it never stays a zombie;
// `ended` then gets its wait status (-1 when the wait failed).
void ReapChild(pid_t pid, std::function<void(int status)> ended = nullptr);

}  // namespace vxl
