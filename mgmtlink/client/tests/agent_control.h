// The management agent stand-in for tests: started in the test's root, driven
// through its control socket, its journal read back.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>

#include "testkit/testkit.h"

namespace mgmttest {

// The control connection is opened by the first command and kept; a failure closes it, and the
// next command opens a new one.
class Agent {
 public:
  explicit Agent(const testkit::TempRoot& root)
      : control_(root.path() + "/agent.ctl"), journal_(root.path() + "/agent.journal") {}
  ~Agent() { Kill(); }

  bool Start() {
    Close();
    testkit::ProcessOptions o;
    o.args = {"--control", control_, "--journal", journal_};
    if (!process_.Start(testkit::BuildFile("mgmt-agent"), o)) return false;
    // The socket is not there the moment the process starts, so ping is repeated for up to 10
    // seconds.
    return testkit::WaitFor([&] { return Cmd("ping") == "ok"; }, std::chrono::seconds(10));
  }
  void Kill() {
    Close();
    if (process_.pid() > 0 && process_.Running()) {
      // Signal 9 leaves the agent no chance to clean up; Wait then collects the process.
      process_.Signal(9);
      process_.Wait();
    }
  }

  // One command, its one-line answer ("" when the agent does not answer).
  std::string Cmd(const std::string& line) {
    if (fd_ < 0 && !Open()) return "";
    std::string out = line + "\n";
    // MSG_NOSIGNAL turns a dead peer into an error instead of a SIGPIPE that would end the test.
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      Close();
      return "";
    }
    std::string reply;
    char c;
    // Reads single bytes, so nothing beyond the newline is taken. An answer cut off before it is
    // dropped.
    while (::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') return reply;
      reply += c;
    }
    Close();
    return "";
  }
  // The number after "ok " of a command's answer; -1 when none.
  int Number(const std::string& line) {
    std::string r = Cmd(line);
    // Matches at the start only: "ok 12" gives 12.
    if (r.rfind("ok ", 0) != 0) return -1;
    return std::stoi(r.substr(3));
  }
  int Count(const std::string& call) { return Number("count " + call); }
  std::string Settings() {
    std::string r = Cmd("settings");
    return r.size() >= 3 ? r.substr(3) : r;
  }
  std::string Journal() const { return testkit::ReadFile(journal_); }
  std::string Output() const { return process_.Output(); }

 private:
  bool Open() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Leaves room for the terminating zero, which the zeroed struct supplies.
    if (control_.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, control_.c_str(), control_.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string control_, journal_;
  testkit::Process process_;
  int fd_ = -1;
};

}  // namespace mgmttest
