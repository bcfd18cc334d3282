#include "explorer/explorer.h"

#include <Wt/LoginThrottle.h>

#include <unistd.h>
#include <cstdlib>

#include <Wt/WLayout.h>
#include <Wt/WValidator.h>

#include <algorithm>
#include <sstream>

#include "explorer/display.h"

namespace QVN {
namespace WC {

namespace {


template <class T>
void ReleaseRef(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// A small modal dialog with one text field and Ok/Cancel; then runs with the text on Ok.
void AskText(const std::string& title, const std::string& label, const std::string& initial,
             std::function<void(const std::string&)> then, std::weak_ptr<void> guard) {
  auto* d = new Wt::WDialog(title);
  d->resize("300px", "");
  auto* row = new Wt::WContainerWidget(d->contents());
  row->setFlow(Wt::Horizontal);
  new Wt::WText(label, Wt::PlainText, row);
  auto* edit = new Wt::WLineEdit(initial, row);
  edit->setFocus();
  auto* ok = new Wt::WPushButton("Ok", d->footer());
  auto* cancel = new Wt::WPushButton("Cancel", d->footer());
  ok->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->accept(); });
  cancel->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->reject(); });
  d->enterPressed().connect(d, [d]() { d->accept(); });
  Wt::WApplication* a = Wt::WApplication::instance();
  d->exec([d, edit, then, guard, a](Wt::WDialog::DialogCode code) {
    const std::string text = edit->text().toUTF8();
    if (a) a->post([d]() { delete d; });
    if (code == Wt::WDialog::Accepted && !guard.expired()) then(text);
  });
}

// What the store calls an instance in its groups and in its trace records: its application's
// name ("KVD_1.0" for the instance "KVD"), else the name and its version's major.minor.
std::string RecordedName(MS::InstanceInfo* info) {
  const char* app = info->GetApplicationName();
  if (app && *app) return app;
  const char* name = info->GetInstanceName();
  const char* version = info->GetVersionMajorMinor();
  return std::string(name ? name : "") + "_" + (version ? version : "");
}

// The recorded names of a host's instances, in the store's order; *ok false when the list
// cannot be read. An instance's settings lie in the group of that name, and its trace records
// carry it, so that a trace filter offers these names.
std::vector<std::string> InstanceGroups(MS::SyncClient* sync, bool* ok, std::uint32_t* rc = nullptr) {
  std::vector<std::string> names;
  MS::InstanceInfoList* list = nullptr;
  const std::uint32_t r = sync ? sync->GetInstancesList(&list) : 4;
  if (rc) *rc = r ? r : (list ? 0 : 6);
  *ok = r == 0 && list;
  if (!*ok) return names;
  for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
    if (MS::InstanceInfo* info = list->GetItem(i)) {
      names.push_back(RecordedName(info));
      info->Release();
    }
  }
  list->Release();
  return names;
}

}  // namespace

void ShowErrorBox(const std::string& text, std::function<void()> closed) {
  Wt::WApplication* a = Wt::WApplication::instance();
  if (!a) return;
  auto* box = new Wt::WMessageBox("Error", text, Wt::Critical, Wt::Ok);
  // Ok closes exactly this box, however many are open.
  box->exec([a, box, closed](Wt::StandardButton) {
    a->post([box]() { delete box; }, box->lifeToken());
    if (closed) closed();
  });
}

// ---------------------------------------------------------------- login dialog

LoginDialog::LoginDialog(AuthHandler* handler, std::weak_ptr<void> guard, std::function<void()> cancelled,
                         const std::string& reason)
    : Wt::WDialog("Login to KVD...") {
  resize("300px", "");
  if (!reason.empty()) {
    auto* why = new Wt::WText(reason, Wt::PlainText, contents());
    why->setStyleClass("login-reason");
  }
  auto* grid = new Wt::WContainerWidget(contents());
  auto* r0 = new Wt::WContainerWidget(grid);
  r0->setFlow(Wt::Horizontal);
  new Wt::WText("Login:", Wt::PlainText, r0);
  auto* login = new Wt::WLineEdit(r0);
  auto* r1 = new Wt::WContainerWidget(grid);
  r1->setFlow(Wt::Horizontal);
  new Wt::WText("Password:", Wt::PlainText, r1);
  auto* password = new Wt::WLineEdit(r1);
  password->setEchoMode(Wt::WLineEdit::Password);
  auto* buttons = new Wt::WContainerWidget(grid);
  buttons->setFlow(Wt::Horizontal);
  auto* ok = new Wt::WPushButton("Ok", buttons);
  auto* cancel = new Wt::WPushButton("Cancel", buttons);
  ok->clicked().connect(this, [this](const Wt::WMouseEvent&) { accept(); });
  cancel->clicked().connect(this, [this](const Wt::WMouseEvent&) { reject(); });
  enterPressed().connect(this, [this]() { accept(); });
  login->setFocus();
  Wt::WApplication* a = Wt::WApplication::instance();
  exec([this, a, login, password, handler, guard, cancelled](DialogCode code) {
    const std::string user = login->text().toUTF8(), pass = password->text().toUTF8();
    if (a) a->post([this]() { delete this; }, lifeToken());
    if (guard.expired()) return;
    if (code == Accepted) handler->OnAuth(user, pass);
    else if (cancelled) cancelled();
  });
}

