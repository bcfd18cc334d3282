// The firewall's web proxy: a forward proxy per rule on a loopback port that relays real
// TCP to each origin (CONNECT tunnels included) and drives the registered web filters
// through their entry points (the web-filter structures of platform/firewall).
//
// Per client connection one thread; one connection's notifications come one at a time,
// connections run in parallel. Each filter gets its own context per client connection,
// the same for both entry points.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "budget.h"

namespace fwhost {

struct WebProxyRule {
  sockaddr_in listen{};
  std::string intra_array;  // the value of "IS_INTRA_ARRAY_TRAFFIC"; empty: not known
  bool cache = false;       // ",cache": the web cache answers repeated GETs
};

// What the applied cache rules say of a request URL.
struct WebCachePolicy {
  bool never_store = false;
  bool never_serve = false;
};

struct WebProxyOptions {
  std::vector<WebProxyRule> rules;
  // The folder that holds the install folders: the filters' relative paths are below it.
  std::string filters_root;
  bool load_filters = true;
  unsigned max_head = 64 * 1024;  // a request or response head, at most
  // The web cache of the rules with ",cache": a 200 response to a GET with a
  // Content-Length and without no-store, private, no-cache or Set-Cookie is kept (by its
  // absolute URL, at most max_cache_entry bytes, max_cache_entries of them), and a
  // repeated GET is answered from it without the origin. The policy is asked per request.
  std::function<WebCachePolicy(const std::string& url)> cache_policy;
  std::size_t max_cache_entry = 1u << 20;
  std::size_t max_cache_entries = 256;
  // A request head must be in within header_timeout_ms of its first byte (of the
  // connection's start for the first one); a kept connection waits keepalive_timeout_ms
  // for the next request.
  unsigned header_timeout_ms = 60000;
  unsigned keepalive_timeout_ms = 75000;
  // How long a stop waits for the connections still in a filter's call (a download in its
  // check); those still in one then are left to the process's end, and the filters are
  // not terminated under them.
  unsigned stop_timeout_ms = 20000;
  // The places for clients, shared with the host's rules; null: the proxy's own of 4096.
  std::shared_ptr<ConnectionBudget> budget;
  // CONNECT goes only to these ports; to loopback or this host's own addresses only with
  // connect_loopback. Neither a tunnel nor a plain request goes to a port of this host in
  // refused_ports (fwhost's own listeners, its rules' upstreams and the system's own
  // services) or that is this host's end of a connection to one of them (where the
  // applications' callback servers listen).
  std::set<unsigned> connect_ports{443};
  bool connect_loopback = false;
  std::set<unsigned> refused_ports;
};

// "127.0.0.1:PORT[,intra=VALUE][,cache]"; false on anything else (the address must be loopback).
bool ParseWebProxyRule(const std::string& text, WebProxyRule* rule);

class WebProxy {
 public:
  explicit WebProxy(WebProxyOptions options);
  ~WebProxy();
  WebProxy(const WebProxy&) = delete;
  WebProxy& operator=(const WebProxy&) = delete;

  // Loads the filters of the web-filter list and opens the listeners.
  bool Start(std::string* error);
  // Closes the listeners and every connection, joins them, then TerminateFilter.
  void Stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fwhost
