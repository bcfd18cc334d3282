// The browser front end: a loopback server, the state pushed over the page's WebSocket and
// the user's events read from it.
#include "instwizard/browser_front.h"

#include <Wt/WResource.h>
#include <Wt/WServer.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "instwizard/script.h"

namespace setup {
namespace {

using json = nlohmann::json;

// Checked when a page connects: with four sockets open a fifth is turned away until one of them
// closes.
constexpr size_t kMaxSockets = 4;

// Gives two hex digits per byte, so 16 bytes become 32 characters and the byte 0xa7 becomes "a7".
// getrandom may deliver fewer bytes than asked, hence the loop.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(&raw[got], bytes - got, 0);
    if (n <= 0) throw std::runtime_error("no random bytes for the session secret");
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) out += hex[c >> 4], out += hex[c & 15];
  return out;
}

// Bytes that are not valid UTF-8 are replaced; with the default handler dump() would throw on them
// and no state would go out.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The tags and attributes the page may draw; any other tag is drawn as a span.
const std::set<std::string> kTags = {"div", "span", "p", "a", "button", "input", "label", "h1", "h2", "h3",
                                     "h4", "ul", "ol", "li", "table", "thead", "tbody", "tr", "td", "th",
                                     "br", "b", "i", "strong", "em", "small", "pre", "hr", "textarea",
                                     "img", "dl", "dt", "dd"};
// Attributes outside this list, such as href, style or event handlers, are not passed on. An
// image's src is added separately in Node, after its path has been checked.
const std::set<std::string> kAttributes = {"id", "class", "type", "name", "title", "colspan", "rowspan",
                                           "maxlength", "size", "dir", "lang", "for", "alt"};

// A resource the page may fetch: a relative name of plain characters, no way up.
bool PlainResourcePath(const std::string& uri) {
  // The empty test has to come before uri[0] is looked at. "img/logo.png" passes; "/a.css",
  // "../a.css" and "a%2fb.png" do not, and a colon rules out full addresses.
  if (uri.empty() || uri.size() > 200 || uri[0] == '/' || uri.find("..") != std::string::npos) return false;
  return std::all_of(uri.begin(), uri.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '/';
  });
}

// The type a served resource is sent as; empty: not served.
std::string ResourceMime(const std::string& uri) {
  // Only the part after the last dot counts, in any letter case: "a.b.PNG" is sent as image/png. A
  // dot in a directory name gives an extension such as "b/c", which matches nothing.
  size_t dot = uri.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = uri.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "ico") return "image/x-icon";
  return "";
}

// Turns an element and what is under it into the short-keyed object that build() in the page
// reads, so a key changed here must change there too. A text node is just {"x": text}.
json Node(const htmlayout::Element* e) {
  if (e->IsText()) return json{{"x", e->Text()}};
  json n;
  n["u"] = e->Uid();
  auto kind = e->Kind();
  n["t"] = kTags.count(e->Tag()) ? e->Tag() : "span";
  json a = json::object();
  for (const auto& name : kAttributes)
    if (auto v = e->Attribute(name)) a[name] = *v;
  if (e->Tag() == "img")
    if (auto src = e->Attribute("src"); src && PlainResourcePath(*src) && !ResourceMime(*src).empty())
      a["src"] = "/res/" + *src;
  n["a"] = a;
  // Sent as a number that the page compares with its KIND table, so the two numberings must stay
  // equal.
  n["w"] = static_cast<int>(kind);
  // Uid, tag and attributes are already set at this point; checked state, value, options and
  // children are left out. The page keeps the element as a hidden placeholder.
  if (!e->IsShown()) {
    n["h"] = true;  // nothing of a hidden part goes to the browser
    n["k"] = json::array();
    return n;
  }
  if (!e->IsEnabled()) n["d"] = true;
  if (kind == htmlayout::WidgetKind::CheckBox || kind == htmlayout::WidgetKind::Radio) n["c"] = e->IsChecked();
  if (kind == htmlayout::WidgetKind::Edit) n["v"] = e->Value();  // a password's value stays here
  if (kind == htmlayout::WidgetKind::Selector) {
    // drawn as a list of the popup's items, the chosen one selected
    n["t"] = "select";
    // Each option is a [value, text] pair, taken from li elements directly inside a popup that is
    // itself a direct child of the selector.
    json items = json::array();
    for (auto* c : e->ElementChildren())
      if (c->Tag() == "popup")
        for (auto* li : c->ElementChildren())
          if (li->Tag() == "li") items.push_back(json::array({li->AttributeOr("value"), li->Text()}));
    n["o"] = items;
    n["v"] = e->Value();
    n["k"] = json::array();
    return n;
  }
  // A style, script or head element still gets its node, drawn as a span, but its contents stay
  // behind.
  json kids = json::array();
  if (e->Tag() != "style" && e->Tag() != "script" && e->Tag() != "head")
    for (const auto& c : e->Children()) kids.push_back(Node(c.get()));
  n["k"] = kids;
  return n;
}