// ---------------------------------------------------------------- tree items

TreeItem::TreeItem(GroupsView* view, HostTree* host, const std::string& text, const std::string& icon,
                   const std::string& path)
    : view_(view), host_(host), text_(text), path_(path) {
  addStyleClass("wc-item");
  auto* row = new Wt::WContainerWidget(this);
  row->setFlow(Wt::Horizontal);
  row->addStyleClass("wc-row");
  toggle_ = new Wt::WText("+", Wt::PlainText, row);
  toggle_->addStyleClass("wc-toggle");
  new Wt::WImage(icon, row);
  label_ = new Wt::WText(text, Wt::PlainText, row);
  label_->addStyleClass("wc-label");
  kids_ = new Wt::WContainerWidget(this);
  kids_->addStyleClass("wc-kids");
  // Each level of the tree stands further to the right than its parent.
  kids_->setMargin("0px 0px 0px 16px");
  kids_->hide();
  toggle_->hide();
  toggle_->clicked().connect(this, [this](const Wt::WMouseEvent&) { view_->OnItemToggled(this); });
  label_->clicked().connect(this, [this](const Wt::WMouseEvent&) { view_->OnItemClicked(this); });
  label_->contextMenu().connect(this, [this](const Wt::WMouseEvent& e) { view_->OnItemContextMenu(this, e); });
}

std::vector<TreeItem*> TreeItem::children() const {
  std::vector<TreeItem*> out;
  for (int i = 0; i < kids_->count(); ++i) out.push_back(static_cast<TreeItem*>(kids_->widget(i)));
  return out;
}

TreeItem* TreeItem::addChild(const std::string& text, const std::string& path) {
  auto* c = new TreeItem(view_, host_, text, "icons/folder.gif", path);
  c->parent_ = this;
  kids_->addWidget(c);
  toggle_->show();
  return c;
}

void TreeItem::clearChildren() {
  for (TreeItem* c : children()) {
    c->clearChildren();
    view_->Forget(c);
  }
  kids_->clear();
  toggle_->hide();
}

void TreeItem::sortChildren() {
  std::vector<TreeItem*> kids = children();
  std::stable_sort(kids.begin(), kids.end(), [](TreeItem* a, TreeItem* b) { return a->text_ < b->text_; });
  for (TreeItem* c : kids) kids_->removeWidget(c);
  for (TreeItem* c : kids) kids_->addWidget(c);
}

void TreeItem::setExpanded(bool on) {
  expanded_ = on;
  kids_->setHidden(!on);
  toggle_->setText(on ? "-" : "+");
}

void TreeItem::setSelected(bool on) {
  if (on)
    label_->addStyleClass("wc-selected");
  else
    label_->removeStyleClass("wc-selected");
}

// ---------------------------------------------------------------- groups view

GroupsView::GroupsView(Explorer* explorer, Wt::WContainerWidget* parent)
    : Wt::WContainerWidget(parent), explorer_(explorer) {
  addStyleClass("groupsview");
}

GroupsView::~GroupsView() = default;

bool GroupsView::RegisterHost(const std::string& address, HostTree* host) {
  return hosts_.emplace(address, host).second;
}

TreeItem* GroupsView::AddHostItem(HostTree* host, const std::string& address) {
  auto* item = new TreeItem(this, host, address, "icons/host.png", "/");
  addWidget(item);
  return item;
}

void GroupsView::OfferLogin(std::function<void()> login) {
  if (login_) return;
  login_ = new Wt::WPushButton("Login...", this);
  login_->clicked().connect(login_, [this, login](const Wt::WMouseEvent&) {
    Wt::WPushButton* b = login_;
    login_ = nullptr;
    b->hide();
    if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([b]() { delete b; }, lifeToken());
    login();
  });
}

void GroupsView::Forget(TreeItem* item) {
  if (selected_ == item) selected_ = nullptr;
}

