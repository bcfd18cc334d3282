// A plain relay: bytes go both ways unchanged; a FIN is passed on as a FIN, a
// reset as a reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "aliases.h"
#include "host.h"

namespace fwhost {

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(Host::Impl* host, uint64_t id, tcp::socket a, tcp::socket b, size_t size);
  void Start();
  void Abort();

 private:
  void Pump(int from);
  void OnRead(int from, const error_code& ec, size_t n);
  void Reset() { End(true); }
  void End(bool reset);

  Host::Impl* host_;
  uint64_t id_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::unique_ptr<tcp::socket> s_[2];
  std::vector<char> buf_[2];
  int eofs_ = 0;
  bool done_ = false;
};

}  // namespace fwhost
