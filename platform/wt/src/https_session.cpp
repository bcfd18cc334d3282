/*
 * Carries one TLS connection from handshake to close. readRequest takes the header first, then
 * sends uploads to a streaming path and other requests, once their body is read, to handle(),
 * which routes by path. Answers go through send(), which afterwards reads the next request,
 * closes, or runs a given continuation. One asynchronous operation is started at a time, and its
 * callback holds a shared_ptr that keeps the session alive. A WebSocket upgrade moves the stream
 * into a WsConnection, after which this session is finished.
 */
#include "https_session.h"

#include <Wt/WApplication.h>
#include <Wt/WResource.h>
#include <sys/stat.h>

#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include "random_hex.h"
#include "server_core.h"
#include "server_log.h"
#include "upload.h"
#include "win/socket_owner.h"
#include "ws_connection.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace Wt {

extern const char* const kRendererJs;
extern const char* const kRendererCss;

namespace detail {

namespace {

// The extension is compared as written, so ".PNG" falls back to the generic binary type, as does a
// name without a dot.
std::string mimeOf(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css"}, {".js", "application/javascript"}, {".png", "image/png"},
      {".gif", "image/gif"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml"}, {".json", "application/json"}};
  size_t dot = path.rfind('.');
  if (dot != std::string::npos) {
    auto it = types.find(path.substr(dot));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// Turns "a%20b" into "a b". A cut-off or non-hex escape such as "%2" or "%zz" fails; a plus sign
// stays a plus.
bool percentDecode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size() || !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(in[i + 2])))
        return false;
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  // A zero byte would end the string early in C calls such as realpath, so a decoded one counts as
  // failure.
  return out.find('\0') == std::string::npos;
}


const char* kSessionCookie = "wtsid";

// Tests the form alone; whether the server gave out the key is a separate question, which
// bootstrap puts to keyIssued.
bool validKey(const std::string& k) {
  if (k.size() != 64) return false;
  for (char c : k)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Must be owned by a shared_ptr, since its methods call shared_from_this. core_ is a plain pointer
// and has to outlive the session.
class HttpsSession : public std::enable_shared_from_this<HttpsSession> {
  // The rest of a refused body when its length is not known: all until the sender closes.
  static constexpr std::uint64_t kUnknownRest = std::numeric_limits<std::uint64_t>::max();

 public:
  HttpsSession(beast::tcp_stream&& s, beast::flat_buffer&& buf, ServerCore* core)
      : stream_(std::move(s), core->tls), buffer_(std::move(buf)), core_(core) {}

  void start() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    auto self = shared_from_this();
    // buffer_ already holds the first bytes read from the socket. They are handed to the
    // handshake, which could not get them from the socket again.
    stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                            [self](beast::error_code ec, size_t used) {
                              // Without a new operation the last shared_ptr goes here, and the
                              // connection with it.
                              if (ec) return;
                              // Drops what the handshake used, or readRequest would parse those
                              // bytes as HTTP.
                              self->buffer_.consume(used);
                              self->readRequest();
                            });
  }

 private:
  void readRequest() {
    // A parser serves one message, so each request on a kept connection gets a fresh one.
    head_.emplace();
    head_->header_limit(8 * 1024);
    // Body sizes are checked once the target is known (uploads have a limit of their own).
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    auto self = shared_from_this();
    http::async_read_header(stream_, buffer_, *head_, [self](beast::error_code ec, size_t) {
      // The peer closing or falling silent is the normal end of a kept connection and gets no
      // error answer.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof) {
        self->shutdown();
        return;
      }
      if (ec) {
        bool big = ec == http::error::header_limit || ec == http::error::body_limit;
        self->sendError(big ? http::status::payload_too_large : http::status::bad_request, true);
        return;
      }
      auto& h = self->head_->get();
      if (h.method() == http::verb::post && h.target().starts_with("/_wt/upload/")) {
        self->startUpload();
        return;
      }
      // A chunked body announces no length and passes this test; the body_limit set on the next
      // parser stops it while it is read.
      auto length = self->head_->content_length();
      if (length && *length > self->core_->config.maxRequestSize) {
        self->refuseBody(http::status::payload_too_large, *length);
        return;
      }
      // The header already parsed moves on into a parser with a string body, so nothing is read
      // twice. head_ is spent after that.
      self->parser_.emplace(std::move(*self->head_));
      self->head_.reset();
      self->parser_->body_limit(self->core_->config.maxRequestSize);
      // A request without a body is complete once its header is, so there is nothing more to read.
      if (self->parser_->is_done()) {
        self->handle(self->parser_->release());
        return;
      }
      http::async_read(self->stream_, self->buffer_, *self->parser_, [self](beast::error_code ec2, size_t) {
        if (ec2 == http::error::end_of_stream || ec2 == beast::error::timeout || ec2 == asio::error::eof) {
          self->shutdown();
          return;
        }
        if (ec2) {
          // Malformed or oversized: a clear status, then the connection goes.
          bool big = ec2 == http::error::body_limit;
          self->sendError(big ? http::status::payload_too_large : http::status::bad_request, true);
          return;
        }
        self->handle(self->parser_->release());
      });
    });
  }