void GroupsView::Select(TreeItem* item) {
  if (selected_ == item) return;
  if (selected_) selected_->setSelected(false);
  selected_ = item;
  if (!item) return;
  item->setSelected(true);
  item->host()->ShowVariables(item->path());
  item->sortChildren();
}

void GroupsView::OnItemClicked(TreeItem* item) { Select(item); }

void GroupsView::OnItemToggled(TreeItem* item) {
  if (item->isExpanded()) {
    item->setExpanded(false);
    Select(item);
    return;
  }
  // Expanding reads the branch again, so groups made by others appear.
  item->host()->LoadGroups(item, item->path());
  item->setExpanded(true);
}

void GroupsView::OnItemContextMenu(TreeItem* item, const Wt::WMouseEvent& e) {
  Select(item);
  delete menu_;
  menu_ = new Wt::WPopupMenu();
  HostTree* host = item->host();
  const std::string path = item->path();
  if (path == "/") {
    for (const char* t : {"Add host", "Remove host"}) menu_->addItem(t);
    menu_->addSeparator();
  }
  menu_->addItem("Create group");
  menu_->addItem("Create variable");
  if (path != "/") {
    menu_->addItem("Rename group");
    menu_->addItem("Remove group");
  } else {
    menu_->addSeparator();
    Wt::WMenuItem* view = menu_->addItem("View traces");
    view->setCheckable(true);
    view->setChecked(host->IsViewingTraces());
    Wt::WMenuItem* debug = menu_->addItem("Debug traces");
    debug->setCheckable(true);
    debug->setChecked(host->AreDebugTracesOn());
    menu_->addItem("Load traces");
    menu_->addSeparator();
    menu_->addItem("Edit trace filter");
  }
  Wt::WPopupMenu* menu = menu_;
  std::weak_ptr<void> guard = lifeToken();
  menu->exec(e, [this, menu, guard, host, path](Wt::WMenuItem* chosen) {
    if (guard.expired()) return;
    const std::string text = chosen ? chosen->text().toUTF8() : std::string();
    if (menu_ == menu) menu_ = nullptr;
    if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([menu]() { delete menu; }, menu->lifeToken());
    if (text.empty()) return;
    if (text == "Add host") {
      AskText("Add new host...", "Address:", "", [this](const std::string& a) { OnAddHost(a); }, guard);
      return;
    }
    if (text == "Remove host") {
      ConfirmRemoveHost(host);
      return;
    }
    if (text == "Edit trace filter") {
      EditTraceFilter();
      return;
    }
    if (text == "Load traces") {
      if (explorer_->IsLive(host)) host->LoadTraces();
      return;
    }
    if (text == "View traces" || text == "Debug traces") {
      if (!explorer_->IsLive(host)) return;
      if (text == "View traces") host->SetViewTraces(chosen->isChecked());
      else host->SetDebugTraces(chosen->isChecked());
      return;
    }
    // The item may be gone (a reload in between): find it again by its path.
    auto find = [this, host, path]() -> TreeItem* {
      for (int i = 0; i < count(); ++i) {
        auto* top = static_cast<TreeItem*>(widget(i));
        if (top->host() != host) continue;
        std::vector<TreeItem*> stack{top};
        while (!stack.empty()) {
          TreeItem* t = stack.back();
          stack.pop_back();
          if (t->path() == path) return t;
          for (TreeItem* c : t->children()) stack.push_back(c);
        }
      }
      return nullptr;
    };
    if (text == "Create variable") {
      if (explorer_->IsLive(host)) {
        host->ShowVariables(path);
        explorer_->variablesView()->ShowCreateDialog();
      }
      return;
    }
    if (text == "Create group") {
      AskText("Enter new group name...", "Group name:", "", [find, host, path](const std::string& name) {
        if (TreeItem* it = find()) host->CreateGroup(it, path, name);
      }, guard);
    } else if (text == "Rename group") {
      AskText("Enter new group name...", "New group name:", "", [find, host, path](const std::string& name) {
        if (TreeItem* it = find()) host->RenameGroup(it, path, name);
      }, guard);
    } else if (text == "Remove group") {
      auto* d = new Wt::WDialog("Delete group...");
      d->resize("300px", "");
      new Wt::WText("Are you sure?", Wt::PlainText, d->contents());
      auto* ok = new Wt::WPushButton("Ok", d->footer());
      auto* cancel = new Wt::WPushButton("Cancel", d->footer());
      ok->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->accept(); });
      cancel->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->reject(); });
      d->enterPressed().connect(d, [d]() { d->accept(); });
      Wt::WApplication* a = Wt::WApplication::instance();
      d->exec([a, d, find, host, path, guard](Wt::WDialog::DialogCode code) {
        a->post([d]() { delete d; });
        if (code != Wt::WDialog::Accepted || guard.expired()) return;
        if (TreeItem* it = find()) host->RemoveGroup(it, path);
      });
    }
  });
}

