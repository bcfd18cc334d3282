#include <Wt/WApplication.h>
#include <Wt/WServer.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <dirent.h>
#include <sys/stat.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <climits>
#include <deque>
#include <limits>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <pugixml.hpp>
#include <random>
#include <sstream>

#include <Wt/WResource.h>

#include "win/socket_owner.h"
#include "server_core.h"
#include "upload.h"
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

void log(const std::string& line) { std::cerr << "[wt] " << line << std::endl; }

std::string randomHex(size_t bytes) {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xFF;
    out += hex[v >> 4];
    out += hex[v & 15];
  }
  return out;
}

Config loadConfig(const std::string& path) {
  Config c;
  if (path.empty()) return c;
  std::ifstream probe(path);
  if (!probe) return c;
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file(path.c_str());
  if (!r) throw WServer::Exception("cannot read " + path + ": " + r.description());
  pugi::xml_node root = doc.child("wt-config");
  if (!root) throw WServer::Exception(path + ": the root element must be <wt-config>");
  auto num = [&](const char* name, long long lo, long long hi, long long def) -> long long {
    pugi::xml_node n = root.child(name);
    if (!n) return def;
    std::string t = n.text().as_string();
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (t.empty() || *end || v < lo || v > hi)
      throw WServer::Exception(path + ": <" + name + "> must be a number from " + std::to_string(lo) +
                               " to " + std::to_string(hi));
    return v;
  };
  c.threads = static_cast<int>(num("threads", 1, 256, c.threads));
  c.sessionLimit = static_cast<int>(num("session-limit", 1, 1000000, c.sessionLimit));
  c.idleTimeoutS = static_cast<int>(num("idle-timeout", 1, 86400 * 7, c.idleTimeoutS));
  c.disconnectTimeoutS = static_cast<int>(num("disconnect-timeout", 1, 86400, c.disconnectTimeoutS));
  c.maxRequestSize = static_cast<size_t>(num("max-request-size", 1024, 1LL << 30, static_cast<long long>(c.maxRequestSize)));
  c.maxMessageSize = static_cast<size_t>(num("max-message-size", 1024, 1LL << 30, static_cast<long long>(c.maxMessageSize)));
  c.maxUploadSize = static_cast<size_t>(num("max-upload-size", 0, 1LL << 40, static_cast<long long>(c.maxUploadSize)));
  c.maxJsonDepth = static_cast<int>(num("max-json-depth", 4, 512, c.maxJsonDepth));
  c.lockWaitMs = static_cast<int>(num("update-lock-wait", 0, 600000, c.lockWaitMs));
  c.readTimeoutS = static_cast<int>(num("read-timeout", 1, 3600, c.readTimeoutS));
  c.preloginTimeoutS = static_cast<int>(num("prelogin-timeout", 1, 86400, c.preloginTimeoutS));
  c.preloginPerAddress = static_cast<int>(num("prelogin-sessions-per-address", 1, 1000000, c.preloginPerAddress));
  // Below the session limit, so that one address cannot take every place.
  if (c.sessionLimit > 1 && c.preloginPerAddress >= c.sessionLimit) c.preloginPerAddress = c.sessionLimit - 1;
  c.spoolFolder = root.child("spool-folder").text().as_string();
  return c;
}

// ---------------------------------------------------------------- sessions

std::shared_ptr<Session> ServerCore::newSession(const EntryPoint* e, const WEnvironment& env,
                                                const std::string& browserKey) {
  std::vector<std::shared_ptr<Session>> evicted;
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> g(mutex);
    // Sessions without a log-in are counted per account (the local account of a loopback
    // client, the address of another): the oldest of one account goes once it has its
    // number, and at the session limit the oldest of the account that has most of them.
    std::map<std::string, int> counts;
    for (auto& p : byToken)
      if (!p.second->loggedIn.load()) ++counts[p.second->env.clientAccount()];
    auto oldest = [&](const std::string& account) {
      std::shared_ptr<Session> found;
      for (auto& p : byToken) {
        Session& x = *p.second;
        if (x.loggedIn.load() || x.env.clientAccount() != account) continue;
        if (!found || x.createdMs < found->createdMs) found = p.second;
      }
      return found;
    };
    const std::string account = env.clientAccount();
    if (counts[account] >= config.preloginPerAddress) {
      if (auto old = oldest(account)) {
        byToken.erase(old->token);
        evicted.push_back(old);
        --counts[account];
      }
    }
    if (static_cast<int>(byToken.size()) >= config.sessionLimit) {
      // The account with most sessions that have not logged in (the newcomer's own when it
      // ties): a flood makes room from its own pages, not from a page a person has open.
      std::string most = account;
      for (auto& c : counts)
        if (c.second > counts[most]) most = c.first;
      if (auto old = oldest(most)) {
        byToken.erase(old->token);
        evicted.push_back(old);
      }
    }
    if (static_cast<int>(byToken.size()) < config.sessionLimit) {
      s = std::make_shared<Session>(this, events->get_executor());
      s->id = randomHex(16);
      s->token = randomHex(24);
      s->browserKey = browserKey;
      s->entry = e;
      s->env = env;
      s->createdMs = nowMs();
      s->disconnectedMs = s->createdMs;
      byToken[s->token] = s;
    }
  }
  for (auto& x : evicted) x->terminate();
  return s;
}