// Returns the first match as it stands, without percent-decoding, which the hex token does not
// need: "a=1&token=ff" gives "ff". A missing name and an empty value both give "".
std::string Param(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// Works like Param but splits at semicolons and skips the blanks that follow them: "a=1; b=2"
// asked for "b" gives "2".
std::string CookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    while (pos < header.size() && header[pos] == ' ') ++pos;
    size_t semi = header.find(';', pos);
    std::string part = header.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return "";
}

// Compares secrets in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  // An empty secret equals nothing, so a request without the cookie is not let in even while
  // session_ is still unset. After that the loop collects every differing bit instead of stopping
  // at the first.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

// sockets_ keeps these alive while the callbacks hold weak pointers, so removing an entry is
// enough to make later callbacks and posted tasks find nothing.
struct BrowserFrontEnd::Socket {
  std::shared_ptr<Wt::WServer::LoopbackSocket> ws;
};

BrowserFrontEnd::BrowserFrontEnd(htmlayout::Document& doc, htmlayout::GuiLoop& loop, Hooks hooks)
    : doc_(doc), loop_(loop), hooks_(std::move(hooks)) {
  // every change is pushed once the loop has done what it is doing; a box is pushed at once,
  // as the loop then runs nothing but its answer
  doc_.SetChangeListener([this] {
    // Many changes within one task lead to one push. The flag is cleared before Flush() runs, so
    // that a change made from then on posts a new one.
    if (flush_posted_) return;
    flush_posted_ = true;
    loop_.Post([this] {
      flush_posted_ = false;
      Flush();
    });
  });
  // The counter goes up when a box opens and not when it closes; OnMessage compares it to find
  // events that a box has overtaken. The lock ends before Flush(), which takes the same
  // non-recursive mutex.
  loop_.SetBoxListener([this](const std::optional<htmlayout::Box>& box) {
    if (box) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++boxes_opened_;
    }
    Flush();
  });
}

BrowserFrontEnd::~BrowserFrontEnd() { Stop(); }