void GroupsView::ConfirmRemoveHost(HostTree* host) {
  auto* box = new Wt::WMessageBox("Remove host", "Are you sure?", Wt::Information, Wt::Ok | Wt::Cancel);
  Wt::WApplication* a = Wt::WApplication::instance();
  const std::string address = host->GetAddress();
  std::weak_ptr<void> guard = lifeToken();
  // The box closes whatever the selection; the host is looked up again by its address.
  box->exec([this, a, box, address, guard](Wt::StandardButton b) {
    a->post([box]() { delete box; }, box->lifeToken());
    if (b != Wt::Ok || guard.expired()) return;
    auto it = hosts_.find(address);
    if (it != hosts_.end()) RemoveHost(it->second);
  });
}

void GroupsView::RemoveHost(HostTree* host) {
  hosts_.erase(host->GetAddress());
  host->RemoveHostItem();
  explorer_->RemoveHost(host);
  explorer_->DeleteHost(host);
}

void GroupsView::OnAddHost(const std::string& address) { explorer_->AddHost(address); }

void GroupsView::EditTraceFilter() {
  std::set<std::string> names;
  for (auto& h : hosts_) {
    bool ok = false;
    for (const std::string& n : InstanceGroups(h.second->GetSyncClient(), &ok)) names.insert(n);
    h.second->PauseTraces();
  }
  new TraceFilterEditDialog(explorer_->traceFilter(), names, this, lifeToken());
}

void GroupsView::OnTraceFilterEditDone() {
  for (auto& h : hosts_) h.second->ResumeTraces();
}

// ---------------------------------------------------------------- host tree

HostTree::HostTree(Explorer* explorer, const std::string& address, bool primary)
    : explorer_(explorer), address_(address), primary_(primary), feed_(explorer->traceFeed()) {
  AskLogin();
}

void HostTree::AskLogin() {
  std::function<void()> cancelled;
  if (primary_ && !IsShown()) {
    std::weak_ptr<void> alive = alive_;
    cancelled = [this, alive]() {
      if (!alive.expired() && !IsShown()) explorer_->groupsView()->OfferLogin([this, alive]() {
        if (!alive.expired()) AskLogin();
      });
    };
  }
  // A reload of a logged-in page starts a new session, which has no log-in: the local
  // store's dialog says so, so that the page does not just ask again with no word.
  std::string reason;
  Wt::WApplication* app = Wt::WApplication::instance();
  if (primary_ && !IsShown() && app && app->environment().reloadedAfterLogIn())
    reason = "Your session ended when the page was reloaded. Please log in again.";
  new LoginDialog(this, alive_, cancelled, reason);
}

HostTree::HostTree(Explorer* explorer, const std::string& address, const std::string& login,
                   const std::string& password)
    : explorer_(explorer), address_(address), primary_(false), feed_(explorer->traceFeed()) {
  OnAuth(login, password);
}

HostTree::~HostTree() {
  alive_.reset();
  Release();
}

void HostTree::Release() {
  // No record arrives once this returns (the client's listener lock orders it after a
  // running OnTraces, which never waits for the session).
  if (advised_ && connectionPoints_)
    connectionPoints_->Unadvise(MS::IID_TraceEventsListener, static_cast<MS::TraceEventsListener*>(this));
  advised_ = false;
  if (viewingTraces_ && traceManager_) traceManager_->RemoveNotify();
  viewingTraces_ = false;
  ReleaseRef(traceManager_);
  ReleaseRef(connectionPoints_);
  if (sync_) sync_->Disconnect();
  ReleaseRef(sync_);
  ReleaseRef(container_);
}

bool HostTree::GetUserLevel(const std::string& login, std::uint32_t* level) {
  return WC::GetUserLevel(sync_, login, level);
}

