#include "plain_loopback.h"

#include <Wt/WResource.h>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "loopback_ws.h"
#include "server_core.h"
#include "server_log.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace Wt {
namespace detail {

namespace {

// Plain HTTP on loopback for a server given a loopback handler: requests whose Host names
// the listening address go to the handler, one after another on a kept-alive connection;
// upgrades to WebSocket go to the socket handler.
class PlainLoopback : public std::enable_shared_from_this<PlainLoopback> {
 public:
  PlainLoopback(beast::tcp_stream&& s, beast::flat_buffer&& b, ServerCore* core)
      : stream_(std::move(s)), buffer_(std::move(b)), core_(core) {}
  void start() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(core_->config.maxRequestSize);
    stream_.expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout) return;
      auto res = std::make_shared<http::response<http::string_body>>();
      res->version(11);
      bool keep = false;
      if (ec) {
        res->result(http::status::bad_request);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = "bad request\n";
      } else {
        auto& req = self->parser_->get();
        keep = req.keep_alive();
        std::string host(req[http::field::host]);
        std::string port = std::to_string(self->stream_.socket().local_endpoint().port());
        std::string target(req.target());
        if ((host != "127.0.0.1:" + port && host != "localhost:" + port) || target.empty() || target[0] != '/') {
          res->result(http::status::forbidden);
          res->set(http::field::content_type, "text/plain; charset=utf-8");
          res->body() = "forbidden\n";
        } else {
          Http::Request in;
          in.method_ = std::string(req.method_string());
          size_t q = target.find('?');
          in.path_ = target.substr(0, q);
          if (q != std::string::npos) in.query_ = target.substr(q + 1);
          for (auto& f : req) {
            std::string n(f.name_string());
            for (char& c : n) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            in.headers_[n] = std::string(f.value());
          }
          in.body_ = req.body();
          if (websocket::is_upgrade(req)) {
            auto ws = std::make_shared<LoopbackWs>(std::move(self->stream_), self->core_);
            bool taken = false;
            try {
              taken = self->core_->loopbackSocketHandler &&
                      self->core_->loopbackSocketHandler(in, ws, ws->events);
            } catch (const std::exception& e) {
              log(std::string("loopback socket handler failed: ") + e.what());
            }
            if (taken) {
              ws->start(self->parser_->release());
              return;
            }
            ws->events = {};
            // refused: the plain answer goes out on the stream the socket was given
            auto refused = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
            refused->set(http::field::content_type, "text/plain; charset=utf-8");
            refused->body() = "forbidden\n";
            refused->keep_alive(false);
            refused->prepare_payload();
            auto stream = std::make_shared<beast::tcp_stream>(ws->releaseStream());
            http::async_write(*stream, *refused, [stream, refused](beast::error_code, size_t) {
              beast::error_code e2;
              stream->socket().shutdown(tcp::socket::shutdown_send, e2);
            });
            return;
          }
          Http::Response out;
          try {
            self->core_->loopbackHandler(in, out);
          } catch (const std::exception& e) {
            log(std::string("loopback handler failed: ") + e.what());
            out.status_ = 500;
            out.mime_ = "text/plain; charset=utf-8";
            out.body_.str("internal error\n");
          }
          res->result(static_cast<http::status>(out.status_));
          res->set(http::field::content_type, out.mime_);
          for (auto& h : out.headers_) res->set(h.first, h.second);
          res->body() = out.body_.str();
        }
      }
      res->set(http::field::cache_control, "no-store");
      res->set("X-Content-Type-Options", "nosniff");
      res->keep_alive(keep);
      res->prepare_payload();
      http::async_write(self->stream_, *res, [self, res, keep](beast::error_code e, size_t) {
        if (!e && keep) return self->start();
        beast::error_code e2;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, e2);
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  ServerCore* core_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void startPlainLoopback(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer, ServerCore* core) {
  std::make_shared<PlainLoopback>(std::move(stream), std::move(buffer), core)->start();
}

}  // namespace detail
}  // namespace Wt
