// FTP data connections. Without routing on loopback the host translates below
// the filter: each registration gets a loopback listener of its own, and the
// 227 reply or PORT command that named the registered address is rewritten to
// that listener as it leaves toward the peer. A connection to the listener is
// connected on to the registered address and gets a data filter of the
// registered factory. A registration serves one connection and expires after
// 60 seconds.
#pragma once

#include <cstdint>
#include <memory>

#include <netinet/in.h>

#include "aliases.h"
#include "firewall/fwx.h"

namespace fwhost {

struct Listener;
struct SessionRec;

// One registration.
struct DataReg {
  DataReg(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand), timer(strand) {}
  uint64_t session = 0;
  Listener* listener = nullptr;
  std::weak_ptr<SessionRec> rec;
  FwxFirewallEventType type = fwx_Connect_Tcp;
  sockaddr_in target{};
  sockaddr_in local{};
  ComPtr<IClassFactory> factory;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer timer;
  bool announced = false;  // under data_mu
};

}  // namespace fwhost
