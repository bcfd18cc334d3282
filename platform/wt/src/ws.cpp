/*
 * Serves the WebSocket of one page: parses its messages, ties the connection to a Session by token
 * and passes events into the widget tree. The first message must be a hello, which starts the
 * application if the session has none and is answered with a full snapshot; after it come events
 * and pings, each repeating the token. Work on the application goes through Session::post(), while
 * queue() and closeSoon() post to the socket's executor. Writes go out one at a time, and
 * closeSoon() lets the queued ones finish first.
 */
#include <Wt/WApplication.h>

#include <nlohmann/json.hpp>

#include "server_core.h"
#include "server_log.h"
#include "ws_connection.h"

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

namespace Wt {
namespace detail {

namespace {
// Limit for the bytes one connection may have waiting, counted in outBytes_ and checked in
// queue().
const size_t kMaxQueuedBytes = 64 * 1024 * 1024;
}

Json parseLimited(const std::string& text, size_t maxSize, int maxDepth) {
  if (text.size() > maxSize) return Json();
  bool tooDeep = false;
  // Returning false does not stop the parser, it only discards the value. Once tooDeep is set
  // everything further is discarded, so the tree stops growing, and the flag turns the result into
  // null at the end.
  auto cb = [&](int depth, Json::parse_event_t, Json&) {
    if (depth > maxDepth) tooDeep = true;
    return !tooDeep;
  };
  Json j = Json::parse(text, cb, false);
  if (tooDeep || j.is_discarded()) return Json();
  return j;
}

// ---------------------------------------------------------------- event checks

namespace {

bool insideOf(const WWidget* w, const WWidget* ancestor) {
  for (; w; w = w->parentWidget())
    if (w == ancestor) return true;
  return false;
}

// Not covered by a modal dialog: inside the topmost shown modal overlay, or in an overlay
// above it (a menu opened from the dialog).
bool notUnderModal(WApplication* app, const WWidget* w) {
  auto& layer = app->overlayLayer()->renderChildren();
  int top = -1;
  for (int i = static_cast<int>(layer.size()) - 1; i >= 0; --i) {
    if (!layer[i]->isHidden() && layer[i]->isModal()) {
      top = i;
      break;
    }
  }
  // With layers [menu, dialog, menu2] and only the dialog modal, top is 1: widgets in the dialog
  // and menu2 pass, while those in the first menu and on the page itself do not.
  if (top < 0) return true;
  for (size_t i = static_cast<size_t>(top); i < layer.size(); ++i)
    if (insideOf(w, layer[i])) return true;
  return false;
}

bool usable(WApplication* app, const WWidget* w) {
  return w && w->isVisible() && w->isEnabled() && notUnderModal(app, w);
}

}  // namespace

bool dispatchEvent(WApplication* app, const Json& msg) {
  if (!msg.contains("s") || !msg["s"].is_string()) return false;
  const std::string& signal = msg["s"].get_ref<const std::string&>();
  Json value = msg.contains("v") ? msg["v"] : Json();
  // A path change concerns the whole page, so it is handled before a target widget is required.
  if (signal == "path") {
    // Back, forward or a deep link within the page.
    if (!value.is_string()) return false;
    const std::string& p = value.get_ref<const std::string&>();
    if (p.empty() || p[0] != '/' || p.size() > 2048) return false;
    app->clientInternalPath(p);
    return true;
  }
  if (!msg.contains("id") || !msg["id"].is_string()) return false;
  WWidget* target = app->findWidget(msg["id"].get<std::string>());
  if (!usable(app, target)) return false;
  // Pointers into msg are collected first and nothing is stored yet, so one bad field refuses the
  // whole event and leaves the earlier fields untouched.
  std::vector<std::pair<WWidget*, const Json*>> fields;
  if (msg.contains("f")) {
    if (!msg["f"].is_object()) return false;
    for (auto it = msg["f"].begin(); it != msg["f"].end(); ++it) {
      WWidget* w = app->findWidget(it.key());
      if (!usable(app, w) || !w->acceptsField(it.value())) return false;
      fields.emplace_back(w, &it.value());
    }
  }
  // Asks the target before any field is written; this is the last point at which the event can be
  // refused.
  if (!target->handleEvent(signal, value, false)) return false;
  for (auto& f : fields) f.first->setFieldFromClient(*f.second);
  // Runs after the fields are stored, so slots see the values the user had on screen when the
  // event was sent.
  target->handleEvent(signal, value, true);
  return true;
}

// ---------------------------------------------------------------- the connection

WsConnection::WsConnection(beast::ssl_stream<beast::tcp_stream>&& s, ServerCore* core,
                           std::string browserKey, std::string clientAddress)
    : ws_(std::move(s)), core_(core), key_(std::move(browserKey)), client_(std::move(clientAddress)) {}

void WsConnection::start(http::request<http::string_body> req) {
  // The websocket stream has its own timeouts, set below; a deadline left on the TCP layer would
  // cut the connection independently of them.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
  // A setting of zero or less becomes 30 seconds. With keep-alive pings on, a live but idle
  // browser answers them, so the timeout strikes only a peer that has gone silent.
  t.idle_timeout = std::chrono::seconds(core_->config.disconnectTimeoutS > 0 ? core_->config.disconnectTimeoutS : 30);
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.read_message_max(core_->config.maxMessageSize);
  auto self = shared_from_this();
  ws_.async_accept(req, [self](beast::error_code ec) {
    if (ec) return;
    self->read();
  });
}

void WsConnection::read() {
  auto self = shared_from_this();
  // The captured shared pointer keeps the connection alive while a read is pending. The next read
  // starts only after onMessage() returns, so messages are taken in order and buffer_ has one
  // user.
  ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
    if (ec) {
      self->closed_ = true;
      if (self->session_) {
        self->session_->disconnectedMs = nowMs();
      }
      return;
    }
    std::string text = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    self->onMessage(text);
    if (!self->closing_) self->read();
  });
}