bool ServerCore::keyIssued(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex);
  for (auto& p : byToken)
    if (!p.second->ending() && p.second->browserKey == key) return true;
  return false;
}

std::string ServerCore::prepareRekey(Session* s) {
  std::lock_guard<std::mutex> g(mutex);
  s->loggedIn = true;
  s->newKey = randomHex(32);
  s->rekeyTicket = randomHex(16);
  return s->rekeyTicket;
}

bool ServerCore::takeRekey(const std::string& ticket, const std::string& oldKey, const std::string& token,
                           std::string* newKey) {
  std::lock_guard<std::mutex> g(mutex);
  auto it = byToken.find(token);
  if (it == byToken.end() || ticket.empty() || oldKey.empty()) return false;
  Session& s = *it->second;
  if (s.ending() || s.rekeyTicket != ticket || s.browserKey != oldKey || s.newKey.empty()) return false;
  s.browserKey = s.newKey;
  *newKey = s.newKey;
  s.newKey.clear();
  s.rekeyTicket.clear();
  return true;
}

std::shared_ptr<Session> ServerCore::findByToken(const std::string& token) {
  std::lock_guard<std::mutex> g(mutex);
  auto it = byToken.find(token);
  return it == byToken.end() ? nullptr : it->second;
}

std::shared_ptr<Session> ServerCore::findById(const std::string& id) {
  std::lock_guard<std::mutex> g(mutex);
  for (auto& p : byToken)
    if (p.second->id == id) return p.second;
  return nullptr;
}

void ServerCore::drop(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard<std::mutex> g(mutex);
    byToken.erase(s->token);
  }
  s->terminate();
}

size_t ServerCore::sessionCount() {
  std::lock_guard<std::mutex> g(mutex);
  return byToken.size();
}

void ServerCore::reap() {
  std::vector<std::shared_ptr<Session>> gone;
  long long now = nowMs();
  {
    std::lock_guard<std::mutex> g(mutex);
    for (auto& p : byToken) {
      Session& s = *p.second;
      long long disc = s.disconnectedMs.load();
      const long long idle = now - s.lastActivityMs.load();
      if ((disc && now - disc > config.disconnectTimeoutS * 1000LL) || idle > config.idleTimeoutS * 1000LL ||
          (!s.loggedIn.load() && idle > config.preloginTimeoutS * 1000LL))
        gone.push_back(p.second);
    }
  }
  for (auto& s : gone) drop(s);
}

// ---------------------------------------------------------------- HTTP

namespace {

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
  return out.find('\0') == std::string::npos;
}


const char* kSessionCookie = "wtsid";

