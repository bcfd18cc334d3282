/*
 * Holds one application's widget tree, texts, styles, internal path and queued scripts, and turns
 * them into JSON messages. Setters and the tree's bookkeeping only record what changed. snapshot()
 * then writes out the whole page, while takeUpdate() writes just the recorded differences; both
 * clear those records, run pending renders first and make this application the current one
 * meanwhile. The sent_ flag on widgets links the two: a widget with it set can be named by id, one
 * without it must be written out in full.
 */
#include <Wt/WApplication.h>
#include <Wt/WServer.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "internal.h"
#include "server_core.h"
#include "session.h"

namespace Wt {

namespace {
// One pointer per thread, so threads working on different applications don't disturb each other.
// It owns nothing; snapshot(), takeUpdate() and UpdateLock put the former value back when they
// finish.
thread_local WApplication* t_current = nullptr;

class TopContainer : public WContainerWidget {
 public:
  explicit TopContainer(const char* kind) : kind_(kind) {}
  const char* kind() const override { return kind_; }

 private:
  // Kept as a bare pointer, so the text must outlive the widget; the string literals passed below
  // do.
  const char* kind_;
};
}  // namespace

namespace internal {
bool attachedToPage(const WWidget* w) {
  WApplication* a = w->app();
  if (!a) return false;
  const WWidget* top = w;
  while (top->parentWidget()) top = top->parentWidget();
  // The root's parent is the page's top container, so a widget is on the page when its parent
  // chain ends there. A null root, or a chain that ends elsewhere, gives false.
  return a->root() && top == a->root()->parentWidget();
}
}  // namespace internal

// ---------------------------------------------------------------- strings for script

std::string jsStringLiteral(const std::string& text, char delimiter) {
  std::string out(1, delimiter);
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned matters here: as a negative char, a byte above 0x7f would pass the c < 0x20 test
    // and index hex out of range.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(delimiter) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' || c < 0x20 || c == 0x7f) {
      // Both quotes are escaped whichever delimiter is in use. For '<', 0x3c, the high half gives
      // '3' and the low half 'c', so a<b comes out as a\x3cb.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Script engines before ES2019
      // take them as line ends, which would break the literal. The two extra bytes are skipped
      // because the escape stands for all three.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += delimiter;
  return out;
}

// ---------------------------------------------------------------- bundles and styles

void WMessageResourceBundle::use(const std::string& path, bool) {
  Bundle b;
  b.path = path;
  bundles_.push_back(std::move(b));
}

// Fills the texts of one locale on first use. With path "msg" and locale "de" it reads msg_de.xml;
// an empty locale reads msg.xml.
void WMessageResourceBundle::load(Bundle& b, const std::string& locale) const {
  if (b.byLocale.count(locale)) return;
  // The entry is made before the file is read, so a missing or unreadable file leaves an empty map
  // and is not tried again on every lookup.
  auto& m = b.byLocale[locale];
  std::string file = b.path + (locale.empty() ? "" : "_" + locale) + ".xml";
  pugi::xml_document doc;
  if (!doc.load_file(file.c_str())) return;
  for (pugi::xml_node n : doc.child("messages").children("message")) {
    std::string id = n.attribute("id").as_string();
    if (id.empty()) continue;
    std::string text;
    for (pugi::xml_node c : n.children()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
      else {
        // Markup inside a message is kept as text (the widget's format decides).
        struct W : pugi::xml_writer {
          std::string s;
          void write(const void* d, size_t n) override { s.append(static_cast<const char*>(d), n); }
        } w;
        c.print(w, "", pugi::format_raw);
        text += w.s;
      }
    }
    // emplace keeps the first text when an id occurs twice in a file.
    m.emplace(id, text);
  }
}

// Goes from the exact locale to the general one: "de-AT" tries "de-AT", "de" and then the files
// without a suffix. The locale is the outer loop, so an exact match in an early bundle beats a
// "de" text in a later one. When nothing matches, out is left untouched.
bool WMessageResourceBundle::resolve(const std::string& key, const std::string& locale,
                                     std::string& out) const {
  std::vector<std::string> tries;
  if (!locale.empty()) {
    tries.push_back(locale);
    size_t dash = locale.find_first_of("-_");
    if (dash != std::string::npos) tries.push_back(locale.substr(0, dash));
  }
  tries.push_back("");
  for (const std::string& loc : tries) {
    // Within one locale the bundle added last is asked first, so it can override texts of earlier
    // ones.
    for (auto it = bundles_.rbegin(); it != bundles_.rend(); ++it) {
      load(*it, loc);
      auto& m = it->byLocale[loc];
      auto f = m.find(key);
      if (f != m.end()) {
        out = f->second;
        return true;
      }
    }
  }
  return false;
}

void WCssStyleSheet::addRule(const std::string& selector, const std::string& declarations) {
  rules_.emplace_back(selector, declarations);
  changed_ = true;
}

JSlot::JSlot(const std::string& js, WWidget* owner) : js_(js), owner_(owner) {}

void JSlot::exec() {
  WApplication* a = owner_ ? owner_->app() : WApplication::instance();
  if (!a) return;
  std::string el = owner_ ? owner_->jsRef() : "null";
  // The line break before the closing brace keeps a trailing // comment in js_ from swallowing it.
  a->doJavaScript("(function(o){" + js_ + "\n})(" + el + ");");
}

// ---------------------------------------------------------------- WApplication

WApplication::WApplication(const WEnvironment& env) : env_(env) {
  // This application stays the current one, so that what the constructors of
  // derived applications create belongs to it (never to the session that ran
  // last on this thread).
  setInstance(this);
  top_ = new TopContainer("page");
  top_->setParent(this);
  top_->attachToApp(this);
  root_ = new WContainerWidget(top_);
  root_->addStyleClass("Wt-root");
  overlay_ = new TopContainer("overlay");
  top_->addWidget(overlay_);
  internalPath_ = env.internalPath().empty() ? "/" : env.internalPath();
  locale_ = env.locale();
}

WApplication::~WApplication() {
  // Children are deleted with this application current and while its maps still exist, since
  // widgetDeleted() works on them.
  WApplication* prev = setInstance(this);
  deleteChildren();
  widgets_.clear();
  // If this application was already the current one, restoring it would leave a dangling pointer,
  // so the thread ends up with none.
  setInstance(prev == this ? nullptr : prev);
}

WApplication* WApplication::instance() { return t_current; }

WApplication* WApplication::setInstance(WApplication* a) {
  WApplication* p = t_current;
  t_current = a;
  return p;
}

void WApplication::setTitle(const WString& title) {
  title_ = title;
  titleChanged_ = true;
}

void WApplication::useStyleSheet(const std::string& url) {
  if (std::find(styleSheets_.begin(), styleSheets_.end(), url) == styleSheets_.end())
    styleSheets_.push_back(url);
}

// Shares the single body class with setBodyClass(), so whichever is called last replaces the
// other's value.
void WApplication::setCssTheme(const std::string& theme) { setBodyClass(theme); }

void WApplication::setBodyClass(const std::string& cls) {
  bodyClass_ = cls;
  bodyChanged_ = true;
}

void WApplication::setLocale(const std::string& locale) {
  locale_ = locale;
  refresh();
}

// Only marks the title and the texts; the new wording goes out with the next update.
void WApplication::refresh() {
  titleChanged_ = true;
  markAllTexts();
}

void WApplication::markAllTexts() { top_->refreshTexts(); }

// Adds a missing leading slash, so "a/b" becomes "/a/b". An unchanged path does nothing, which
// also stops a slot that sets the same path again from looping.
void WApplication::setInternalPath(const std::string& path, bool emitChange) {
  std::string p = path.empty() || path[0] != '/' ? "/" + path : path;
  if (p == internalPath_) return;
  internalPath_ = p;
  pathChanged_ = true;
  if (emitChange) internalPathChanged_.emit(internalPath_);
}

// Unlike setInternalPath(), this leaves pathChanged_ alone, so the next update doesn't echo the
// path back.
void WApplication::clientInternalPath(const std::string& path) {
  if (path == internalPath_) return;
  internalPath_ = path;
  internalPathChanged_.emit(internalPath_);
}

std::string WApplication::bookmarkUrl(const std::string& internalPath) const {
  std::string base = env_.deploymentPath();
  if (internalPath.empty() || internalPath == "/") return base.empty() ? "/" : base;
  // Drops one of two meeting slashes: "/app/" and "/x" give "/app/x".
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + (internalPath[0] == '/' ? "" : "/") + internalPath;
}

// Returns the path segment right after base, or an empty string when the path isn't below base or
// ends there. For the path "/users/42/edit" and base "/users", the rest is "42/edit/" and the
// result "42".
std::string WApplication::internalPathNextPart(const std::string& base) const {
  std::string b = base;
  if (b.empty() || b.back() != '/') b += '/';
  std::string p = internalPath_;
  // Closing both with a slash makes whole segments compare, so "/users" doesn't match
  // "/usersettings".
  if (p.empty() || p.back() != '/') p += '/';
  if (p.compare(0, b.size(), b) != 0) return std::string();
  std::string rest = p.substr(b.size());
  size_t s = rest.find('/');
  return s == std::string::npos ? rest : rest.substr(0, s);
}

void WApplication::quit() { quited_ = true; }

void WApplication::redirect(const std::string& url) { redirect_ = internal::safeUrl(url); }

void WApplication::enableUpdates(bool enabled) { updatesEnabled_ = enabled; }

void WApplication::triggerUpdate() {
  if (session_) session_->updateTriggered = true;
}

// Scripts queue up in call order and leave with the next snapshot or update.
void WApplication::doJavaScript(const std::string& js, bool) { scripts_.push_back(js); }

void WApplication::post(std::function<void()> f, std::weak_ptr<void> guard) {
  auto s = detail::sessionOf(this);
  if (!s) return;
  // Tells "no guard given" from "guard already gone". An expired weak_ptr still differs in
  // ownership from a default one, whereas expired() is true for both. Without this test, events
  // posted without a guard would never run.
  bool guarded = guard.owner_before(std::weak_ptr<void>()) || std::weak_ptr<void>().owner_before(guard);
  s->post([f = std::move(f), guard, guarded]() {
    if (guarded && guard.expired()) return;
    f();
  });
}

std::string WApplication::sessionId() const { return session_ ? session_->id : std::string(); }

void WApplication::changeSessionId() {
  if (!session_ || !session_->core) return;
  // Only prepares the change: the id is not altered here. The script has to reach the page first,
  // which then sends the ticket back in a request of its own.
  const std::string ticket = session_->core->prepareRekey(session_);
  doJavaScript("fetch('/_wt/key/" + ticket +
               "',{method:'POST',credentials:'same-origin',headers:{'X-Wt-Token':"
               "document.querySelector('meta[name=\"wt-token\"]').content}});");
}

std::string WApplication::appRoot() const {
  WServer* s = WServer::instance();
  return s ? s->appRoot() : std::string("./");
}

std::string WApplication::docRoot() const {
  WServer* s = WServer::instance();
  return s ? s->docRoot() : std::string("./");
}

// ---------------------------------------------------------------- the tree's bookkeeping

void WApplication::widgetCreated(WWidget* w) { widgets_[w->id()] = w; }

void WApplication::widgetDeleted(WWidget* w) {
  auto it = widgets_.find(w->id());
  // The entry goes only if it still points to this widget; another one may have registered under
  // the same id since.
  if (it != widgets_.end() && it->second == w) widgets_.erase(it);
  // These sets hold bare pointers that takeUpdate() and runPendingRenders() follow, so a deleted
  // widget must leave all of them.
  dirtyProps_.erase(w);
  dirtyKids_.erase(w);
  detached_.erase(w);
  pendingRender_.erase(w);
}

void WApplication::scheduleRender(WWidget* w) { pendingRender_.insert(w); }

void WApplication::runPendingRenders() {
  // One at a time: a preparation may delete or schedule other widgets. Bounded, so that
  // one that keeps scheduling itself cannot hold the session.
  for (int n = 0; n < 100000 && !pendingRender_.empty(); ++n) {
    WWidget* w = *pendingRender_.begin();
    // Taken out before the call, so that the widget may schedule itself again or be deleted during
    // prepareRender(). What is left when the bound is reached waits for the next run.
    pendingRender_.erase(pendingRender_.begin());
    w->prepareRender();
  }
}

void WApplication::propsChanged(WWidget* w) { dirtyProps_.insert(w); }
void WApplication::kidsChanged(WWidget* w) { dirtyKids_.insert(w); }
void WApplication::detached(WWidget* w) { detached_.insert(w); }

WWidget* WApplication::findWidget(const std::string& id) const {
  auto it = widgets_.find(id);
  return it == widgets_.end() ? nullptr : it->second;
}

void WApplication::addOverlay(WWidget* w) {
  w->attachToApp(this);
  // Appended at the end, after the overlays already there.
  overlay_->insertRenderChild(overlay_->count(), w);
}

bool WApplication::attached(const WWidget* w) const { return internal::attachedToPage(w); }

// Forgets that the subtree was sent. If it comes back to the page, takeUpdate() writes it out in
// full instead of naming ids.
void WApplication::unsend(WWidget* w) {
  w->sent_ = false;
  for (WWidget* k : w->renderChildren()) unsend(k);
}

// Writes a widget and everything below it, marking each one as sent on the way.
void WApplication::renderNode(WWidget* w, Json& out) {
  w->renderProps(out);
  w->sent_ = true;
  Json ch = Json::array();
  for (WWidget* k : w->renderChildren()) {
    Json c;
    renderNode(k, c);
    ch.push_back(std::move(c));
  }
  out["ch"] = std::move(ch);
}

Json WApplication::snapshot() {
  WApplication* prev = setInstance(this);
  runPendingRenders();
  // The receiver starts from nothing, so earlier sent_ marks no longer count; renderNode() sets
  // them again for what is in the tree now.
  unsend(top_);
  Json s;
  s["t"] = "snap";
  s["title"] = title_.toUTF8();
  s["css"] = styleSheets_;
  Json rules = Json::array();
  for (auto& r : styleSheet_.rules()) rules.push_back({r.first, r.second});
  s["rules"] = rules;
  s["path"] = internalPath_;
  s["base"] = env_.deploymentPath();
  s["body"] = bodyClass_;
  renderNode(top_, s["root"]);
  // The tree just written already holds these changes; keeping the records would send them a
  // second time.
  dirtyProps_.clear();
  dirtyKids_.clear();
  detached_.clear();
  titleChanged_ = bodyChanged_ = pathChanged_ = false;
  // Sheets and rules are tracked by count, which works because both lists are only appended to
  // here; a removal or reordering would break it.
  styleSheetsSent_ = styleSheets_.size();
  rulesSent_ = styleSheet_.rules().size();
  if (!scripts_.empty()) {
    s["js"] = scripts_;
    scripts_.clear();
  }
  setInstance(prev);
  return s;
}

// Collects the changes since the last call and forgets them, so the result must be delivered.
// Returns a null Json when there is nothing to tell.
Json WApplication::takeUpdate() {
  WApplication* prev = setInstance(this);
  runPendingRenders();
  Json ops = Json::array();
  // Widgets written in full during this call. sent_ can't tell them apart, as renderNode() has
  // already set it.
  std::set<WWidget*> fresh;
  // Structure first: each changed child list as ids of known elements and new nodes.
  std::vector<WWidget*> kidsList(dirtyKids_.begin(), dirtyKids_.end());
  // Parents nearer the page first, so that new subtrees are sent once, whole.
  auto depth = [](WWidget* w) {
    int d = 0;
    for (; w; w = w->parentWidget()) ++d;
    return d;
  };
  std::sort(kidsList.begin(), kidsList.end(),
            [&](WWidget* a, WWidget* b) { return depth(a) < depth(b); });
  for (WWidget* p : kidsList) {
    // A parent not yet sent goes out whole once its own parent is handled, and one in fresh just
    // did. If a new panel with a label is added to the root, both lists are dirty, but the root's
    // op already carries the panel with its label.
    if (!p->sent_ || fresh.count(p) || !attached(p)) continue;
    Json ch = Json::array();
    for (WWidget* k : p->renderChildren()) {
      if (k->sent_) {
        // The element exists already, so its id is enough; this also covers a widget moved from
        // another parent.
        ch.push_back(k->id());
      } else {
        Json n;
        renderNode(k, n);
        std::vector<WWidget*> st{k};
        while (!st.empty()) {
          WWidget* x = st.back();
          st.pop_back();
          fresh.insert(x);
          for (WWidget* y : x->renderChildren()) st.push_back(y);
        }
        ch.push_back(std::move(n));
      }
    }
    ops.push_back({{"op", "kids"}, {"id", p->id()}, {"ch", std::move(ch)}});
  }
  for (WWidget* w : dirtyProps_) {
    if (!w->sent_ || fresh.count(w) || !attached(w)) continue;
    Json p;
    w->renderProps(p);
    ops.push_back({{"op", "set"}, {"id", w->id()}, {"p", std::move(p)}});
  }
  dirtyProps_.clear();
  dirtyKids_.clear();
  // A widget taken out and put back in the same round is attached again and keeps its element;
  // only those still off the page are forgotten.
  for (WWidget* w : detached_)
    if (!attached(w)) unsend(w);
  detached_.clear();

  Json u;
  if (!ops.empty()) u["ops"] = std::move(ops);
  if (titleChanged_) u["title"] = title_.toUTF8();
  if (styleSheetsSent_ < styleSheets_.size()) {
    // With three sheets of which two were sent, only the third is listed.
    u["css"] = Json(std::vector<std::string>(styleSheets_.begin() + styleSheetsSent_, styleSheets_.end()));
    styleSheetsSent_ = styleSheets_.size();
  }
  if (rulesSent_ < styleSheet_.rules().size()) {
    Json rules = Json::array();
    for (size_t i = rulesSent_; i < styleSheet_.rules().size(); ++i)
      rules.push_back({styleSheet_.rules()[i].first, styleSheet_.rules()[i].second});
    u["rules"] = rules;
    rulesSent_ = styleSheet_.rules().size();
  }
  if (bodyChanged_) u["body"] = bodyClass_;
  if (pathChanged_) u["path"] = internalPath_;
  if (!scripts_.empty()) u["js"] = scripts_;
  if (!redirect_.empty()) u["redirect"] = redirect_;
  // quited_ is not reset below, so every later update repeats it.
  if (quited_) u["quit"] = true;
  titleChanged_ = bodyChanged_ = pathChanged_ = false;
  scripts_.clear();
  redirect_.clear();
  setInstance(prev);
  if (u.empty()) return Json();
  // Set after the empty test, as the type tag alone would make each update look worth sending.
  u["t"] = "upd";
  return u;
}

// ---------------------------------------------------------------- UpdateLock

WApplication::UpdateLock::UpdateLock(WApplication* app) {
  session_ = detail::sessionOf(app);
  if (!session_) return;
  // On failure ok_ is not set and the current application is unchanged, so the destructor has
  // nothing to undo.
  if (!session_->lock(std::chrono::milliseconds(-1))) {
    session_.reset();
    return;
  }
  ok_ = true;
  prev_ = setInstance(app);
}

WApplication::UpdateLock::~UpdateLock() {
  if (!ok_) return;
  // Undone in reverse: first the thread's current application, then the lock.
  setInstance(prev_);
  session_->unlock();
}

}  // namespace Wt
