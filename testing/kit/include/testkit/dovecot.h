// A dovecot POP3 server for tests: its configuration, passwd-file and maildirs
// are written into a folder of the test's root and it runs in the foreground on
// a free port of 127.0.0.1. The system's own dovecot service is never used.
#pragma once

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace testkit {

struct MailUser {
  std::string name;
  std::string password;
  std::vector<std::string> messages;  // whole messages (CR LF lines), delivered in this order
};

class Dovecot {
 public:
  Dovecot() = default;
  ~Dovecot() { Stop(); }
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // True when the dovecot program is installed.
  static bool Available();

  // Lays out the folder (created if missing) and starts dovecot; waits until it
  // accepts connections. False (with *error) when it does not come up. A process
  // limit above dovecot's default lets more clients in at once (as many sessions
  // of one user from one address too). With a
  // certificate and key (PEM files) it offers STLS.
  bool Start(const std::string& folder, const std::vector<MailUser>& users, std::string* error = nullptr,
             int processLimit = 0, const std::string& certFile = "", const std::string& keyFile = "");
  void Stop();
  int port() const { return port_; }
  const std::string& folder() const { return folder_; }
  std::string Log() const;  // dovecot's own log

 private:
  Process process_;
  int port_ = 0;
  std::string folder_;
};

}  // namespace testkit