bool validKey(const std::string& k) {
  if (k.size() != 64) return false;
  for (char c : k)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class HttpsSession : public std::enable_shared_from_this<HttpsSession> {
  // The rest of a refused body when its length is not known: all until the sender closes.
  static constexpr std::uint64_t kUnknownRest = std::numeric_limits<std::uint64_t>::max();

 public:
  HttpsSession(beast::tcp_stream&& s, beast::flat_buffer&& buf, ServerCore* core)
      : stream_(std::move(s), core->tls), buffer_(std::move(buf)), core_(core) {}

  void start() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    auto self = shared_from_this();
    stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                            [self](beast::error_code ec, size_t used) {
                              if (ec) return;
                              self->buffer_.consume(used);
                              self->readRequest();
                            });
  }

 private:
  void readRequest() {
    head_.emplace();
    head_->header_limit(8 * 1024);
    // Body sizes are checked once the target is known (uploads have a limit of their own).
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    auto self = shared_from_this();
    http::async_read_header(stream_, buffer_, *head_, [self](beast::error_code ec, size_t) {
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
      auto length = self->head_->content_length();
      if (length && *length > self->core_->config.maxRequestSize) {
        self->refuseBody(http::status::payload_too_large, *length);
        return;
      }
      self->parser_.emplace(std::move(*self->head_));
      self->head_.reset();
      self->parser_->body_limit(self->core_->config.maxRequestSize);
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
    std::string ticket = target.substr(12, target.find('?') == std::string::npos ? std::string::npos
                                                                                  : target.find('?') - 12);
    std::string origin(h[http::field::origin]);
    std::string host(h[http::field::host]);
    std::string key = cookieKeyOf(h);
    detail::UploadTarget t;
    if ((!origin.empty() && origin != "https://" + host) ||
        !detail::takeUpload(ticket, key, std::string(h["X-Wt-Token"]), t)) {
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
    body_->body_limit(core_->config.maxUploadSize);
    chunk_.resize(64 * 1024);
    readUploadChunk();
  }

  void readUploadChunk() {
    if (body_->is_done()) {
      bool ok = upload_->finish();
      upload_.reset();
      body_.reset();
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
    body_->get().body().data = chunk_.data();
    body_->get().body().size = chunk_.size();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *body_, [self](beast::error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      size_t n = self->chunk_.size() - self->body_->get().body().size;
      if (ec == http::error::body_limit) {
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
        self->refuseBody(http::status::bad_request, kUnknownRest);
        return;
      }
      self->readUploadChunk();
    });
  }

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
    send(errorResponse(st, true), [self = shared_from_this(), rest] { self->drainBody(rest); });
  }

  void drainBody(std::uint64_t rest) {
    const std::uint64_t held = std::min<std::uint64_t>(buffer_.size(), rest);
    buffer_.consume(static_cast<size_t>(held));
    if (rest != kUnknownRest) rest -= held;
    if (rest == 0) {
      shutdown();
      return;
    }
    chunk_.resize(16 * 1024);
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
      if (rest != kUnknownRest) rest -= std::min<std::uint64_t>(n, rest);
      if (rest == 0) self->shutdown();
      else self->drainSome(rest);
    });
  }

  void send(Response&& r, std::function<void()> then = nullptr) {
    r.set(http::field::server, "vxlwt");
    r.set("Strict-Transport-Security", "max-age=31536000");
    r.set("X-Content-Type-Options", "nosniff");
    r.prepare_payload();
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

  template <class Fields>
  static std::string cookieKeyOf(const Fields& req) {
    auto it = req.find(http::field::cookie);
    if (it == req.end()) return std::string();
    auto cookies = parseCookies(std::string(it->value()));
    auto c = cookies.find(kSessionCookie);
    return c != cookies.end() && validKey(c->second) ? c->second : std::string();
  }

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
      for (char& c : n) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (n != "cookie") hr.headers_[n] = std::string(f.value());
    }
    Http::Response out;
    std::string key = cookieKey(req);
    bool served = staticPath.empty() ? !key.empty() && detail::serveResource(id, key, hr, out)
                                     : detail::serveStaticResource(staticPath, hr, out);
    if (!served) {
      sendError(http::status::not_found, false);
      return;
    }
    Response r{static_cast<http::status>(out.status_), req.version()};
    r.set(http::field::content_type, out.mime_);
    r.set(http::field::cache_control, "no-store");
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
    Response r{http::status::no_content, req.version()};
    r.set(http::field::cache_control, "no-store");
    r.set(http::field::set_cookie, std::string(kSessionCookie) + "=" + newKey +
                                       "; Path=/; Secure; HttpOnly; SameSite=Strict");
    r.keep_alive(req.keep_alive());
    send(std::move(r));
  }

  void bootstrap(const Request& req, const EntryPoint& e, const std::string& internalPath) {
    WEnvironment env;
    env.deploymentPath_ = e.path;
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
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    if (!ec) env.clientAddress_ = ep.address().to_string();
    env.clientAccount_ = env.clientAddress_;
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
      env.cookies_.erase(kSessionCookie);
    }
    // The server makes every key: a cookie it did not give (or whose sessions are gone)
    // is not taken up.
    std::string key = cookieKey(req);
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
    r.set(http::field::cache_control, "no-store");
    r.set("Content-Security-Policy",
          "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
          "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'");
    r.set("X-Frame-Options", "DENY");
    r.set(http::field::set_cookie, std::string(kSessionCookie) + "=" + key +
                                       "; Path=/; Secure; HttpOnly; SameSite=Strict");
    r.body() = req.method() == http::verb::head ? std::string() : html.str();
    r.keep_alive(req.keep_alive());
    send(std::move(r));
  }

  void serveFile(const Request& req, const std::string& path) {
    if (path.find("/.") != std::string::npos || path.find('\\') != std::string::npos) {
      sendError(http::status::not_found, false);
      return;
    }
    std::string file = core_->docRoot + path;
    char resolved[PATH_MAX];
    char rootResolved[PATH_MAX];
    struct stat st;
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
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    auto c = std::make_shared<WsConnection>(std::move(stream_), core_, key,
                                            ec ? std::string() : ep.address().to_string());
    c->start(std::move(req));
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  ServerCore* core_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request_parser<http::buffer_body>> body_;
  std::unique_ptr<UploadReceiver> upload_;
  std::vector<char> chunk_;
};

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