bool HostTree::OnAuth(const std::string& login, const std::string& password) {
  std::uint32_t rc = 0;
  Release();  // a log-in tried again starts from a new connection
  container_ = CreateContainer();
  if (!container_) rc = 7;
  auto get = [this, &rc](const GUID& id, auto** out) {
    if (rc) return;
    IBase* p = nullptr;
    rc = container_->GetInterface(id, &p);
    if (!rc && !p) rc = 4;
    if (!rc) *out = static_cast<std::remove_pointer_t<std::remove_pointer_t<decltype(out)>>*>(p);
  };
  get(MS::IID_SyncClient, &sync_);
  // Guesses are slowed down here, per browser: the store would count them against the
  // console's own account (root's), and lock its local tools out.
  Wt::WApplication* page = Wt::WApplication::instance();
  const std::string browser = page ? page->environment().clientAccount() : std::string();
  Wt::LoginThrottle& throttle = Wt::LoginThrottle::Console();
  const bool throttled = !rc && !login.empty() && !throttle.Allowed(browser, login);
  if (throttled) rc = 8;  // answered as the store answers a refused log-in
  if (!rc) {
    rc = sync_->Connect(address_.c_str(), login.c_str(), password.c_str());
    if (rc == 8 && !login.empty()) throttle.Failed(browser, login);
    if (rc == 0) throttle.Succeeded(browser, login);
  }
  get(MS::IID_SyncTraceManager, &traceManager_);
  get(MS::IID_ConnectionPointContainer, &connectionPoints_);
  if (!rc) {
    std::uint64_t now = 0;
    std::int32_t offset = 0;
    rc = sync_->GetServerTime(&now, &offset);
    if (!rc) offset_ = offset;
  }
  bool admitted = false;
  std::uint32_t level = 0;
  // A level that cannot be read admits nobody.
  if (!rc) admitted = GetUserLevel(login, &level) && (level == 0 || level == 2);
  if (!admitted) {
    // Without the local host the page has nothing else to offer: once its messages are
    // closed, the log-in is asked for again.
    std::function<void()> closed;
    if (primary_ && !IsShown()) {
      auto open = std::make_shared<int>(rc ? 2 : 1);
      std::weak_ptr<void> alive = alive_;
      closed = [this, alive, open]() {
        if (--*open == 0 && !alive.expired()) AskLogin();
      };
    }
    if (rc) ShowErrorBox("Unable to connect to " + address_ + " host!" + ResultText(rc), closed);
    ShowErrorBox("User " + login + " on host " + address_ + " access denied!", closed);
    return false;
  }
  // Logged in: the session gets a new key, so that a key known from before does not reach it.
  if (Wt::WApplication* app = Wt::WApplication::instance()) app->changeSessionId();
  if (feed_ && Wt::WApplication::instance()) feed_->Bind(Wt::WApplication::instance()->sessionId());
  if (connectionPoints_ &&
      connectionPoints_->Advise(MS::IID_TraceEventsListener, static_cast<MS::TraceEventsListener*>(this)) == 0)
    advised_ = true;
  if (!explorer_->groupsView()->RegisterHost(address_, this)) return true;
  item_ = explorer_->groupsView()->AddHostItem(this, address_);
  LoadGroups(item_, "/");
  explorer_->groupsView()->Select(item_);
  item_->setExpanded(true);
  if (primary_)
    explorer_->LoadHosts(level == 0);
  else
    explorer_->StoreHost(address_, login, password);
  return true;
}

void HostTree::OnTraces(MS::TraceManager*, MS::TraceList* list) {
  if (!list || !feed_) return;
  std::vector<TraceItem> items;
  const std::int32_t offset = offset_.load();
  for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
    MS::Trace* t = list->GetItem(i);
    if (!t) continue;
    TraceItem it;
    it.record.time = static_cast<std::int64_t>(t->GetTime());
    it.record.level = t->GetLogLevel();
    it.record.instance = t->GetInstanceName() ? t->GetInstanceName() : "";
    it.record.text = t->GetText() ? t->GetText() : "";
    it.offsetHours = offset;
    it.host = address_;
    items.push_back(std::move(it));
    t->Release();
  }
  feed_->Push(std::move(items));
}

void HostTree::SetViewTraces(bool on) {
  viewingTraces_ = on;
  if (!sync_ || !traceManager_) return;
  if (on) {
    std::uint64_t now = 0;
    std::int32_t offset = 0;
    if (sync_->GetServerTime(&now, &offset) != 0) return;
    offset_ = offset;
    traceManager_->SetNotify();
  } else {
    traceManager_->RemoveNotify();
  }
}

void HostTree::PauseTraces() {
  resumeTraces_ = viewingTraces_;
  if (viewingTraces_) SetViewTraces(false);
}

void HostTree::ResumeTraces() {
  if (!resumeTraces_) return;
  SetViewTraces(true);
  resumeTraces_ = false;
}