  // An upload: the ticket, the session's cookie and token and the page's origin must fit
  // before any of the body is read; the body is streamed into the spool file.
  void startUpload() {
    auto& h = head_->get();
    std::string target(h.target());
    // 12 is the length of "/_wt/upload/". In "/_wt/upload/ab?x" the question mark is at 14, so the
    // ticket is the 2 characters "ab".
    std::string ticket = target.substr(12, target.find('?') == std::string::npos ? std::string::npos
                                                                                  : target.find('?') - 12);
    std::string origin(h[http::field::origin]);
    std::string host(h[http::field::host]);
    std::string key = cookieKeyOf(h);
    detail::UploadTarget t;
    // A missing Origin is let through, a present one must name this host. The ticket is looked up
    // after that test, so a request from a foreign origin does not reach takeUpload.
    if ((!origin.empty() && origin != "https://" + host) ||
        !detail::takeUpload(ticket, key, std::string(h["X-Wt-Token"]), t)) {
      // announced() is evaluated before the call and so still finds head_, which refuseBody
      // resets.
      refuseBody(http::status::forbidden, announced());
      return;
    }
    std::string boundary = multipartBoundary(std::string(h[http::field::content_type]));
    if (boundary.empty()) {
      { UploadReceiver none(t, "-", core_->spoolDir); }  // nothing received: the widget may ask again
      refuseBody(http::status::bad_request, announced());
      return;
    }
    upload_.reset(new UploadReceiver(t, boundary, core_->spoolDir));
    auto length = head_->content_length();
    if (length && *length > core_->config.maxUploadSize) {
      // Refused before a byte of it is read.
      upload_->tooLarge(static_cast<::int64_t>(*length));
      upload_.reset();
      refuseBody(http::status::payload_too_large, *length);
      return;
    }
    body_.emplace(std::move(*head_));
    head_.reset();
    // Covers uploads without an announced length, which the test above cannot judge.
    body_->body_limit(core_->config.maxUploadSize);
    chunk_.resize(64 * 1024);
    readUploadChunk();
  }