void BrowserFrontEnd::Start(int port) {
  // Both secrets are made before the server starts, since the request handlers read them without a
  // lock. The token opens the page once; the session value then identifies the browser by cookie.
  token_ = RandomHex(16);
  session_ = RandomHex(16);
  server_ = std::make_unique<Wt::WServer>();
  std::string p = std::to_string(port);
  const char* argv[] = {"gwsetup", "--https-port", p.c_str()};
  server_->setServerConfiguration(3, const_cast<char**>(argv));
  server_->setLoopbackHandler([this](const Wt::Http::Request& in, Wt::Http::Response& out) {
    Reply r = Handle(in.method(), in.path(), in.queryString(), in.headerValue("cookie"));
    out.setStatus(r.status);
    out.setMimeType(r.mime);
    if (!r.cookie.empty()) out.addHeader("Set-Cookie", r.cookie);
    // Replies that set no policy of their own, such as error texts and resources, may load nothing
    // at all.
    out.addHeader("Content-Security-Policy", r.policy.empty() ? "default-src 'none'" : r.policy);
    out.addHeader("Referrer-Policy", "no-referrer");
    out.out() << r.body;
  });
  server_->setLoopbackSocketHandler([this](const Wt::Http::Request& in,
                                           std::shared_ptr<Wt::WServer::LoopbackSocket> ws,
                                           Wt::WServer::LoopbackSocketEvents& events) {
    // A socket needs the right path, the session cookie and the page's own origin. Browsers send
    // the origin in the handshake, so a page from another site is refused even if the cookie came
    // along. Until Start has stored origin_ no socket is accepted.
    std::string origin = Origin();
    if (in.path() != "/ws" || origin.empty() || !Known(in.headerValue("cookie")) || in.headerValue("origin") != origin)
      return false;
    auto s = std::make_shared<Socket>();
    s->ws = std::move(ws);
    // The callbacks below capture this weak pointer; a shared one would keep the socket alive
    // after it has left sockets_.
    std::weak_ptr<Socket> weak = s;
    {
      // Count and insertion share one lock, so two pages connecting at once cannot both take the
      // last place.
      std::lock_guard<std::mutex> lock(mutex_);
      if (sockets_.size() >= kMaxSockets) return false;
      sockets_.push_back(s);
      // a new page starts from the last state at once, then from a fresh one
      if (!last_state_.empty()) s->ws->send(last_state_);
    }
    events.message = [this, weak](const std::string& text) {
      if (auto s = weak.lock()) OnMessage(s, text);
    };
    // If the socket is already gone, lock() gives null, which matches no entry, and nothing is
    // erased.
    events.closed = [this, weak] {
      std::lock_guard<std::mutex> lock(mutex_);
      auto s = weak.lock();
      sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), s), sockets_.end());
    };
    // State() reads the document, which belongs to the loop, so the fresh state is built there and
    // not in this handler. The page may have closed by then, which the weak pointer shows.
    loop_.Post([this, weak] {
      auto s = weak.lock();
      if (!s) return;
      std::string state = State(loop_.OpenBox());
      std::lock_guard<std::mutex> lock(mutex_);
      s->ws->send(state);
    });
    return true;
  });
  // On failure server_ is cleared before the error goes on, so that a later Stop() finds no server
  // to stop.
  try {
    server_->start();
  } catch (const std::exception& e) {
    server_.reset();
    throw std::runtime_error(std::string("cannot serve the wizard on 127.0.0.1:") + p + ": " + e.what());
  }
  // the port is known once the server listens, when requests may already come in
  std::string origin = "http://127.0.0.1:" + std::to_string(server_->httpPort());
  {
    // Handlers may already be asking for origin_ through Origin(), so it is written under the
    // lock.
    std::lock_guard<std::mutex> lock(mutex_);
    origin_ = origin;
  }
  // This address opens the wizard once; after that Handle wants the cookie.
  url_ = origin + "/?token=" + token_;
}

void BrowserFrontEnd::Stop() {
  // Both listeners capture this and would call into a destroyed object if they stayed. They are
  // removed before server_ is looked at, so this does not depend on Start having succeeded.
  if (listening_) {
    doc_.SetChangeListener(nullptr);
    loop_.SetBoxListener(nullptr);
    listening_ = false;
  }
  if (!server_) return;
  // mutex_ is not held here, because the message and close callbacks take it themselves and could
  // otherwise block against the stop.
  server_->stop();
  {
    // the sockets go before the server they belong to
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.clear();
  }
  server_.reset();
}

std::string BrowserFrontEnd::Origin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return origin_;
}

bool BrowserFrontEnd::Known(const std::string& cookie) const {
  // The name must be the one Handle puts into Set-Cookie, or no browser is recognised after its
  // first request.
  return SameSecret(CookieValue(cookie, "vxlsetup"), session_);
}

