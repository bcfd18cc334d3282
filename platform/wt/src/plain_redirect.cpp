#include "plain_redirect.h"

#include <boost/beast/http.hpp>
#include <memory>

#include "server_core.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace Wt {
namespace detail {

namespace {

using Response = http::response<http::string_body>;

// Plain HTTP on the HTTPS port: one redirect to https, then the connection closes.
class PlainRedirect : public std::enable_shared_from_this<PlainRedirect> {
 public:
  PlainRedirect(beast::tcp_stream&& s, beast::flat_buffer&& b, ServerCore* core)
      : stream_(std::move(s)), buffer_(std::move(b)), core_(core) {}
  void start() {
    parser_.header_limit(8 * 1024);
    parser_.body_limit(0);
    stream_.expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    auto self = shared_from_this();
    http::async_read_header(stream_, buffer_, parser_, [self](beast::error_code ec, size_t) {
      Response r;
      r.version(11);
      if (ec) {
        r.result(http::status::bad_request);
      } else {
        auto& req = self->parser_.get();
        std::string target(req.target());
        // The console's own address, the one the client reached (never the request's Host,
        // which the client chooses): the redirect cannot send a browser elsewhere.
        beast::error_code lec;
        const auto local = self->stream_.socket().local_endpoint(lec);
        const std::string host =
            lec ? std::string()
                : (local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string()) +
                      ":" + std::to_string(local.port());
        bool ok = !host.empty() && !target.empty() && target[0] == '/' &&
                  target.find_first_of("\r\n") == std::string::npos;
        if (ok) {
          r.result(http::status::moved_permanently);
          r.set(http::field::location, "https://" + host + target);
        } else {
          r.result(http::status::bad_request);
        }
      }
      r.set(http::field::connection, "close");
      r.keep_alive(false);
      r.prepare_payload();
      auto res = std::make_shared<Response>(std::move(r));
      http::async_write(self->stream_, *res, [self, res](beast::error_code, size_t) {
        beast::error_code e;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, e);
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  ServerCore* core_;
  http::request_parser<http::empty_body> parser_;
};

}  // namespace

void startPlainRedirect(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer, ServerCore* core) {
  std::make_shared<PlainRedirect>(std::move(stream), std::move(buffer), core)->start();
}

}  // namespace detail
}  // namespace Wt
