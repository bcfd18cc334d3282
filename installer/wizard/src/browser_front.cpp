// The browser front end: a loopback server, the snapshot of the tree and the user's events.
#include "instwizard/browser_front.h"

#include <Wt/WResource.h>
#include <Wt/WServer.h>
#include <sys/random.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "instwizard/script.h"

namespace setup {
namespace {

using json = nlohmann::json;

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

// The tags and attributes the page may draw; any other tag is drawn as a span.
const std::set<std::string> kTags = {"div", "span", "p", "a", "button", "input", "label", "h1", "h2", "h3",
                                     "h4", "ul", "ol", "li", "table", "thead", "tbody", "tr", "td", "th",
                                     "br", "b", "i", "strong", "em", "small", "pre", "hr", "textarea"};
const std::set<std::string> kAttributes = {"id", "class", "type", "name", "title", "colspan", "rowspan",
                                           "maxlength", "size", "dir", "lang", "for"};

json Node(const htmlayout::Element* e) {
  if (e->IsText()) return json{{"x", e->Text()}};
  json n;
  n["u"] = e->Uid();
  n["t"] = kTags.count(e->Tag()) ? e->Tag() : "span";
  json a = json::object();
  for (const auto& name : kAttributes)
    if (auto v = e->Attribute(name)) a[name] = *v;
  n["a"] = a;
  n["w"] = static_cast<int>(e->Kind());
  if (!e->IsShown()) {
    n["h"] = true;  // nothing of a hidden part goes to the browser
    n["k"] = json::array();
    return n;
  }
  if (!e->IsEnabled()) n["d"] = true;
  auto kind = e->Kind();
  if (kind == htmlayout::WidgetKind::CheckBox || kind == htmlayout::WidgetKind::Radio) n["c"] = e->IsChecked();
  if (kind == htmlayout::WidgetKind::Edit) n["v"] = e->Value();  // a password's value stays here
  json kids = json::array();
  if (e->Tag() != "style" && e->Tag() != "script" && e->Tag() != "head")
    for (const auto& c : e->Children()) kids.push_back(Node(c.get()));
  n["k"] = kids;
  return n;
}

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
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

BrowserFrontEnd::BrowserFrontEnd(htmlayout::Document& doc, htmlayout::GuiLoop& loop, Hooks hooks)
    : doc_(doc), loop_(loop), hooks_(std::move(hooks)) {}

BrowserFrontEnd::~BrowserFrontEnd() { Stop(); }

void BrowserFrontEnd::Start(int port) {
  token_ = RandomHex(16);
  session_ = RandomHex(16);
  server_ = std::make_unique<Wt::WServer>();
  std::string p = std::to_string(port);
  const char* argv[] = {"gwsetup", "--https-port", p.c_str()};
  server_->setServerConfiguration(3, const_cast<char**>(argv));
  server_->setLoopbackHandler([this](const Wt::Http::Request& in, Wt::Http::Response& out) {
    Reply r = Handle(in.method(), in.path(), in.queryString(), in.headerValue("cookie"), in.headerValue("origin"),
                     in.body());
    out.setStatus(r.status);
    out.setMimeType(r.mime);
    if (!r.cookie.empty()) out.addHeader("Set-Cookie", r.cookie);
    out.addHeader("Content-Security-Policy",
                  "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'");
    out.addHeader("Referrer-Policy", "no-referrer");
    out.out() << r.body;
  });
  try {
    server_->start();
  } catch (const std::exception& e) {
    server_.reset();
    throw std::runtime_error(std::string("cannot serve the wizard on 127.0.0.1:") + p + ": " + e.what());
  }
  origin_ = "http://127.0.0.1:" + std::to_string(server_->httpPort());
  url_ = origin_ + "/?token=" + token_;
}

void BrowserFrontEnd::Stop() {
  if (server_) server_->stop();
  server_.reset();
}

// Runs fn on the loop's thread and gives its result; none when the loop does not take it in
// time or a box it opened holds the loop (the result is then dropped).
std::optional<std::string> BrowserFrontEnd::OnLoop(const std::function<std::string()>& fn) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto f = done->get_future();
  loop_.Post([fn, done] { done->set_value(fn()); });
  for (int i = 0; i < 400; ++i) {
    if (f.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return f.get();
    if (loop_.OpenBox()) return std::nullopt;
  }
  return std::nullopt;
}

std::string BrowserFrontEnd::Snapshot() {
  json s;
  bool hidden = hooks_.window_hidden && hooks_.window_hidden();
  s["hidden"] = hidden;
  s["tree"] = hidden ? json() : Node(doc_.Root());
  return s.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string BrowserFrontEnd::Event(const std::string& body) {
  json ev = json::parse(body, nullptr, false, true);
  if (ev.is_discarded() || !ev.is_object() || !ev.contains("u") || !ev["u"].is_number_unsigned() ||
      !ev.contains("e") || !ev["e"].is_string())
    return "bad event";
  if (hooks_.window_hidden && hooks_.window_hidden()) return "the window is not shown";
  htmlayout::Element* e = doc_.FindByUid(ev["u"].get<uint64_t>());
  std::string refused = RefuseUserEvent(doc_, loop_, e);
  if (!refused.empty()) return refused;
  std::string kind = ev["e"].get<std::string>();
  std::string value = ev.contains("v") && ev["v"].is_string() ? ev["v"].get<std::string>() : "";
  bool ok = false;
  if (kind == "click") ok = doc_.UserClick(e);
  else if (kind == "check") ok = e->IsChecked() == (value == "yes") || doc_.UserSetChecked(e, value == "yes");
  else if (kind == "value") ok = value.size() <= 4096 && doc_.UserSetValue(e, value);
  else if (kind == "choose") ok = doc_.UserChoose(e, value);
  else return "unknown event " + kind;
  return ok ? "" : "the element does not take " + kind;
}

BrowserFrontEnd::Reply BrowserFrontEnd::Handle(const std::string& method, const std::string& path,
                                               const std::string& query, const std::string& cookie,
                                               const std::string& origin, const std::string& body) {
  Reply r;
  bool known = SameSecret(CookieValue(cookie, "vxlsetup"), session_);
  if (path == "/" && method == "GET") {
    std::string token = Param(query, "token");
    if (!known) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (token_used_ || !SameSecret(token, token_)) {
        r.status = 403;
        r.mime = "text/plain; charset=utf-8";
        r.body = "forbidden\n";
        return r;
      }
      token_used_ = true;
      r.cookie = "vxlsetup=" + session_ + "; Path=/; HttpOnly; SameSite=Strict";
      if (hooks_.log) hooks_.log("browser front end: the page was opened");
    }
    r.mime = "text/html; charset=utf-8";
    r.body = BrowserShellPage();
    return r;
  }
  if (!known) {
    r.status = 403;
    r.mime = "text/plain; charset=utf-8";
    r.body = "forbidden\n";
    return r;
  }
  if (path == "/state" && method == "GET") {
    json box = nullptr;
    if (auto b = loop_.OpenBox())
      box = json{{"id", b->id}, {"caption", b->caption}, {"text", b->text}, {"flags", b->flags}};
    std::string snap = R"({"hidden":false,"tree":null})";
    if (box.is_null())
      if (auto got = OnLoop([this] { return Snapshot(); })) snap = *got;
    json s = json::parse(snap, nullptr, false);
    if (s.is_discarded()) s = json::object();
    s["box"] = box;
    r.body = s.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
  }
  if (method == "POST" && (path == "/event" || path == "/answer")) {
    if (origin != origin_) {
      r.status = 403;
      r.mime = "text/plain; charset=utf-8";
      r.body = "forbidden\n";
      return r;
    }
    std::string error;
    if (path == "/answer") {
      json a = json::parse(body, nullptr, false, true);
      if (a.is_discarded() || !a.is_object() || !a.contains("id") || !a["id"].is_number_unsigned() ||
          !a.contains("answer") || !a["answer"].is_number_integer() ||
          !loop_.Answer(a["id"].get<uint64_t>(), a["answer"].get<int>()))
        error = "no such box or answer";
    } else if (auto got = OnLoop([this, body] { return Event(body); })) {
      error = *got;
    } else if (!loop_.OpenBox()) {
      error = "the wizard did not take the event";
    }
    if (!error.empty()) {
      if (hooks_.log) hooks_.log("browser event refused: " + error);
      r.status = 409;
    }
    r.body = json{{"ok", error.empty()}, {"error", error}}.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
  }
  r.status = 404;
  r.mime = "text/plain; charset=utf-8";
  r.body = "not found\n";
  return r;
}

}  // namespace setup
