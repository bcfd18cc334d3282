// The WebSocket of one page: messages in, updates out.
#pragma once
#include <Wt/WApplication.h>

#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <string>

namespace Wt {
namespace detail {

class ServerCore;
class Session;

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  WsConnection(boost::beast::ssl_stream<boost::beast::tcp_stream>&& s, ServerCore* core,
               std::string browserKey, std::string clientAddress);
  void start(boost::beast::http::request<boost::beast::http::string_body> req);
  // Thread-safe.
  void queue(std::string text);
  void closeSoon();

 private:
  void read();
  void onMessage(const std::string& text);
  void handleEvent(const std::string& text);
  void writeNext();
  void fail(boost::beast::websocket::close_code code);
  Stream ws_;
  ServerCore* core_;
  std::string key_;
  std::string client_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<Session> session_;
  std::deque<std::string> out_;
  size_t outBytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

// One event of the browser, checked against the session's tree and then carried out;
// false (nothing changed) when any check fails. Runs under the session lock.
bool dispatchEvent(WApplication* app, const nlohmann::json& msg);

// Parses a message: size and nesting depth limited; null on any fault.
nlohmann::json parseLimited(const std::string& text, size_t maxSize, int maxDepth);

}  // namespace detail
}  // namespace Wt
