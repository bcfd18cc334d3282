// Helpers for tests that run real processes in a private runtime root.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testkit {

// A fresh temporary runtime root. Sets VXL_ROOT for this process (and so for the
// children it starts) and removes the folder when it goes, unless VXL_KEEP_ROOT is set.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  std::string old_root_;
  bool had_old_ = false;
};

// Sets an environment variable (or, given nullptr, removes it) for as long as
// it lives, and then puts back what was there: a test leaves the process's
// environment as it found it.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name.c_str())) {
      had_ = true;
      old_ = old;
    }
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ScopedEnv(const std::string& name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago, below the range the
// kernel hands to outgoing connections, and handed to no other test process
// while this one runs (reserved through a lock file in /tmp/vxl-test-ports).
int FreePort();

// The uid and gid of a local account ("nobody"); false when there is none.
bool AccountIds(const std::string& name, int* uid, int* gid);

// The folder with the built programs and shared libraries.
std::string BuildBinDir();
// A built program or library by file name, e.g. BuildFile("confstore").
std::string BuildFile(const std::string& name);

// A built program where every account can run it, for a test that runs it as another
// account: the checkout may lie below a folder that account cannot enter (a clone in
// a `mktemp -d` folder). The program and the build's shared libraries are linked (or
// copied) once a process into a folder below /tmp that every account can enter, which
// goes when the test process ends. Empty when that fails.
std::string BuildFileForAnyAccount(const std::string& name);

// True when a program's output holds a sanitizer's report (AddressSanitizer,
// UndefinedBehaviorSanitizer, LeakSanitizer, ThreadSanitizer). LeakSanitizer's own failure
// to run its check at exit ("Tracer caught signal ...", "LeakSanitizer has encountered a
// fatal error" and its hints) is no report of the program's and is passed over; any other
// line naming a sanitizer counts.
bool HasSanitizerReport(const std::string& output);

// The process's umask as the kernel reports it (/proc/self/status), read without changing
// it; 07777 when it cannot be read.
unsigned CurrentUmask();

// Copies a file and gives the copy the mode; false when either side fails.
bool CopyFile(const std::string& from, const std::string& to, unsigned mode = 0755);

// Lays out an install folder from the build: each program is copied (a program
// takes its own folder as its install folder), and every shared library of the
// build is linked beside them. Creates the folder; false when a program is missing.
bool InstallPrograms(const std::string& folder, const std::vector<std::string>& programs);

// How a child process starts (Process::Options).
struct ProcessOptions {
  std::vector<std::string> args;                // argv[1..]
  std::map<std::string, std::string> env;       // added to (or replacing in) the environment
  std::string cwd;                              // working directory; empty keeps ours
  std::string output;                           // file for stdout+stderr; empty: a temp file
  int uid = -1;                                 // the child drops to this account (and gid) before exec
  int gid = -1;
};

// A child process started with fork/exec. Output goes to files in the root (or /tmp).
class Process {
 public:
  using Options = ProcessOptions;
  Process() = default;
  explicit Process(const std::string& program, Options opts = {});
  ~Process();  // kills (SIGKILL) and reaps a child still running
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  bool Start(const std::string& program, Options opts = {});
  pid_t pid() const { return pid_; }
  bool Running();
  // Waits for the exit; returns the exit code, 128+signal for a signal, -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Signal(int sig);
  // SIGTERM, then SIGKILL after the grace period; returns what Wait returns.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  std::string Output() const;  // everything the child printed so far
  const std::string& output_path() const { return output_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// Polls the predicate until it holds or the time runs out.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(int port);
// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// Sends all of s on a connected socket (no SIGPIPE); false when the peer went first.
bool SendAll(int fd, const std::string& s);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);

}  // namespace testkit