  // Reads and feeds one chunk, then calls itself from the callback until the parser is done. At
  // most one 64 KiB chunk of the body is held in chunk_, whatever the size of the upload.
  void readUploadChunk() {
    if (body_->is_done()) {
      bool ok = upload_->finish();
      upload_.reset();
      body_.reset();
      // Assigning a new vector gives the memory back; clear() would keep its capacity.
      chunk_ = std::vector<char>();
      if (!ok) {
        sendError(http::status::bad_request, true);
        return;
      }
      Response r{http::status::ok, 11};
      r.set(http::field::content_type, "text/plain; charset=utf-8");
      r.body() = "ok\n";
      r.keep_alive(false);
      send(std::move(r));
      return;
    }
    // The parser moves these two on as it fills the chunk, so they are set again before each read.
    body_->get().body().data = chunk_.data();
    body_->get().body().size = chunk_.size();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *body_, [self](beast::error_code ec, size_t) {
      // need_buffer means that the chunk is full, which is the usual case here and not a failure.
      if (ec == http::error::need_buffer) ec = {};
      // size now holds the room left over: with 1000 of 65536 bytes unused, n is 64536.
      size_t n = self->chunk_.size() - self->body_->get().body().size;
      if (ec == http::error::body_limit) {
        // The last n bytes were received but not fed to the receiver, so they are added to what it
        // has spooled.
        self->upload_->tooLarge(static_cast<::int64_t>(self->upload_->spooled() + n));
        self->upload_.reset();
        self->refuseBody(http::status::payload_too_large, kUnknownRest);
        return;
      }
      if (ec) {
        // The peer went or sent garbage: nothing is kept, the widget may ask again.
        self->upload_.reset();
        self->sendError(http::status::bad_request, true);
        return;
      }
      if (n > 0 && !self->upload_->feed(self->chunk_.data(), n)) {
        log("upload refused: " + self->upload_->error());
        self->upload_.reset();
        // The bytes still to come are not counted on this path, so the drain runs until the sender
        // closes.
        self->refuseBody(http::status::bad_request, kUnknownRest);
        return;
      }
      self->readUploadChunk();
    });
  }

  // Waits at most two seconds for the peer's part of the TLS close. The result does not matter:
  // once the callback lets go of self, the session and its socket go too.
  void shutdown() {
    auto self = shared_from_this();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    stream_.async_shutdown([self](beast::error_code) {});
  }

  static Response errorResponse(http::status st, bool close) {
    Response r{st, 11};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = std::string(http::obsolete_reason(st)) + "\n";
    r.keep_alive(!close);
    return r;
  }

  void sendError(http::status st, bool close) { send(errorResponse(st, close)); }

  // The length the request's header announces for its body; kUnknownRest without one.
  std::uint64_t announced() {
    auto length = head_ ? head_->content_length() : boost::none;
    return length ? *length : kUnknownRest;
  }

  // Refuses a request whose body is still coming: the answer, then the rest of the body
  // (what was announced, or all until the sender closes) is read and dropped before the
  // connection closes, within one read time-out for all of it. A connection closed with
  // data unread ends in a reset, which cuts off the sender while it is still writing and
  // can take the answer with it before the sender reads it.
  void refuseBody(http::status st, std::uint64_t rest) {
    head_.reset();
    body_.reset();
    // The continuation takes the place of the usual closing in send(), so draining starts after
    // the answer has been written.
    send(errorResponse(st, true), [self = shared_from_this(), rest] { self->drainBody(rest); });
  }

  // Part of the body may have come in with the header and sit in buffer_. With 1000 bytes
  // announced and 300 held there, 700 are still to be read.
  void drainBody(std::uint64_t rest) {
    const std::uint64_t held = std::min<std::uint64_t>(buffer_.size(), rest);
    buffer_.consume(static_cast<size_t>(held));
    // kUnknownRest is a marker and not a count; subtracting from it would turn it into an ordinary
    // number.
    if (rest != kUnknownRest) rest -= held;
    if (rest == 0) {
      shutdown();
      return;
    }
    chunk_.resize(16 * 1024);
    // Set here once and not renewed in drainSome, so a sender that trickles its data cannot
    // stretch the wait.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    drainSome(rest);
  }

  void drainSome(std::uint64_t rest) {
    auto self = shared_from_this();
    stream_.async_read_some(asio::buffer(chunk_), [self, rest](beast::error_code ec, size_t n) mutable {
      if (ec) {
        // The sender's end after its body: ours follows. The time-out or a broken
        // connection: it goes as it is.
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) self->shutdown();
        return;
      }
      // The minimum keeps the unsigned count from wrapping when more arrives than was announced.
      if (rest != kUnknownRest) rest -= std::min<std::uint64_t>(n, rest);
      if (rest == 0) self->shutdown();
      else self->drainSome(rest);
    });
  }

  // With no continuation, the response's own keep-alive flag decides between reading the next
  // request and closing.
  void send(Response&& r, std::function<void()> then = nullptr) {
    r.set(http::field::server, "vxlwt");
    r.set("Strict-Transport-Security", "max-age=31536000");
    r.set("X-Content-Type-Options", "nosniff");
    // Derives Content-Length from the body, so the body must be set before send() is called.
    r.prepare_payload();
    // The write refers to the response until it completes, so the callback holds it by shared_ptr.
    auto res = std::make_shared<Response>(std::move(r));
    bool keep = res->keep_alive();
    auto self = shared_from_this();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    http::async_write(stream_, *res, [self, res, keep, then](beast::error_code ec, size_t) {
      if (ec) return;
      if (then) then();
      else if (keep) self->readRequest();
      else self->shutdown();
    });
  }

  std::string cookieKey(const Request& req) { return cookieKeyOf(req); }

  // A template because startUpload has a request with an empty body type and handle() one with a
  // string body.
  template <class Fields>
  static std::string cookieKeyOf(const Fields& req) {
    auto it = req.find(http::field::cookie);
    if (it == req.end()) return std::string();
    auto cookies = parseCookies(std::string(it->value()));
    auto c = cookies.find(kSessionCookie);
    // A key of the wrong form is treated as if no cookie had been sent.
    return c != cookies.end() && validKey(c->second) ? c->second : std::string();
  }

  // The order of the tests is the precedence: built-in paths, then fixed resources, then entry
  // points, then files. Path tests use the decoded path, while the query stays raw in target for
  // later splitting.
  void handle(Request&& req) {
    std::string target(req.target());
    std::string pathRaw = target.substr(0, target.find('?'));
    std::string path;
    if (!percentDecode(pathRaw, path) || path.empty() || path[0] != '/') {
      sendError(http::status::bad_request, true);
      return;
    }
    if (websocket::is_upgrade(req)) {
      upgrade(std::move(req), path);
      return;
    }
    if (req.method() == http::verb::post && path.compare(0, 9, "/_wt/key/") == 0) {
      rekey(req, path.substr(9));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      // The connection can stay open, since the request has been read in full by now.
      sendError(http::status::method_not_allowed, false);
      return;
    }
    if (path == "/_wt/wt.js") {
      Response r{http::status::ok, req.version()};
      r.set(http::field::content_type, "application/javascript");
      r.set(http::field::cache_control, "no-cache");
      r.body() = kRendererJs;
      r.keep_alive(req.keep_alive());
      send(std::move(r));
      return;
    }
    if (path.compare(0, 9, "/_wt/res/") == 0) {
      serveResourceRequest(req, path.substr(9), target);
      return;
    }
    if (path == "/_wt/wt.css") {
      Response r{http::status::ok, req.version()};
      r.set(http::field::content_type, "text/css");
      r.set(http::field::cache_control, "no-cache");
      r.body() = kRendererCss;
      r.keep_alive(req.keep_alive());
      send(std::move(r));
      return;
    }
    if (detail::hasStaticResource(path)) {
      serveResourceRequest(req, std::string(), target, path);
      return;
    }
    for (auto& e : core_->entries) {
      // The entry must end at a path border: "/app" takes "/app" and "/app/x" but not "/apple".
      // What follows it, here "/x", becomes the internal path. The first matching entry wins.
      if (path == e.path || (path.size() > e.path.size() && path.compare(0, e.path.size(), e.path) == 0 &&
                             path[e.path.size()] == '/')) {
        bootstrap(req, e, path.substr(e.path.size()));
        return;
      }
    }
    serveFile(req, path);
  }

  // A session's resource by id, or (staticPath given) one served at a fixed path to anyone.
  void serveResourceRequest(const Request& req, const std::string& id, const std::string& target,
                            const std::string& staticPath = std::string()) {
    Http::Request hr;
    hr.method_ = std::string(req.method_string());
    hr.path_ = target.substr(0, target.find('?'));
    size_t q = target.find('?');
    if (q != std::string::npos) {
      hr.query_ = target.substr(q + 1);
      size_t start = 0;
      // Split first and decoded afterwards, so an escaped "&" or "=" stays part of its value.
      // "a=1&b" gives a = "1" and b = "". Items with a bad escape or an empty name are skipped.
      while (start <= hr.query_.size()) {
        size_t amp = hr.query_.find('&', start);
        std::string item = hr.query_.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = item.find('=');
        std::string k, v;
        if (percentDecode(item.substr(0, eq), k) &&
            (eq == std::string::npos || percentDecode(item.substr(eq + 1), v)) && !k.empty())
          hr.params_.emplace(k, v);
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }
    for (auto& f : req) {
      std::string n(f.name_string());
      // Header names are case-insensitive, so they are stored in lower case for lookup. The cookie
      // is held back because it contains the session key.
      for (char& c : n) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (n != "cookie") hr.headers_[n] = std::string(f.value());
    }
    Http::Response out;
    std::string key = cookieKey(req);
    // A session's resource needs a key from the cookie; one at a fixed path is asked for without
    // it.
    bool served = staticPath.empty() ? !key.empty() && detail::serveResource(id, key, hr, out)
                                     : detail::serveStaticResource(staticPath, hr, out);
    if (!served) {
      sendError(http::status::not_found, false);
      return;
    }
    Response r{static_cast<http::status>(out.status_), req.version()};
    r.set(http::field::content_type, out.mime_);
    r.set(http::field::cache_control, "no-store");
    // A line break inside a name or value would start a new header line, so such entries are left
    // out.
    for (auto& h : out.headers_)
      if (h.first.find_first_of("\r\n") == std::string::npos && h.second.find_first_of("\r\n") == std::string::npos)
        r.set(h.first, h.second);
    r.body() = req.method() == http::verb::head ? std::string() : out.body_.str();
    r.keep_alive(req.keep_alive());
    send(std::move(r));
  }

  // A page that logged in fetches its session's new key: the ticket, the old key, the
  // page's token and its origin must fit; the answer sets the cookie.
  void rekey(const Request& req, const std::string& ticket) {
    std::string origin(req[http::field::origin]);
    std::string host(req[http::field::host]);
    std::string newKey;
    if ((!origin.empty() && origin != "https://" + host) ||
        !core_->takeRekey(ticket, cookieKey(req), std::string(req["X-Wt-Token"]), &newKey)) {
      sendError(http::status::forbidden, false);
      return;
    }
    // The page needs nothing but the cookie, so the answer has no body.
    Response r{http::status::no_content, req.version()};
    r.set(http::field::cache_control, "no-store");
    // HttpOnly hides the key from page scripts, Secure keeps it off plain HTTP, and
    // SameSite=Strict keeps it out of requests that other sites cause.
    r.set(http::field::set_cookie, std::string(kSessionCookie) + "=" + newKey +
                                       "; Path=/; Secure; HttpOnly; SameSite=Strict");
    r.keep_alive(req.keep_alive());
    send(std::move(r));
  }

  // Creates the session and answers with a nearly empty page. The session is tied to the page by
  // two values: the token in a meta tag and the key in the cookie, which upgrade() later asks for.
  void bootstrap(const Request& req, const EntryPoint& e, const std::string& internalPath) {
    WEnvironment env;
    env.deploymentPath_ = e.path;
    // A request for the bare entry path has the internal path "/".
    env.internalPath_ = internalPath.empty() ? "/" : internalPath;
    for (auto& f : req) {
      std::string n(f.name_string());
      for (char& c : n) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (n == "cookie") continue;
      env.headers_[n] = std::string(f.value());
    }
    env.locale_ = parseAcceptLanguage(env.headerValue("accept-language"));
    env.userAgent_ = env.headerValue("user-agent");
    env.host_ = env.headerValue("host");
    beast::error_code ec;
    // The call fails if the peer has already gone; the address then stays empty.
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    if (!ec) env.clientAddress_ = ep.address().to_string();
    env.clientAccount_ = env.clientAddress_;
    // Local clients share the loopback address, so the account is refined to the user id that owns
    // the peer socket. If that cannot be found, the address remains as the account.
    if (!ec && ep.address().is_loopback()) {
      beast::error_code lec;
      auto local = beast::get_lowest_layer(stream_).socket().local_endpoint(lec);
      auto text = [](const boost::asio::ip::tcp::endpoint& e) {
        return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                                   : e.address().to_string() + ":" + std::to_string(e.port());
      };
      std::uint32_t uid = 0;
      if (!lec && vxl::TcpPeerUid(text(local), text(ep), &uid)) env.clientAccount_ = "uid " + std::to_string(uid);
    }
    auto cit = req.find(http::field::cookie);
    if (cit != req.end()) {
      env.cookies_ = parseCookies(std::string(cit->value()));
      // The application gets the other cookies but not the session key.
      env.cookies_.erase(kSessionCookie);
    }
    // The server makes every key: a cookie it did not give (or whose sessions are gone)
    // is not taken up.
    std::string key = cookieKey(req);
    // An issued key is kept, so a second page opened with the same cookie shares it with the
    // first.
    if (key.empty() || !core_->keyIssued(key)) key = randomHex(32);
    auto s = core_->newSession(&e, env, key);
    if (!s) {
      Response r{http::status::service_unavailable, req.version()};
      r.set(http::field::content_type, "text/plain; charset=utf-8");
      r.set(http::field::retry_after, "30");
      r.body() = "Too many sessions; try again later.\n";
      r.keep_alive(false);
      send(std::move(r));
      return;
    }
    std::ostringstream html;
    html << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         << "<meta name=\"wt-token\" content=\"" << htmlEscape(s->token) << "\">"
         << "<meta name=\"wt-base\" content=\"" << htmlEscape(e.path) << "\">"
         << "<title></title><link rel=\"stylesheet\" href=\"/_wt/wt.css\">";
    if (!e.favicon.empty()) html << "<link rel=\"icon\" href=\"/" << htmlEscape(e.favicon) << "\">";
    html << "<script src=\"/_wt/wt.js\" defer></script></head><body><div id=\"wt\"></div>"
         << "<noscript>This page needs JavaScript.</noscript></body></html>\n";
    Response r{http::status::ok, req.version()};
    r.set(http::field::content_type, "text/html; charset=utf-8");
    // The page contains a token made for this one session, so a cached copy must not be shown
    // again later.
    r.set(http::field::cache_control, "no-store");
    r.set("Content-Security-Policy",
          "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
          "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'");
    // Repeats frame-ancestors 'none' for browsers that do not know that directive.
    r.set("X-Frame-Options", "DENY");
    r.set(http::field::set_cookie, std::string(kSessionCookie) + "=" + key +
                                       "; Path=/; Secure; HttpOnly; SameSite=Strict");
    r.body() = req.method() == http::verb::head ? std::string() : html.str();
    r.keep_alive(req.keep_alive());
    send(std::move(r));
  }

  void serveFile(const Request& req, const std::string& path) {
    // Refuses path parts that begin with a dot, which covers both ".." and hidden files. path is
    // already decoded, so "%2e" is seen as a dot.
    if (path.find("/.") != std::string::npos || path.find('\\') != std::string::npos) {
      sendError(http::status::not_found, false);
      return;
    }
    std::string file = core_->docRoot + path;
    char resolved[PATH_MAX];
    char rootResolved[PATH_MAX];
    struct stat st;
    // realpath fails for a path that does not exist, and stat needs its result, so the order
    // matters. Just regular files of up to 64 << 20 = 67108864 bytes pass, as the whole file is
    // read into memory below. Each failure gives the same 404.
    if (!realpath(file.c_str(), resolved) || !realpath(core_->docRoot.c_str(), rootResolved) ||
        std::string(resolved).compare(0, strlen(rootResolved), rootResolved) != 0 ||
        stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) {
      sendError(http::status::not_found, false);
      return;
    }
    std::ifstream in(resolved, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    Response r{http::status::ok, req.version()};
    // The type follows the name asked for, not the target of a symbolic link.
    r.set(http::field::content_type, mimeOf(path));
    r.body() = req.method() == http::verb::head ? std::string() : body.str();
    r.keep_alive(req.keep_alive());
    send(std::move(r));
  }

  void upgrade(Request&& req, const std::string& path) {
    if (path != "/_wt/ws") {
      sendError(http::status::not_found, true);
      return;
    }
    std::string origin(req[http::field::origin]);
    std::string host(req[http::field::host]);
    if (host.empty() || origin != "https://" + host) {
      sendError(http::status::forbidden, true);
      return;
    }
    std::string key = cookieKey(req);
    if (key.empty()) {
      sendError(http::status::forbidden, true);
      return;
    }
    beast::error_code ec;
    // The address must be read while stream_ still holds the socket, which the next statement
    // moves away.
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    auto c = std::make_shared<WsConnection>(std::move(stream_), core_, key,
                                            ec ? std::string() : ep.address().to_string());
    // The upgrade request goes along because the handshake is answered from it. This session
    // starts nothing more and ends when the current callback returns.
    c->start(std::move(req));
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  // Kept across requests: a read may fetch more than one message part, and the surplus waits here
  // for the next parser.
  beast::flat_buffer buffer_;
  ServerCore* core_;
  // Reads each header; the state then moves to parser_ for ordinary requests or to body_ for
  // uploads.
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request_parser<http::buffer_body>> body_;
  // Set while an upload is running. It is reset as soon as the upload ends, whether it finished or
  // was refused.
  std::unique_ptr<UploadReceiver> upload_;
  // Holds upload chunks, and later the discarded bytes of a refused body.
  std::vector<char> chunk_;
};


}  // namespace

// The shared_ptr made here is gone on return; the pending handshake's copy keeps the session
// alive.
void startHttpsSession(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer, ServerCore* core) {
  std::make_shared<HttpsSession>(std::move(stream), std::move(buffer), core)->start();
}

}  // namespace detail
}  // namespace Wt
