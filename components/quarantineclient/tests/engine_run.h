// The engine stand-in for the quarantine client's tests: installed in the
// test's runtime root and run in the foreground on its sockets.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace qrtest {

class EngineRun {
 public:
  explicit EngineRun(const testkit::TempRoot& root) : root_(root) {
    folder_ = root.path() + "/opt/vxlgate";
    testkit::InstallPrograms(folder_, {"vexlor-engine"});
    quarantine_ = root.path() + "/var/lib/vexlor-engine/quarantine";
  }
  ~EngineRun() { Kill(); }

  // Starts with these extra options and environment; true once it listens.
  bool Start(const std::vector<std::string>& extra = {}, const std::map<std::string, std::string>& env = {}) {
    testkit::Process::Options o;
    o.args = {"-d", "--signatures", root_.path() + "/no-signatures"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = env;
    o.output = root_.path() + "/engine-" + std::to_string(++runs_) + ".log";
    if (!process_.Start(folder_ + "/vexlor-engine", o)) return false;
    return testkit::WaitFor([&] { return process_.Output().find("listening\n") != std::string::npos; },
                            std::chrono::seconds(30));
  }
  int Stop() { return process_.Running() ? process_.Stop(std::chrono::seconds(10)) : 0; }
  void Kill() {
    if (process_.Running()) {
      process_.Signal(SIGKILL);
      process_.Wait(std::chrono::seconds(10));
    }
  }
  bool Running() { return process_.Running(); }
  pid_t pid() const { return process_.pid(); }
  std::string Output() const { return process_.Output(); }
  const std::string& quarantine() const { return quarantine_; }

 private:
  const testkit::TempRoot& root_;
  std::string folder_, quarantine_;
  testkit::Process process_;
  int runs_ = 0;
};

}  // namespace qrtest
