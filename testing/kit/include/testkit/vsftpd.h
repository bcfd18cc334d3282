// A vsftpd FTP server for tests: anonymous download from a folder of the test's
// root and anonymous upload into its "incoming" folder, on a free port of
// 127.0.0.1, in the foreground, as the user that runs the test. The system's own
// vsftpd service is never used.
#pragma once

#include <string>

#include "testkit/testkit.h"

namespace testkit {

class Vsftpd {
 public:
  Vsftpd() = default;
  ~Vsftpd() { Stop(); }
  Vsftpd(const Vsftpd&) = delete;
  Vsftpd& operator=(const Vsftpd&) = delete;

  static bool Available();

  // Lays out folder (files/, files/incoming/, the configuration) and starts the
  // server; waits until it accepts connections.
  bool Start(const std::string& folder, std::string* error = nullptr);
  void Stop();
  int port() const { return port_; }
  // Where downloads come from (read-only for the server) and uploads go.
  std::string files() const { return folder_ + "/files"; }
  std::string incoming() const { return folder_ + "/files/incoming"; }
  std::string Log() const;

 private:
  Process process_;
  int port_ = 0;
  std::string folder_;
};

}  // namespace testkit