void WsConnection::fail(websocket::close_code code) {
  if (closing_) return;
  closing_ = true;
  auto self = shared_from_this();
  ws_.async_close(code, [self](beast::error_code) { self->closed_ = true; });
}

void WsConnection::onMessage(const std::string& text) {
  Json msg = parseLimited(text, core_->config.maxMessageSize, core_->config.maxJsonDepth);
  // A parse failure comes back as null, so the object test catches it together with messages of
  // the wrong shape.
  if (!msg.is_object() || !msg.contains("t") || !msg["t"].is_string() || !msg.contains("tok") ||
      !msg["tok"].is_string()) {
    fail(websocket::close_code::bad_payload);
    return;
  }
  const std::string& type = msg["t"].get_ref<const std::string&>();
  const std::string& tok = msg["tok"].get_ref<const std::string&>();
  if (!session_) {
    if (type != "hello") {
      fail(websocket::close_code::policy_error);
      return;
    }
    auto s = core_->findByToken(tok);
    // An unknown token, another browser's session and a session that is ending all get the same
    // answer.
    if (!s || s->browserKey != key_ || s->ending()) {
      // Both calls post to the same executor in this order, so the message is queued before the
      // close is considered and is written out first.
      queue("{\"t\":\"gone\"}");
      closeSoon();
      return;
    }
    // A page the user reloaded in place of a logged-in page of the entry point (that page's
    // session, of this browser's key): told to the application it starts (only before it
    // is made).
    auto text = [&msg](const char* name) {
      return msg.contains(name) && msg[name].is_string() ? msg[name].get<std::string>() : std::string();
    };
    const std::string previous = text("prev");
    const bool reloaded = text("nav") == "reload" && !previous.empty() && previous != s->token &&
                          core_->loggedInPage(previous, key_, s->entry);
    session_ = s;
    // A session has one current connection: the former one is told to close, unless it is this
    // one.
    if (auto old = s->ws.lock())
      if (old.get() != this) old->closeSoon();
    s->ws = shared_from_this();
    s->disconnectedMs = 0;
    s->lastActivityMs = nowMs();
    auto weak = std::weak_ptr<WsConnection>(shared_from_this());
    s->post(
        [s, weak, reloaded]() {
          // True only for the first hello of a session. A later one, after a reconnect, finds the
          // application in place and just gets a fresh snapshot.
          if (!s->app) {
            const EntryPoint* e = s->entry;
            // Set before the factory runs, because the factory receives env and may read it.
            s->env.reloadedAfterLogIn_ = reloaded;
            WApplication* a = nullptr;
            try {
              a = e->creator(s->env);
            } catch (const std::exception& ex) {
              log(std::string("application factory failed: ") + ex.what());
            }
            // Clears the current instance whatever the factory did, so the failing path returns
            // with none set. It is set again once the application is bound and registered.
            WApplication::setInstance(nullptr);
            if (!a) {
              s->send("{\"t\":\"gone\"}");
              boost::asio::post(s->core->io, [s]() { s->core->drop(s); });
              return;
            }
            s->app = a;
            a->bindSession(s.get());
            registerApp(a, s);
            WApplication::setInstance(a);
          }
          Json snap = s->app->snapshot();
          // The replace handler swaps invalid UTF-8 for a substitute character; by default dump()
          // would throw and the page would get no snapshot.
          s->send(snap.dump(-1, ' ', false, Json::error_handler_t::replace));
        },
        false);
    return;
  }
  if (tok != session_->token) {
    fail(websocket::close_code::policy_error);
    return;
  }
  // Reached only with the right token, and pings count as activity too.
  session_->lastActivityMs = nowMs();
  if (type == "ev") {
    auto s = session_;
    // The task gets its own copy of msg, since the local one is gone when onMessage() returns.
    s->post([s, msg]() {
      if (!dispatchEvent(s->app, msg)) s->send("{\"t\":\"refused\"}");
    });
  } else if (type == "ping") {
    queue("{\"t\":\"pong\"}");
  } else {
    fail(websocket::close_code::policy_error);
  }
}