// A WebSocket of the loopback mode, on the connection's strand.
class LoopbackWs : public WServer::LoopbackSocket, public std::enable_shared_from_this<LoopbackWs> {
 public:
  LoopbackWs(beast::tcp_stream&& s, ServerCore* core) : ws_(std::move(s)), core_(core) {}
  WServer::LoopbackSocketEvents events;
  // The connection back, for a refused upgrade (before start).
  beast::tcp_stream releaseStream() { return std::move(ws_.next_layer()); }

  void start(http::request<http::string_body> req) {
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
  void send(const std::string& text) override {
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
  void close() override {
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self]() {
      if (self->done_ || self->closeAfter_) return;
      self->closeAfter_ = true;
      if (self->open_ && !self->writing_) self->doClose();
    });
  }

 private:
  static constexpr size_t kMaxQueued = 16 * 1024 * 1024;
  void read() {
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
  // Drops what waits to be written, all but the message whose write is under way.
  void DropQueued() {
    while (out_.size() > (writing_ ? 1u : 0u)) out_.pop_back();
    outBytes_ = out_.empty() ? 0 : out_.front().size();
  }
  void writeNext() {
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
  void doClose(websocket::close_code code = websocket::close_code::normal) {
    if (closeSent_ || done_) return;
    closeSent_ = true;
    auto self = shared_from_this();
    ws_.async_close(code, [self](beast::error_code) { self->finish(); });
  }
  // Once: the owner is told, and what it gave is let go.
  void finish() {
    if (done_) return;
    done_ = true;
    auto closed = std::move(events.closed);
    events = {};
    if (closed) closed();
  }

  websocket::stream<beast::tcp_stream> ws_;
  ServerCore* core_;
  beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  size_t outBytes_ = 0;
  bool open_ = false, writing_ = false, closeAfter_ = false, closeSent_ = false, done_ = false;
};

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

class Detector : public std::enable_shared_from_this<Detector> {
 public:
  Detector(tcp::socket&& s, ServerCore* core) : stream_(std::move(s)), core_(core) {}
  void start() {
    if (core_->loopbackHandler) {
      std::make_shared<PlainLoopback>(std::move(stream_), std::move(buffer_), core_)->start();
      return;
    }
    stream_.expires_after(std::chrono::seconds(core_->config.readTimeoutS));
    auto self = shared_from_this();
    beast::async_detect_ssl(stream_, buffer_, [self](beast::error_code ec, bool tls) {
      if (ec) return;
      if (tls) std::make_shared<HttpsSession>(std::move(self->stream_), std::move(self->buffer_), self->core_)->start();
      else std::make_shared<PlainRedirect>(std::move(self->stream_), std::move(self->buffer_), self->core_)->start();
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  ServerCore* core_;
};

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------- WServer

struct WServer::Impl {
  // The event pool outlives the io context: sessions that handlers still hold keep
  // strands on it.
  std::unique_ptr<asio::thread_pool> events;
  detail::ServerCore core;
  std::string configFile;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> reaper;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  bool running = false;
  int boundPort = 0;

  void accept() {
    acceptor->async_accept(asio::make_strand(core.io), [this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      } else {
        std::make_shared<detail::Detector>(std::move(s), &core)->start();
      }
      accept();
    });
  }

  void scheduleReap() {
    reaper->expires_after(std::chrono::milliseconds(
        std::max(100, std::min({core.config.disconnectTimeoutS, core.config.idleTimeoutS,
                                core.config.preloginTimeoutS}) * 250)));
    reaper->async_wait([this](beast::error_code ec) {
      if (ec) return;
      core.reap();
      scheduleReap();
    });
  }
};

namespace {
WServer* g_instance = nullptr;
}

WServer::WServer(const std::string& applicationPath, const std::string& wtConfigurationFile)
    : impl_(new Impl) {
  impl_->configFile = wtConfigurationFile;
  if (!applicationPath.empty()) impl_->core.appRoot = applicationPath;
  g_instance = this;
}

WServer::~WServer() {
  stop();
  if (g_instance == this) g_instance = nullptr;
}

WServer* WServer::instance() { return g_instance; }
const std::string& WServer::appRoot() const { return impl_->core.appRoot; }
const std::string& WServer::docRoot() const { return impl_->core.docRoot; }
::int64_t WServer::maximumRequestSize() const { return static_cast< ::int64_t>(impl_->core.config.maxUploadSize); }

void WServer::setServerConfiguration(int argc, char* argv[], const std::string&) {
  auto& c = impl_->core;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    std::string v;
    size_t eq = a.find('=');
    bool inlineValue = a.compare(0, 2, "--") == 0 && eq != std::string::npos;
    if (inlineValue) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else {
      if (i + 1 >= argc) throw Exception("option " + a + " needs a value");
      v = argv[++i] ? argv[i] : "";
    }
    if (a == "--config" || a == "-c") impl_->configFile = v;
    else if (a == "--docroot") c.docRoot = v;
    else if (a == "--approot") c.appRoot = v;
    else if (a == "--https-address") c.address = v;
    else if (a == "--https-port") c.port = v;
    else if (a == "--ssl-certificate") c.certificate = v;
    else if (a == "--ssl-private-key") c.privateKey = v;
    else if (a == "--ssl-tmp-dh") c.dhFile = v;
    else throw Exception("unknown option " + a);
  }
  size_t semi = c.docRoot.find(';');
  if (semi != std::string::npos) c.docRoot = c.docRoot.substr(0, semi);
  if (!c.appRoot.empty() && c.appRoot.back() != '/') c.appRoot += '/';
}

void WServer::addEntryPoint(EntryPointType, ApplicationCreator creator, const std::string& path,
                            const std::string& favicon) {
  std::string p = path.empty() ? "/" : path;
  if (p[0] != '/') p = "/" + p;
  impl_->core.entries.push_back({p, favicon, std::move(creator)});
  // Longer paths first, so that "/admin" is not taken by "/".
  std::stable_sort(impl_->core.entries.begin(), impl_->core.entries.end(),
                   [](const detail::EntryPoint& a, const detail::EntryPoint& b) {
                     return a.path.size() > b.path.size();
                   });
}

void WServer::addResource(WResource* resource, const std::string& path) {
  std::string p = path.empty() || path[0] != '/' ? "/" + path : path;
  detail::addStaticResource(resource, p);
}

namespace {
void setupTls(detail::ServerCore& c) {
  auto& ctx = c.tls;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // TLS 1.2: forward secrecy and authenticated encryption only.
  SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL");
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (c.certificate.empty()) throw WServer::Exception("no certificate (--ssl-certificate)");
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(c.certificate, ec);
  if (ec) throw WServer::Exception("cannot load certificate " + c.certificate + ": " + ec.message());
  ctx.use_private_key_file(c.privateKey.empty() ? c.certificate : c.privateKey, ssl::context::pem, ec);
  if (ec) throw WServer::Exception("cannot load private key: " + ec.message());
  if (!c.dhFile.empty()) {
    BIO* bio = BIO_new_file(c.dhFile.c_str(), "r");
    EVP_PKEY* params = bio ? PEM_read_bio_Parameters(bio, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!params) {
      detail::log("DH parameters " + c.dhFile + " not loaded: unreadable (ECDHE is used)");
    } else {
      int bits = EVP_PKEY_get_bits(params);
      if (bits < 2048) {
        detail::log("DH parameters " + c.dhFile + " ignored: " + std::to_string(bits) +
                    " bits is weak (at least 2048 needed; ECDHE is used)");
        EVP_PKEY_free(params);
      } else if (SSL_CTX_set0_tmp_dh_pkey(native, params) != 1) {
        EVP_PKEY_free(params);
        detail::log("DH parameters " + c.dhFile + " not loaded");
      }
    }
  }
}
}  // namespace

namespace {
// Uploads go to a private folder: the configured one, or a new one under TMPDIR that
// stop() removes.
void setupSpool(detail::ServerCore& c) {
  if (!c.spoolDir.empty()) return;
  if (!c.config.spoolFolder.empty()) {
    ::mkdir(c.config.spoolFolder.c_str(), 0700);
    struct stat st;
    if (::stat(c.config.spoolFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw WServer::Exception("spool folder " + c.config.spoolFolder + " is not a folder");
    c.spoolDir = c.config.spoolFolder;
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vxlwt-spool-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) throw WServer::Exception("cannot make a spool folder in " + tmpl);
  c.spoolDir = name.data();
  c.ownSpoolDir = true;
}

void removeSpool(detail::ServerCore& c) {
  if (!c.ownSpoolDir) return;
  if (DIR* d = ::opendir(c.spoolDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") ::unlink((c.spoolDir + "/" + n).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(c.spoolDir.c_str());
  c.spoolDir.clear();
  c.ownSpoolDir = false;
}
}  // namespace

bool WServer::start() {
  if (impl_->running) return true;
  auto& c = impl_->core;
  c.config = detail::loadConfig(impl_->configFile);
  if (c.loopbackHandler) c.address = "127.0.0.1";
  else setupTls(c);
  setupSpool(c);
  impl_->events.reset(new asio::thread_pool(c.config.threads));
  c.events = impl_->events.get();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(c.address, ec);
  if (ec) throw Exception("bad listen address " + c.address);
  char* end = nullptr;
  long port = std::strtol(c.port.c_str(), &end, 10);
  if (c.port.empty() || *end || port < 0 || port > 65535) throw Exception("bad listen port " + c.port);
  // The listener and the reaper share one strand: their handlers rearm them on whichever
  // I/O thread runs, and the stop closes them from another.
  auto listening = asio::make_strand(c.io);
  impl_->acceptor.reset(new tcp::acceptor(listening));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  impl_->acceptor->open(ep.protocol(), ec);
  if (!ec) impl_->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(ep, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Exception("cannot listen on " + c.address + ":" + c.port + ": " + ec.message());
  impl_->boundPort = impl_->acceptor->local_endpoint().port();
  impl_->reaper.reset(new asio::steady_timer(listening));
  impl_->work.emplace(c.io.get_executor());
  c.io.restart();
  impl_->accept();
  impl_->scheduleReap();
  for (int i = 0; i < c.config.threads; ++i) impl_->threads.emplace_back([this]() { impl_->core.io.run(); });
  impl_->running = true;
  detail::log(std::string("listening on ") + (c.loopbackHandler ? "http://" : "https://") + c.address + ":" + std::to_string(impl_->boundPort));
  return true;
}

void WServer::stop() {
  if (!impl_->running) return;
  auto& c = impl_->core;
  asio::post(impl_->acceptor->get_executor(), [this]() {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
    impl_->reaper->cancel();
  });
  std::vector<std::shared_ptr<detail::Session>> all;
  {
    std::lock_guard<std::mutex> g(c.mutex);
    for (auto& p : c.byToken) all.push_back(p.second);
  }
  for (auto& s : all) c.drop(s);
  impl_->events->join();  // every application deleted
  impl_->work.reset();
  // Give the sockets a moment to send the goodbyes, then stop.
  asio::steady_timer t(c.io, std::chrono::milliseconds(200));
  t.wait();
  c.io.stop();
  for (auto& t2 : impl_->threads) t2.join();
  impl_->threads.clear();
  impl_->acceptor.reset();
  impl_->reaper.reset();
  removeSpool(c);
  impl_->running = false;
}

void WServer::setLoopbackHandler(LoopbackHandler handler) { impl_->core.loopbackHandler = std::move(handler); }
void WServer::setLoopbackSocketHandler(LoopbackSocketHandler handler) {
  impl_->core.loopbackSocketHandler = std::move(handler);
}

bool WServer::isRunning() const { return impl_->running; }
int WServer::httpPort() const { return impl_->boundPort; }

void WServer::post(const std::string& sessionId, const std::function<void()>& f,
                   const std::function<void()>& fallback) {
  auto s = impl_->core.findById(sessionId);
  if (!s || s->ending()) {
    if (fallback) fallback();
    return;
  }
  s->post(f);
}

}  // namespace Wt
