// A WebSocket of the loopback mode.
#pragma once

#include <Wt/WServer.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace Wt {
namespace detail {

class ServerCore;

// A WebSocket of the loopback mode, on the connection's strand.
class LoopbackWs : public WServer::LoopbackSocket, public std::enable_shared_from_this<LoopbackWs> {
 public:
  LoopbackWs(boost::beast::tcp_stream&& s, ServerCore* core) : ws_(std::move(s)), core_(core) {}
  WServer::LoopbackSocketEvents events;
  // The connection back, for a refused upgrade (before start).
  boost::beast::tcp_stream releaseStream() { return std::move(ws_.next_layer()); }

  void start(boost::beast::http::request<boost::beast::http::string_body> req);
  void send(const std::string& text) override;
  void close() override;

 private:
  static constexpr size_t kMaxQueued = 16 * 1024 * 1024;
  void read();
  // Drops what waits to be written, all but the message whose write is under way.
  void DropQueued();
  void writeNext();
  void doClose(boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal);
  // Once: the owner is told, and what it gave is let go.
  void finish();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  ServerCore* core_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  size_t outBytes_ = 0;
  bool open_ = false, writing_ = false, closeAfter_ = false, closeSent_ = false, done_ = false;
};

}  // namespace detail
}  // namespace Wt