bool HostTree::AreDebugTracesOn() {
  bool ok = false;
  for (const std::string& n : InstanceGroups(sync_, &ok)) {
    MS::Value* v = nullptr;
    if (sync_->GetValue(("/" + n + "/Settings/LogLevel").c_str(), &v) != 0 || !v) continue;
    std::uint32_t level = 0;
    const bool read = v->GetUInt32(&level) == 0;
    v->Release();
    if (read && level < 3) return false;
  }
  return true;
}

void HostTree::SetDebugTraces(bool on) {
  bool ok = false;
  for (const std::string& n : InstanceGroups(sync_, &ok))
    sync_->SetUInt32Value(("/" + n + "/Settings/LogLevel").c_str(), on ? 3 : 2, 0);
}

void HostTree::LoadTraces() {
  if (!sync_ || !traceManager_) return;
  MS::TraceFilter* filter = traceManager_->CreateFilter();
  if (!filter) return;
  bool ok = false;
  std::uint32_t rc = 0;
  const std::vector<std::string> recorded = InstanceGroups(sync_, &ok, &rc);
  if (!ok) {
    filter->Release();
    ShowErrorBox("Unable to load instance names!" + ResultText(rc));
    return;
  }
  const std::set<std::string> names(recorded.begin(), recorded.end());
  std::uint64_t now = 0;
  std::int32_t offset = 0;
  if (sync_->GetServerTime(&now, &offset) != 0) {
    filter->Release();
    return;
  }
  new LoadTraceDialog(filter, names, this, offset, alive_);
}

void HostTree::OnLoadTrace(MS::TraceFilter* filter) {
  MS::TraceList* list = nullptr;
  const std::uint32_t rc = traceManager_ ? traceManager_->GetTrace(filter, &list) : 6;
  if (rc != 0 && rc != 2) {
    if (list) list->Release();
    ShowErrorBox("Unable to load traces!" + ResultText(rc));
    return;
  }
  std::uint64_t now = 0;
  std::int32_t offset = 0;
  if (sync_->GetServerTime(&now, &offset) == 0) {
    if (TracePage* page = explorer_->NewTracePage()) {
      if (!page->Write(list, address_, offset)) {
        ShowErrorBox("Unable to load traces!");
      } else if (Wt::WApplication* a = Wt::WApplication::instance()) {
        a->doJavaScript("window.open(" + Wt::jsStringLiteral(page->pageUrl()) + ");");
      }
    }
  }
  if (list) list->Release();
}

void HostTree::ShowVariables(const std::string& path) { explorer_->variablesView()->LoadGroup(sync_, path); }

void HostTree::LoadGroups(TreeItem* item, const std::string& path) {
  item->clearChildren();
  MS::StringList* list = nullptr;
  if (!sync_ || sync_->GetGroupsList(path.c_str(), &list) != 0 || !list) return;
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < list->GetCount(); ++i) names.push_back(list->GetItem(i) ? list->GetItem(i) : "");
  list->Release();
  for (const std::string& n : names) {
    const std::string child = path + n + "/";
    LoadGroups(item->addChild(n, child), child);
  }
  item->sortChildren();
}

std::string HostTree::ParentPath(const std::string& path) {
  if (path.size() < 2) return "/";
  const std::size_t p = path.rfind('/', path.size() - 2);
  return p == std::string::npos ? "/" : path.substr(0, p + 1);
}

void HostTree::CreateGroup(TreeItem* item, const std::string& path, const std::string& name) {
  const std::uint32_t rc = sync_ ? sync_->CreateGroup((path + name + "/").c_str()) : 6;
  if (rc) {
    ShowErrorBox("Unable to create group!" + ResultText(rc));
    return;
  }
  LoadGroups(item, path);
  item->setExpanded(true);
}

void HostTree::RemoveGroup(TreeItem* item, const std::string& path) {
  const std::uint32_t rc = sync_ ? sync_->SharedRemoveGroup(path.c_str()) : 6;
  if (rc) {
    ShowErrorBox("Unable to remove group!" + ResultText(rc));
    return;
  }
  TreeItem* parent = item->parentItem();
  if (!parent) return;
  LoadGroups(parent, ParentPath(path));
  explorer_->groupsView()->Select(parent);
}

void HostTree::RenameGroup(TreeItem* item, const std::string& path, const std::string& name) {
  item->setExpanded(false);
  const std::string parentPath = ParentPath(path);
  MoveGroup(path, parentPath + name + "/");
  if (TreeItem* parent = item->parentItem()) LoadGroups(parent, parentPath);
}

