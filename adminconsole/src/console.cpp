/*
 * Runs one browser session of the admin console: it builds the banner, the host tree and the page
 * area, switches languages, and keeps a worker thread for queued tasks. CreateConsole opens the
 * shared settings client first, and the result decides whether the session gets the full window or
 * just an error box. Tree, pages and host trees point at each other, so they are created and
 * destroyed in a fixed order. Shutdown can come from the settings client or from the destructor.
 */
#include "adminconsole/console.h"

#include <Wt/WDialog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "support/trace.h"

namespace ADMIN_WC {

const char* const kApplicationCode = "AdminWebConsole_1.0";
// ISAHostTree::OnTraces compares the sender of each pushed trace with this name and skips the
// others, so it must match the sender's name exactly.
const char* const kIncidentsApplication = "VexlorIncidentsRegistrator_1.0";

namespace {

const char16_t kFile[] = u"adminconsole/console.cpp";

}  // namespace

std::string FirstHostAddress() {
  const char* v = std::getenv("KVD_REMOTE_ADDRESS");
  if (!v || !*v) return "127.0.0.1:2056";
  std::string a = v;
  if (a.compare(0, 8, "0.0.0.0:") == 0) a = "127.0.0.1" + a.substr(7);
  else if (a == "0.0.0.0") a = "127.0.0.1:2056";
  return a;
}

std::string LocalHostName() {
  // The extra zeroed byte is never offered to gethostname, so the name stays terminated even if it
  // fills the buffer.
  char name[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

ISAConsole::ISAConsole(const Wt::WEnvironment& env, bool connected)
    : Wt::WApplication(env), QVN::CQueueThread(std::string()) {
  setCssTheme("polished");
  messageResourceBundle().use("localizedtext", true);
  if (connected) {
    Start();
    // Remembered so that Shutdown stops the thread only when it was really started; the error-box
    // session has none.
    started_ = true;
    CreateViews();
    BuildLayout();
    // Needs the layout first, since it marks one of the language links and redraws the banner.
    SelectInitialLanguage();
    internalPathChanged().connect(this, [this](const std::string& p) { OnInternalPath(p); });
    // Registration comes last, so that a Close from another thread never meets a half-built
    // console.
    CMBSettingsClient::Instance().AddConsole(this);
  } else {
    auto* box = new Wt::WMessageBox(Wt::WString::tr("Error"),
                                    Wt::WString::tr("Unable connect host").arg(CMBSettingsClient::Instance().GetStoreAddress()),
                                    Wt::Critical, Wt::Ok);
    // The box is deleted in a later event, because this callback is still running on its behalf.
    box->exec([this, box](Wt::StandardButton) { post([box]() { delete box; }, box->lifeToken()); });
  }
}

ISAConsole::~ISAConsole() {
  // Leaving the client's set first means Close can no longer pick up this console while it is
  // being torn down.
  CMBSettingsClient::Instance().RemoveConsole(this);
  Shutdown();
  hosts.clear();
  // The tree goes before the holder, because its host trees keep a pointer to the holder.
  delete treeView;
  treeView = nullptr;
  delete holder;
  holder = nullptr;
}

void ISAConsole::Shutdown() {
  // A second caller waits here until the first has finished and then returns at once, so the
  // destructor cannot delete the holder while another thread is still shutting it down.
  std::lock_guard<std::mutex> g(shutdownLock_);
  if (shutDown_.exchange(true)) return;
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ISAConsole::Shutdown");
  if (holder) holder->Shutdown();
  if (started_) Stop(false, true);
}

void ISAConsole::OnMessage(QVN::CMessage* message) {
  if (auto* task = dynamic_cast<ConsoleTask*>(message)) task->Run();
}

std::uint32_t ISAConsole::PostTask(ConsoleTask* task) {
  // After shutdown the task is not queued and the caller gets 1; otherwise the result is that of
  // Push.
  if (shutDown_) return 1;
  return Push(task);
}

// Each object is handed to the next, which fixes the order: holder, tree, first host. Creating the
// host tree also opens its login dialog.
void ISAConsole::CreateViews() {
  holder = new ViewWidgetHolder();
  treeView = new ISATreeView(this, holder);
  const std::string address = CMBSettingsClient::Instance().GetStoreAddress();
  hosts[address] = new ISAHostTree(treeView, holder, address);
}

ISAHostTree* ISAConsole::AddHost(const std::string& address) {
  auto* h = new ISAHostTree(treeView, holder, address);
  // The map is keyed by address, so adding an address again makes the entry point to the newer
  // tree.
  hosts[address] = h;
  return h;
}

void ISAConsole::ForgetHost(ISAHostTree* host) { hosts.erase(host->GetAddress()); }

void ISAConsole::AddCssRules() {
  auto& css = styleSheet();
  css.addRule(".lang", "font-size: smaller; cursor: pointer; color: blue; text-decoration: underline;");
  css.addRule(".langcurrent", "font-size: smaller; cursor: default; font-weight: bold; color: blue; text-decoration: underline;");
  css.addRule(".link-enabled", "font-size: medium; font-weight: normal; cursor: pointer; color: blue; text-decoration: underline;");
  css.addRule(".link-disabled", "font-size: medium; font-weight: normal; cursor: default; color: blue; text-decoration: none;");
  css.addRule(".linkitem", "font-size: large; font-weight: normal; cursor: pointer; color: blue; text-decoration: none;");
  css.addRule(".header", "font-size: large; color: blue; background-image: url(icons/header_bgr.png); background-repeat: repeat-x;");
  css.addRule(".header-fill", "flex: 1 1 auto; min-width: 0;");
  css.addRule(".invisible", "opacity: 0; filter: alpha(opacity=0);");
  // The window holds the console exactly: the document itself never scrolls, so the banner
  // stays in place and only the tree and the page area beside it scroll, below it.
  css.addRule("html, body", "margin: 0; padding: 0; height: 100%; overflow: hidden;");
  css.addRule(".maindiv", "display: flex; flex-direction: column; height: 100vh; box-sizing: border-box; overflow: hidden;");
  css.addRule(".maindiv > .header", "flex: 0 0 auto;");
  // Without the zero minimum height a flex child would not shrink below its content, and the panes
  // inside could not scroll on their own.
  css.addRule(".console-lower", "flex: 1 1 auto; min-height: 0; align-items: stretch; overflow: hidden;");
  css.addRule(".console-treepane", "flex: 0 0 auto; resize: horizontal; min-width: 120px;");
  css.addRule(".console-treepane .treeview", "height: 100%; border: none;");
  css.addRule(".treeview .Wt-iv-row.Wt-selected", "font-weight: bold;");
  css.addRule(".viewholder", "flex: 1 1 auto; min-width: 0; height: 100%; box-sizing: border-box;");
  css.addRule(".panel", "border: 1px solid #b5c7e7; margin: 4px 0;");
  css.addRule(".panel-title", "display: block; padding: 3px 6px; background: #dde6f5; font-weight: bold; cursor: pointer;");
  css.addRule(".reboot-notice", "color: red; font-size: large;");
  css.addRule(".nowrap", "white-space: nowrap;");
  // A field of a stretched row that keeps its own width at most and gives room when the
  // row is short of it.
  css.addRule(".shrinking-field", "max-width: 240px; min-width: 80px !important;");
  // The Incidents and Quarantine pages' row of dates and buttons is wider than the page
  // beside the tree in a window narrower than 1280 px: there the captions may wrap and a
  // button after Refresh (Export) stands below it, beside the note's row.
  css.addRule("@media (max-width: 1279px) { .window-page .nowrap",
              "white-space: normal; } "
              ".window-page .window-extra { grid-row: 2 / span 1 !important; grid-column: 9 / span 1 !important; } "
              ".window-page .window-note { grid-column: 2 / span 7 !important; } "
              ".window-page input, .window-page button, .window-page select { align-self: center; }");
}

void ISAConsole::BuildLayout() {
  root()->setStyleClass("maindiv");
  // The banner's row spans the window: its background under the image, the space beside
  // it and the links on the right.
  auto* header = new Wt::WContainerWidget(root());
  header->setFlow(Wt::Horizontal);
  header->setStyleClass("header");
  headerBar = new Wt::WContainerWidget(header);
  headerBar->setStyleClass("header-fill");
  new Wt::WImage(Wt::WString::tr("Header").toUTF8(), headerBar);
  AddCssRules();
  auto* right = new Wt::WContainerWidget(header);
  right->setStyleClass("header");
  right->setFlow(Wt::Horizontal);
  logoutText = new Wt::WText(Wt::WString(), Wt::PlainText, right);
  logoutText->setMargin("5px");
  logoutText->setStyleClass("lang");
  logoutText->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnLogoutClicked(); });
  auto* languages = new Wt::WContainerWidget(right);
  languages->setFlow(Wt::Horizontal);
  // The order matters: SelectInitialLanguage picks a link by index, 0 for en, 1 for ru and 2 for
  // fr. The link's text is also the locale code that OnLanguageClicked sets.
  for (const char* code : {"en", "ru", "fr"}) {
    auto* t = new Wt::WText(Wt::WString(code), Wt::PlainText, languages);
    t->setMargin("5px");
    t->setStyleClass("lang");
    t->clicked().connect(this, [this, t](const Wt::WMouseEvent&) { OnLanguageClicked(t); });
    languageLinks.push_back(t);
  }
  // The target stays empty until RefreshHeader replaces the anchor with one for the chosen
  // language.
  helpLink = new Wt::WAnchor("", Wt::WString::tr("Help"), right);
  helpLink->setToolTip(Wt::WString::tr("Help"));
  helpLink->setTarget(true);

  // The lower row takes the rest of the window: the tree on the left (its border can be
  // dragged), the page area beside it, each scrolling on its own.
  auto* lower = new Wt::WContainerWidget(root());
  lower->setFlow(Wt::Horizontal);
  lower->setStyleClass("console-lower");
  auto* left = new Wt::WContainerWidget(lower);
  left->setStyleClass("console-treepane");
  left->resize("260px", "");
  left->setOverflow("auto");
  left->addWidget(treeView);
  lower->addWidget(holder);
}

// Image path and help target are turned into plain strings here and do not follow a later change
// of language, so this must run after each setLocale.
void ISAConsole::RefreshHeader() {
  headerBar->clear();
  new Wt::WImage(Wt::WString::tr("Header").toUTF8(), headerBar);
  // The anchor's target follows the language: a new anchor in the same place.
  Wt::WContainerWidget* parent = dynamic_cast<Wt::WContainerWidget*>(helpLink->parent());
  if (parent) {
    // The help link was the last child of its container, so the new one, added at the end, lands
    // in the same place.
    delete helpLink;
    helpLink = new Wt::WAnchor(Wt::WString::tr("Help path").toUTF8(), Wt::WString::tr("Help"), parent);
    helpLink->setToolTip(Wt::WString::tr("Help"));
    helpLink->setTarget(true);
  }
}

void ISAConsole::SelectInitialLanguage() {
  const std::string& stored = CMBSettingsClient::Instance().GetCurrentLocale();
  std::size_t current = 0;
  if (stored == "eng") {
    setLocale("en");
  } else if (stored == "rus") {
    setLocale("ru");
    current = 1;
  } else if (stored == "fr") {
    setLocale("fr");
    current = 2;
  } else if (locale().compare(0, 2, "ru") == 0) {
    // With no known stored locale the session keeps the one it has and only the highlight is
    // chosen: "ru-RU" marks the second link, others the first.
    current = 1;
  }
  languageLinks[current]->setStyleClass("langcurrent");
  RefreshHeader();
  if (treeView) treeView->FitNames();
}

void ISAConsole::OnLanguageClicked(Wt::WText* link) {
  for (auto* l : languageLinks) l->setStyleClass("lang");
  setLocale(link->text().toUTF8());
  link->setStyleClass("langcurrent");
  RefreshHeader();
  // The tree's names in the new language read whole.
  if (treeView) treeView->FitNames();
}

void ISAConsole::SetLogoutUser(const std::string& user) {
  logoutText->setText(Wt::WString::tr("Logout").arg(Wt::WString("(" + user + ")")));
}

void ISAConsole::OnLogoutClicked() {
  // The caption reuses the text of the logout link, with its user placeholder filled by nothing.
  Wt::WMessageBox::show(Wt::WString::tr("Logout").arg(Wt::WString("")), Wt::WString::tr("Are you sure?"),
                        Wt::Ok | Wt::Cancel, [](Wt::StandardButton b) {
                          if (b != Wt::Ok) return;
                          if (Wt::WApplication* app = Wt::WApplication::instance()) {
                            app->quit();
                            app->redirect("/admin");
                          }
                        });
}

void ISAConsole::OnInternalPath(const std::string& path) {
  if (treeView) treeView->SelectPath(path);
}

// Called for each new session. Open connects for the first one and simply answers for later ones;
// a failure still returns a console, which then shows the error box.
Wt::WApplication* CreateConsole(const Wt::WEnvironment& env) {
  const bool connected = CMBSettingsClient::Instance().Open();
  auto* app = new ISAConsole(env, connected);
  app->setTitle("Vexlor Admin Web Console");
  app->refresh();
  return app;
}

}  // namespace ADMIN_WC
