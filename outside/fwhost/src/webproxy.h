// The firewall's web proxy: a forward proxy per rule on a loopback port that relays real
// TCP to each origin (CONNECT tunnels included) and drives the registered web filters
// through their entry points (the web-filter structures of platform/firewall).
//
// Per client connection one thread; one connection's notifications come one at a time,
// connections run in parallel. Each filter gets its own context per client connection,
// the same for both entry points.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

namespace fwhost {

struct WebProxyRule {
  sockaddr_in listen{};
  std::string intra_array;  // the value of "IS_INTRA_ARRAY_TRAFFIC"; empty: not known
};

struct WebProxyOptions {
  std::vector<WebProxyRule> rules;
  // The folder that holds the install folders: the filters' relative paths are below it.
  std::string filters_root;
  bool load_filters = true;
  unsigned max_head = 64 * 1024;  // a request or response head, at most
};

// "127.0.0.1:PORT[,intra=VALUE]"; false on anything else (the address must be loopback).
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
