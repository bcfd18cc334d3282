#include "loopback_ws.h"

#include <algorithm>

#include "server_core.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace Wt {
namespace detail {

void LoopbackWs::start(http::request<http::string_body> req) {
  beast::get_lowest_layer(ws_).expires_never();
  // small messages one after another: each goes out at once, not after the peer's delayed ack
  beast::error_code nodelay;
  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), nodelay);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(core_->config.readTimeoutS);
  t.idle_timeout = std::chrono::seconds(60);
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.read_message_max(core_->config.maxMessageSize);
  auto self = shared_from_this();
  ws_.async_accept(req, [self](beast::error_code ec) {
    if (ec) return self->finish();
    self->open_ = true;
    if (!self->out_.empty()) self->writeNext();
    else if (self->closeAfter_) self->doClose();
    self->read();
  });
}

void LoopbackWs::send(const std::string& text) {
  auto self = shared_from_this();
  asio::post(ws_.get_executor(), [self, t = text]() mutable {
    if (self->done_ || self->closeAfter_) return;
    self->outBytes_ += t.size();
    if (self->outBytes_ > kMaxQueued) {
      // a peer that does not read is dropped
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
      self->finish();
      return;
    }
    self->out_.push_back(std::move(t));
    if (self->open_ && !self->writing_) self->writeNext();
  });
}

void LoopbackWs::close() {
  auto self = shared_from_this();
  asio::post(ws_.get_executor(), [self]() {
    if (self->done_ || self->closeAfter_) return;
    self->closeAfter_ = true;
    if (self->open_ && !self->writing_) self->doClose();
  });
}

void LoopbackWs::read() {
  auto self = shared_from_this();
  ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
    if (ec) return self->finish();
    if (!self->ws_.got_text()) {
      self->buffer_.consume(self->buffer_.size());
      self->closeAfter_ = true;
      // A message being written stays queued until its write completes; the rest goes.
      self->DropQueued();
      if (!self->writing_) self->doClose(websocket::close_code::bad_payload);
      return;
    }
    std::string text = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    if (!self->closeAfter_ && self->events.message) self->events.message(text);
    if (!self->done_) self->read();
  });
}

void LoopbackWs::DropQueued() {
  while (out_.size() > (writing_ ? 1u : 0u)) out_.pop_back();
  outBytes_ = out_.empty() ? 0 : out_.front().size();
}

void LoopbackWs::writeNext() {
  if (out_.empty()) {
    writing_ = false;
    if (closeAfter_) doClose();
    return;
  }
  writing_ = true;
  ws_.text(true);
  auto self = shared_from_this();
  ws_.async_write(asio::buffer(out_.front()), [self](beast::error_code ec, size_t) {
    if (!self->out_.empty()) {
      self->outBytes_ -= std::min(self->outBytes_, self->out_.front().size());
      self->out_.pop_front();
    }
    if (ec) {
      self->writing_ = false;
      self->out_.clear();
      return self->finish();
    }
    self->writeNext();
  });
}

void LoopbackWs::doClose(websocket::close_code code) {
  if (closeSent_ || done_) return;
  closeSent_ = true;
  auto self = shared_from_this();
  ws_.async_close(code, [self](beast::error_code) { self->finish(); });
}

void LoopbackWs::finish() {
  if (done_) return;
  done_ = true;
  auto closed = std::move(events.closed);
  events = {};
  if (closed) closed();
}

}  // namespace detail
}  // namespace Wt