std::uint32_t HostTree::MoveGroup(const std::string& source, const std::string& destination) {
  if (!sync_) return 6;
  MS::StringList* list = nullptr;
  std::uint32_t rc = sync_->GetGroupsList(source.c_str(), &list);
  if (rc) return rc;
  std::vector<std::string> groups;
  for (std::uint32_t i = 0; list && i < list->GetCount(); ++i) groups.push_back(list->GetItem(i));
  if (list) list->Release();
  rc = sync_->CreateGroup(destination.c_str());
  if (rc) return rc;
  for (const std::string& g : groups)
    if ((rc = MoveGroup(source + g + "/", destination + g + "/")) != 0) break;
  if (!rc) {
    MS::StringList* vars = nullptr;
    rc = sync_->GetVariablesList(source.c_str(), &vars);
    if (!rc) {
      for (std::uint32_t i = 0; vars && i < vars->GetCount(); ++i) {
        const std::string v = vars->GetItem(i);
        if ((rc = CopyValue(source + v, destination + v)) != 0) break;
      }
      if (vars) vars->Release();
    }
  }
  if (rc) {
    ShowErrorBox("Unable to copy source group content to new group!" + ResultText(rc));
    return rc;
  }
  rc = sync_->RemoveGroup(source.c_str());
  if (rc) ShowErrorBox("Unable to remove source group!" + ResultText(rc));
  return rc;
}

std::uint32_t HostTree::CopyValue(const std::string& source, const std::string& destination) {
  MS::Value* v = nullptr;
  std::uint32_t rc = sync_->GetValue(source.c_str(), &v);
  if (rc) return rc;
  if (!v) return 6;
  const std::uint32_t a = v->GetAttributes();
  const char* d = destination.c_str();
  switch (v->GetType()) {
    case 0: { std::int32_t x; rc = v->GetInt32(&x); if (!rc) rc = sync_->SetInt32Value(d, x, a); break; }
    case 1: { std::int64_t x; rc = v->GetInt64(&x); if (!rc) rc = sync_->SetInt64Value(d, x, a); break; }
    case 2: { std::uint32_t x; rc = v->GetUInt32(&x); if (!rc) rc = sync_->SetUInt32Value(d, x, a); break; }
    case 3: { std::uint64_t x; rc = v->GetUInt64(&x); if (!rc) rc = sync_->SetUInt64Value(d, x, a); break; }
    case 4: { float x; rc = v->GetFloat(&x); if (!rc) rc = sync_->SetFloatValue(d, x, a); break; }
    case 5: { double x; rc = v->GetDouble(&x); if (!rc) rc = sync_->SetDoubleValue(d, x, a); break; }
    case 6: { const char* x = nullptr; rc = v->GetString(&x); if (!rc) rc = sync_->SetStringValue(d, x ? x : "", a); break; }
    case 7: { std::uint8_t x; rc = v->GetBoolean(&x); if (!rc) rc = sync_->SetBooleanValue(d, x, a); break; }
    case 8: { std::uint64_t x; rc = v->GetTime(&x); if (!rc) rc = sync_->SetTimeValue(d, x, a); break; }
    case 9: {
      const char* x = nullptr;
      std::uint32_t n = 0;
      rc = v->GetBinary(&x, &n);
      if (!rc) rc = sync_->SetBinaryValue(d, x, n, a);
      break;
    }
    case 10: { const char* x = nullptr; rc = v->GetPassword(&x); if (!rc) rc = sync_->SetPasswordValue(d, x ? x : "", a); break; }
    default: rc = 0;
  }
  v->Release();
  return rc;
}

void HostTree::ItemGone(TreeItem* item) {
  if (item_ == item) item_ = nullptr;
}

void HostTree::RemoveHostItem() {
  if (!item_) return;
  item_->clearChildren();
  explorer_->groupsView()->Forget(item_);
  if (explorer_->variablesView()->client() == sync_) explorer_->variablesView()->Clear();
  delete item_;
  item_ = nullptr;
}

// ---------------------------------------------------------------- explorer

Explorer::Explorer(Wt::WApplication* app, Wt::WContainerWidget* parent, const ExplorerSettings& settings)
    : app_(app), settings_(settings) {
  // The page is built while the application is made, before its session is bound: the
  // widgets and dialogs made here belong to this application whatever the thread last ran.
  Wt::WApplication::setInstance(app);
  auto* page = new Wt::WContainerWidget(parent);
  page->addStyleClass("wc-explorer");
  page->setFlow(Wt::Horizontal);
  auto* left = new Wt::WContainerWidget(page);
  left->addStyleClass("wc-left");
  auto* t0 = new Wt::WText("Hosts & Groups", Wt::PlainText, left);
  t0->addStyleClass("title");
  auto* scroll = new Wt::WContainerWidget(left);
  scroll->resize("260px", "");
  scroll->setOverflow("auto");
  groupsView_ = new GroupsView(this, scroll);
  auto* right = new Wt::WContainerWidget(page);
  right->addStyleClass("wc-right");
  auto* t1 = new Wt::WText("Variables", Wt::PlainText, right);
  t1->addStyleClass("title");
  variablesView_ = new VariablesView(right);
  MakeTracesView(right, true);
  Start();
}

