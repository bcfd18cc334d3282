// Postfix for tests: a private instance (its own configuration, queue and log in
// a folder of the test's root) whose smtpd listens on a free port of 127.0.0.1
// and relays every message to a next hop on loopback, and postfix's smtp-sink
// as that next hop, dumping each message into a folder. The system's own
// postfix is never used (the package is installed without a configuration).
#pragma once

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace testkit {

class Postfix {
 public:
  Postfix() = default;
  ~Postfix() { Stop(); }
  Postfix(const Postfix&) = delete;
  Postfix& operator=(const Postfix&) = delete;

  // True when postfix and smtp-sink are installed.
  static bool Available();

  // Writes the configuration into `folder` and starts the instance, relaying to
  // 127.0.0.1:relayPort; with a certificate and key it offers STARTTLS. Waits
  // until smtpd accepts connections; false (with *error) when it does not.
  bool Start(const std::string& folder, int relayPort, const std::string& certFile = "",
             const std::string& keyFile = "", std::string* error = nullptr);
  void Stop();
  int port() const { return port_; }
  std::string Log() const;

 private:
  std::string folder_;
  int port_ = 0;
  bool running_ = false;
};

// smtp-sink on a free port, writing each message (its envelope lines first) into
// a file below `folder`; "-c" counts, and sessions are answered in parallel.
class SmtpSink {
 public:
  SmtpSink() = default;
  ~SmtpSink() { Stop(); }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // With dump false the messages are only counted (for benchmarks).
  bool Start(const std::string& folder, bool dump = true, std::string* error = nullptr);
  void Stop();
  int port() const { return port_; }
  // The dumped messages (smtp-sink's envelope lines first), oldest first, with
  // CR LF line ends.
  std::vector<std::string> Messages() const;

 private:
  Process process_;
  std::string folder_;
  int port_ = 0;
};

}  // namespace testkit
