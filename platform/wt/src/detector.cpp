/*
 * Decides how a new connection is served. With a loopback handler set, the socket is handed over
 * at once; otherwise the first bytes are examined, and the connection goes on as HTTPS or as a
 * plain redirect.
 */
#include "detector.h"

#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <memory>

#include "https_session.h"
#include "plain_loopback.h"
#include "plain_redirect.h"
#include "server_core.h"

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace Wt {
namespace detail {

namespace {

class Detector : public std::enable_shared_from_this<Detector> {
 public:
  Detector(tcp::socket&& s, ServerCore* core) : stream_(std::move(s)), core_(core) {}
  void start() {
    if (core_->loopbackHandler) {
      startPlainLoopback(std::move(stream_), std::move(buffer_), core_);
      return;
    }
    stream_.expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    auto self = shared_from_this();
    // The captured self keeps the object alive during the wait. On an error it is the last
    // reference, so the socket closes with it.
    beast::async_detect_ssl(stream_, buffer_, [self](beast::error_code ec, bool tls) {
      if (ec) return;
      // The buffer goes along because it holds bytes already read from the socket.
      if (tls) startHttpsSession(std::move(self->stream_), std::move(self->buffer_), self->core_);
      else startPlainRedirect(std::move(self->stream_), std::move(self->buffer_), self->core_);
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  ServerCore* core_;
};

}  // namespace

void startConnection(tcp::socket&& socket, ServerCore* core) {
  std::make_shared<Detector>(std::move(socket), core)->start();
}

}  // namespace detail
}  // namespace Wt