// Builds the whole picture each time, not a difference, so a page can be drawn from any single
// state. It takes no lock itself, and callers build the text before they lock mutex_ to send it.
std::string BrowserFrontEnd::State(const std::optional<htmlayout::Box>& box) {
  json s;
  s["t"] = "state";
  bool hidden = hooks_.window_hidden && hooks_.window_hidden();
  s["hidden"] = hidden;
  json sheets = json::array();
  for (auto* link : doc_.Select("link")) {
    // A link without media counts as "all"; one for "print" is skipped. The href must also map to
    // the CSS type, so a stylesheet link to a .png is left out.
    std::string rel = link->AttributeOr("rel"), media = link->AttributeOr("media", "all");
    std::string href = link->AttributeOr("href");
    if (rel == "stylesheet" && (media == "all" || media == "screen") && PlainResourcePath(href) &&
        ResourceMime(href).rfind("text/css", 0) == 0)
      sheets.push_back("/res/" + href);
  }
  s["sheets"] = sheets;
  htmlayout::Element* body = doc_.SelectFirst("body");
  // A hidden window or a missing body gives null, on which the page clears its tree.
  s["tree"] = hidden || !body ? json() : Node(body);
  s["box"] = box ? json{{"id", box->id}, {"caption", box->caption}, {"text", box->text}, {"flags", box->flags}}
                 : json();
  return Dump(s);
}

// An unchanged state is not sent again. The last one is kept so that a newly connected page has
// something to draw at once. Storing and sending under one lock means a socket joining meanwhile
// gets either the stored state or this push.
void BrowserFrontEnd::Flush() {
  std::string state = State(loop_.OpenBox());
  std::lock_guard<std::mutex> lock(mutex_);
  if (state == last_state_) return;
  last_state_ = state;
  for (auto& s : sockets_) s->ws->send(state);
}

// Unlike Flush this stores nothing, so a page that connects later does not open an old link or
// print again.
void BrowserFrontEnd::Broadcast(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& s : sockets_) s->ws->send(text);
}

bool BrowserFrontEnd::OpenLink(const std::string& url) {
  std::string head = url.substr(0, 8);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool web = head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
  // Blanks and control characters are refused, which also keeps line breaks out of the log line
  // below. The cast matters where char is signed: without it bytes from 0x80 up would be negative
  // and count as controls.
  bool plain = url.size() <= 2048 && std::none_of(url.begin(), url.end(), [](char c) {
                 return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
               });
  if (!web || !plain) {
    if (hooks_.log) hooks_.log("link not opened (not an http or https address)");
    return false;
  }
  if (hooks_.log) hooks_.log("link opened in the browser: " + url);
  Broadcast(Dump(json{{"t", "open"}, {"url", url}}));
  return true;
}

void BrowserFrontEnd::Print(const std::string& document) {
  uint64_t n;
  {
    // The document is stored before the page is told, as the page answers by fetching /print. The
    // lock must end before Broadcast, which takes it again. The growing number gives each print
    // its own address; Handle serves the latest document whatever the number.
    std::lock_guard<std::mutex> lock(mutex_);
    print_doc_ = document;
    n = ++prints_;
  }
  if (hooks_.log) hooks_.log("the browser prints the licence agreement");
  Broadcast(Dump(json{{"t", "print"}, {"n", n}}));
}

void BrowserFrontEnd::OnMessage(const std::shared_ptr<Socket>& s, const std::string& text) {
  BrowserMessage m;
  std::string error = ReadBrowserMessage(text, &m);
  if (!error.empty()) {
    // not the page's own message: the socket goes, the page's state stays
    if (hooks_.log) hooks_.log("browser message refused, its socket closed: " + error);
    s->ws->close();
    return;
  }
  // An empty error means success. The sequence number goes back with the result, so the page can
  // tell which message it belongs to.
  auto reply = [this](const std::shared_ptr<Socket>& to, uint64_t seq, const std::string& err) {
    if (!err.empty() && hooks_.log) hooks_.log("browser event refused: " + err);
    to->ws->send(Dump(json{{"t", "reply"}, {"n", seq}, {"ok", err.empty()}, {"error", err}}));
  };
  // Answered directly and not posted: while a box is open the loop runs nothing but its answer, so
  // a posted task would wait for the very box it should close.
  if (m.kind == BrowserMessage::Kind::Answer) {
    reply(s, m.seq, loop_.Answer(m.box, m.answer) ? "" : "no such box or answer");
    return;
  }
  // Remembers how many boxes had opened when the event came in. If the count is 3 now and 4 when
  // the task runs, a box has come and perhaps gone in between, which OpenBox() alone would not
  // show. Reading it before asking OpenBox() leaves no gap in which a box could go unnoticed.
  uint64_t boxes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes = boxes_opened_;
  }
  if (loop_.OpenBox()) return reply(s, m.seq, "a message box is open");
  std::weak_ptr<Socket> weak = s;
  // The event waits its turn because the document is changed on the loop. It is applied even if
  // its socket has closed meanwhile; only the reply is then dropped.
  loop_.Post([this, weak, m, boxes, reply] {
    std::string err;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (boxes != boxes_opened_) err = "a message box was open";  // the event was meant for a page under it
    }
    if (err.empty() && hooks_.window_hidden && hooks_.window_hidden()) err = "the window is not shown";
    // Runs after the lock above has ended, since the event may open a box, whose listener takes
    // mutex_.
    if (err.empty()) err = ApplyBrowserEvent(doc_, loop_, m);
    if (auto to = weak.lock()) reply(to, m.seq, err);
  });
}

