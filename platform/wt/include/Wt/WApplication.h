// One browser session's application: its widget tree, texts, paths and server push.
#pragma once
#include <Wt/WEnvironment.h>
#include <Wt/WWidget.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Wt {

namespace detail {
class Session;
}

// Message bundles: XML files of <message id="key">text</message> elements under a
// <messages> root, looked up by key. "name" loads "name.xml", or "name_<lang>.xml" first
// when the locale asks for a language that has its own file.
class WMessageResourceBundle {
 public:
  void use(const std::string& path, bool loadInMemory = true);
  // The text of key for a locale; false when no bundle has it.
  bool resolve(const std::string& key, const std::string& locale, std::string& out) const;

 private:
  struct Bundle {
    std::string path;
    std::map<std::string, std::map<std::string, std::string>> byLocale;  // "" = default
  };
  void load(Bundle& b, const std::string& locale) const;
  mutable std::vector<Bundle> bundles_;
};

// Style rules added by the application, sent with the page.
class WCssStyleSheet {
 public:
  void addRule(const std::string& selector, const std::string& declarations);
  const std::vector<std::pair<std::string, std::string>>& rules() const { return rules_; }

 private:
  friend class WApplication;
  std::vector<std::pair<std::string, std::string>> rules_;
  bool changed_ = false;
};

// A piece of script bound to the browser, run there by exec() or an event.
class JSlot {
 public:
  JSlot(const std::string& js, WWidget* owner = nullptr);
  void setJavaScript(const std::string& js) { js_ = js; }
  const std::string& javaScript() const { return js_; }
  // Runs the script in the browser now (with the owner's element as "o").
  void exec();

 private:
  std::string js_;
  WWidget* owner_;
};

// An outside text as a JavaScript string literal: the only way server-authored script
// carries outside text. Escapes quotes, backslashes, controls, "<", ">", "&" and the
// line separators, so that the literal is safe inside a script element too.
std::string jsStringLiteral(const std::string& text, char delimiter = '\'');

class WApplication : public WObject {
 public:
  explicit WApplication(const WEnvironment& env);
  ~WApplication() override;

  // The application of the session whose event or update lock this thread is in.
  static WApplication* instance();
  const WEnvironment& environment() const { return env_; }
  WContainerWidget* root() const { return root_; }

  void setTitle(const WString& title);
  const WString& title() const { return title_; }
  void useStyleSheet(const std::string& url);
  WCssStyleSheet& styleSheet() { return styleSheet_; }
  void setCssTheme(const std::string& theme);
  void setBodyClass(const std::string& cls);

  WMessageResourceBundle& messageResourceBundle() { return bundle_; }
  // Changes the locale and re-renders every localised text.
  void setLocale(const std::string& locale);
  const std::string& locale() const { return locale_; }
  // Re-renders every localised text (after a bundle was added).
  virtual void refresh();

  // Internal paths: the part of the URL below the entry point. setInternalPath changes
  // the browser's address (a history entry); with emitChange the signal fires too.
  // Back, forward and deep links fire internalPathChanged.
  std::string internalPath() const { return internalPath_; }
  void setInternalPath(const std::string& path, bool emitChange = false);
  Signal<std::string>& internalPathChanged() { return internalPathChanged_; }
  std::string bookmarkUrl(const std::string& internalPath) const;
  // The next path segment below base in the internal path, or empty.
  std::string internalPathNextPart(const std::string& base) const;

  // Ends the session after the current event (the browser is told it is gone).
  void quit();
  bool isQuited() const { return quited_; }
  void redirect(const std::string& url);

  // Server push: with updates enabled, changes made under an UpdateLock from any thread
  // reach the browser at triggerUpdate.
  void enableUpdates(bool enabled = true);
  bool updatesEnabled() const { return updatesEnabled_; }
  void triggerUpdate();

  // Script run in the browser after the current update.
  void doJavaScript(const std::string& js, bool afterLoaded = true);
  // Posts f as a later event of this session (dropped when the session ends first or
  // the guard's object is gone).
  void post(std::function<void()> f, std::weak_ptr<void> guard = {});

  std::string sessionId() const;
  // Called at log-in: the session gets a new browser key (its cookie), which the page
  // fetches at once; the key it had before no longer reaches it. A session that has not
  // called it counts as not logged in (it ends sooner and makes room for new ones).
  void changeSessionId();
  // The folder of the application's files (the server's application root, ending in "/").
  std::string appRoot() const;
  std::string docRoot() const;
  void setTwoPhaseRenderingThreshold(int) {}

  // Taken by any thread that touches the session's widgets outside its events. Re-entrant
  // on a thread that holds it already; fails at once when the session is ending, or after
  // the server's bounded wait.
  class UpdateLock {
   public:
    explicit UpdateLock(WApplication* app);
    ~UpdateLock();
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    std::shared_ptr<detail::Session> session_;
    bool ok_ = false;
    WApplication* prev_ = nullptr;
  };

  // Called when the session ends, before the application is deleted.
  virtual void finalize() {}

  // --- the layer's own use ---
  detail::Session* session() const { return session_; }
  void bindSession(detail::Session* s) { session_ = s; }
  void widgetCreated(WWidget* w);
  void widgetDeleted(WWidget* w);
  void propsChanged(WWidget* w);
  // w->prepareRender() runs before the next snapshot or update is taken.
  void scheduleRender(WWidget* w);
  void runPendingRenders();
  void kidsChanged(WWidget* w);
  void detached(WWidget* w);
  WWidget* findWidget(const std::string& id) const;
  WContainerWidget* overlayLayer() const { return overlay_; }
  void addOverlay(WWidget* w);
  // The full page for a (re)connected browser.
  Json snapshot();
  // The changes since the last snapshot or update; null when there are none.
  Json takeUpdate();
  // Sets the current application of this thread; returns the previous one.
  static WApplication* setInstance(WApplication* a);
  void markAllTexts();
  void clientInternalPath(const std::string& path);

 private:
  void renderNode(WWidget* w, Json& out);
  bool attached(const WWidget* w) const;
  void unsend(WWidget* w);
  WEnvironment env_;
  detail::Session* session_ = nullptr;
  WContainerWidget* top_ = nullptr;
  WContainerWidget* root_ = nullptr;
  WContainerWidget* overlay_ = nullptr;
  WString title_;
  bool titleChanged_ = true;
  std::vector<std::string> styleSheets_;
  size_t styleSheetsSent_ = 0;
  WCssStyleSheet styleSheet_;
  size_t rulesSent_ = 0;
  std::string bodyClass_;
  bool bodyChanged_ = false;
  WMessageResourceBundle bundle_;
  std::string locale_;
  std::string internalPath_ = "/";
  bool pathChanged_ = false;
  Signal<std::string> internalPathChanged_;
  bool quited_ = false;
  std::string redirect_;
  bool updatesEnabled_ = false;
  std::vector<std::string> scripts_;
  std::map<std::string, WWidget*> widgets_;
  std::set<WWidget*> dirtyProps_, dirtyKids_, detached_;
  std::set<WWidget*> pendingRender_;
};

}  // namespace Wt