Explorer::Explorer(Wt::WApplication* app, Wt::WContainerWidget* groupsParent, Wt::WContainerWidget* variablesParent,
                   Wt::WContainerWidget* tracesParent, const ExplorerSettings& settings)
    : app_(app), settings_(settings) {
  Wt::WApplication::setInstance(app);
  groupsView_ = new GroupsView(this, groupsParent);
  variablesView_ = new VariablesView(variablesParent);
  // The frame's own pane for the traces: the table goes there, not below the variables.
  MakeTracesView(tracesParent, false);
  Start();
}

void Explorer::MakeTracesView(Wt::WContainerWidget* parent, bool titled) {
  if (titled) {
    auto* t = new Wt::WText("Traces", Wt::PlainText, parent);
    t->addStyleClass("title");
  }
  tracesView_ = new TracesView(&filter_, parent);
  feed_ = std::make_shared<TraceFeed>(tracesView_);
  // Records arrive from the store client's threads.
  app_->enableUpdates(true);
}

bool Explorer::IsLive(HostTree* host) const {
  for (auto& t : trees_)
    if (t.get() == host) return true;
  return false;
}

void Explorer::Start() {
  primary_ = new HostTree(this, settings_.localAddress, true);
  trees_.emplace_back(primary_);
  File(primary_);
}

Explorer::~Explorer() {
  // Every tree made goes, filed or not; the widgets go with the page.
  hosts_.clear();
  primary_ = nullptr;
  trees_.clear();
  if (feed_) feed_->Detach();
  deleteChildren();  // the trace pages and their files
  if (!pagesFolder_.empty()) ::rmdir(pagesFolder_.c_str());
}

TracePage* Explorer::NewTracePage() {
  if (pagesFolder_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vxlwc-traces-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) return nullptr;
    pagesFolder_ = name.data();
  }
  auto* page = new TracePage(this, pagesFolder_);
  return page->file().empty() ? nullptr : page;
}

void Explorer::File(HostTree* host) { hosts_.emplace(host->GetAddress(), host); }

void Explorer::LoadHosts(bool levelZero) {
  levelZero_ = levelZero;
  for (const StoredHost& h : settings_.hosts) {
    if (hosts_.count(h.address)) continue;
    // A stored log-in is a level-0 user's (only level 0 writes them): it serves the
    // sessions of level 0 only. Anybody else logs in to the host as herself, or leaves it.
    auto* t = levelZero ? new HostTree(this, h.address, h.login, h.password) : new HostTree(this, h.address, false);
    trees_.emplace_back(t);
    File(t);
  }
}

void Explorer::StoreHost(const std::string& address, const std::string& login, const std::string& password) {
  if (!levelZero_ || !primary_ || !primary_->GetSyncClient() || settings_.hostsPath.empty()) return;
  MS::SyncClient* s = primary_->GetSyncClient();
  const std::string path = settings_.hostsPath + address + "/";
  s->SetStringValue((path + "Address").c_str(), address.c_str(), 0);
  s->SetStringValue((path + "Login").c_str(), login.c_str(), 0);
  s->SetPasswordValue((path + "Password").c_str(), password.c_str(), 0);
}

void Explorer::AddHost(const std::string& address) {
  auto* t = new HostTree(this, address, false);
  trees_.emplace_back(t);
  File(t);
}

void Explorer::RemoveHost(HostTree* host) {
  auto it = hosts_.find(host->GetAddress());
  if (it != hosts_.end() && it->second == host) hosts_.erase(it);
  if (host == primary_) {
    primary_ = nullptr;  // without a primary host nothing more is written
    return;
  }
  if (primary_ && primary_->GetSyncClient() && !settings_.hostsPath.empty())
    primary_->GetSyncClient()->RemoveGroup((settings_.hostsPath + host->GetAddress() + "/").c_str());
}

void Explorer::DeleteHost(HostTree* host) {
  for (auto it = trees_.begin(); it != trees_.end(); ++it)
    if (it->get() == host) {
      trees_.erase(it);
      return;
    }
}

}  // namespace WC
}  // namespace QVN
