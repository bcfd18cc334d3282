// The firewall host: listens for each rule on loopback, connects every client to
// the rule's upstream and carries the traffic, through the application filter
// installed for the rule's protocol or as a plain relay.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "budget.h"
#include "rules.h"

namespace fwhost {

struct HostOptions {
  std::vector<Rule> rules;
  unsigned threads = 4;               // I/O threads that run completions
  unsigned init_retry_ms = 5000;      // pause between FilterInit attempts
  unsigned connect_timeout_ms = 10000;
  unsigned linger_ms = 10000;         // how long a graceful close waits for the peer's FIN
  // How long a stop waits for the filters' checks still in flight (a mail or download
  // waiting in the scanning service) once every connection is closed.
  unsigned stop_timeout_ms = 20000;
  unsigned max_connections = 4096;    // clients beyond this are reset at once
  unsigned max_connections_per_rule = 0;  // one rule's (or web proxy's) share; 0: half of max_connections
  unsigned max_connections_per_account = 0;  // one account's share of one listener; 0: half of a rule's share
  // The places for clients, shared with the web proxy; null: the host makes its own.
  std::shared_ptr<ConnectionBudget> budget;
  std::string call_log;               // empty: no call log
  // An FTP data connection never goes to a port of this host in refused_ports (the
  // system's own services, fwhost's listeners and its rules' upstreams) or that is this
  // host's end of a connection to one of them (an application's callback server): the
  // registration of its filter is refused with E_ACCESSDENIED.
  std::set<unsigned> refused_ports;
  bool load_filters = true;           // false: every rule is a plain relay
  bool handle_signals = true;         // SIGTERM and SIGINT stop the host
};

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Opens the listeners, loads the installed filters and starts the I/O threads.
  // False (with *error) when a listener cannot be opened.
  bool Start(std::string* error);
  // Blocks until a stop is asked for (RequestStop, Stop, SIGTERM or SIGINT).
  void Wait();
  void RequestStop();
  // Closes listeners and connections, detaches and shuts the filters down,
  // releases them and joins the threads.
  void Stop();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The budget of these options (made from max_connections, max_connections_per_rule and
// max_connections_per_account).
std::shared_ptr<ConnectionBudget> MakeBudget(const HostOptions& options);

}  // namespace fwhost