void WsConnection::queue(std::string text) {
  auto self = shared_from_this();
  boost::asio::post(ws_.get_executor(), [self, t = std::move(text)]() mutable {
    if (self->closed_) return;
    self->outBytes_ += t.size();
    if (self->outBytes_ > kMaxQueuedBytes) {
      // A peer that does not read: drop it; it reconnects to a full snapshot.
      self->out_.clear();
      self->outBytes_ = 0;
      beast::get_lowest_layer(self->ws_).close();
      self->closed_ = true;
      return;
    }
    self->out_.push_back(std::move(t));
    if (!self->writing_) self->writeNext();
  });
}

// With nothing waiting the close starts at once. Otherwise closing_ only notes the wish, and
// writeNext() acts on it when out_ runs empty.
void WsConnection::closeSoon() {
  auto self = shared_from_this();
  boost::asio::post(ws_.get_executor(), [self]() {
    if (self->out_.empty() && !self->writing_) self->fail(websocket::close_code::normal);
    else self->closing_ = true;
  });
}

void WsConnection::writeNext() {
  if (out_.empty()) {
    writing_ = false;
    if (closing_ && !closed_) {
      // fail() returns at once when closing_ is set, so the flag is cleared for it to start the
      // actual close; fail() then sets it again.
      closing_ = false;
      fail(websocket::close_code::normal);
    }
    return;
  }
  // The stream allows one write at a time. While this flag is set queue() only appends, and the
  // completion handler moves on to the next text.
  writing_ = true;
  ws_.text(true);
  auto self = shared_from_this();
  ws_.async_write(boost::asio::buffer(out_.front()), [self](beast::error_code ec, size_t) {
    self->outBytes_ -= std::min(self->outBytes_, self->out_.front().size());
    self->out_.pop_front();
    if (ec) {
      self->closed_ = true;
      self->out_.clear();
      self->writing_ = false;
      return;
    }
    self->writeNext();
  });
}

}  // namespace detail
}  // namespace Wt