BrowserFrontEnd::Reply BrowserFrontEnd::Handle(const std::string& method, const std::string& path,
                                               const std::string& query, const std::string& cookie) {
  Reply r;
  auto plain = [&r](int status, const char* text) {
    r.status = status;
    r.mime = "text/plain; charset=utf-8";
    r.body = text;
    return r;
  };
  bool known = Known(cookie);
  // A caller without the cookie gets 403 here too, so it cannot tell a wrong method from a missing
  // session.
  if (method != "GET" && method != "HEAD") return plain(known ? 405 : 403, known ? "method not allowed\n" : "forbidden\n");
  if (path == "/") {
    std::string token = Param(query, "token");
    if (!known) {
      // Testing the token and marking it used happen under one lock, so two requests at the same
      // moment cannot both get the session. Later loads, such as a refresh, pass by the cookie and
      // skip this block.
      std::lock_guard<std::mutex> lock(mutex_);
      if (token_used_ || !SameSecret(token, token_)) return plain(403, "forbidden\n");
      token_used_ = true;
      r.cookie = "vxlsetup=" + session_ + "; Path=/; HttpOnly; SameSite=Strict";
      if (hooks_.log) hooks_.log("browser front end: the page was opened");
    }
    // Origin() locks mutex_ itself, so the block above must have released it.
    std::string origin = Origin();
    std::string port = origin.substr(origin.rfind(':') + 1);
    r.mime = "text/html; charset=utf-8";
    // The shell's script and styles are inline, hence 'unsafe-inline'. frame-src is for the print
    // frame and connect-src for the page's WebSocket on this port.
    r.policy = "default-src 'none'; script-src 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
               "frame-src 'self'; connect-src ws://127.0.0.1:" + port + " ws://localhost:" + port;
    r.body = BrowserShellPage();
    return r;
  }
  if (!known) return plain(403, "forbidden\n");
  if (path.rfind("/res/", 0) == 0) {
    // Drops the five characters of "/res/": "/res/img/a.png" asks for "img/a.png". The loader is
    // called only for a plain path with a known type; every other case ends in the same 404.
    std::string uri = path.substr(5);
    std::string mime = ResourceMime(uri);
    std::optional<std::string> bytes;
    if (PlainResourcePath(uri) && !mime.empty() && hooks_.load) bytes = hooks_.load(uri);
    if (!bytes) return plain(404, "not found\n");
    r.mime = mime;
    r.body = *bytes;
    return r;
  }
  if (path == "/print") {
    // the licence in its print wrapper: our own resource, still drawn without scripts
    std::lock_guard<std::mutex> lock(mutex_);
    // Until Print has run once there is no document to show. The lock is held while copying
    // because Print may replace print_doc_ at the same time.
    if (!prints_) return plain(404, "not found\n");
    r.mime = "text/html; charset=utf-8";
    r.policy = "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'";
    r.body = print_doc_;
    return r;
  }
  return plain(404, "not found\n");
}

}  // namespace setup
