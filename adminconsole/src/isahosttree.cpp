#include "adminconsole/isahosttree.h"

#include <Wt/WApplication.h>
#include <Wt/LoginThrottle.h>
#include <Wt/WDialog.h>
#include <Wt/WServer.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "adminconsole/console.h"
#include "adminconsole/groups/profilestore.h"
#include "adminconsole/isatreeview.h"
#include "adminconsole/policy/consolehelpers.h"
#include "adminconsole/viewwidgetholder.h"
#include "consoletrace.h"
#include "explorer/display.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"adminconsole/isahosttree.cpp";

void Trace(int level, const std::string& text) { TraceIn(kFile, level, text); }

// The logged-in host trees of this console process: their sessions and store addresses, so
// that a change of the profiles or groups in one session reaches the trees of the others.
struct LiveTree {
  std::string session;
  std::string address;
};
std::mutex liveLock;
std::map<const ISAHostTree*, LiveTree>& LiveTrees() {
  static std::map<const ISAHostTree*, LiveTree> trees;
  return trees;
}

}  // namespace

namespace {
NodeData HostRecord() {
  NodeData d;
  d.type = 0;
  d.path = "/" + LocalHostName();
  return d;
}
}  // namespace

ISAHostTree::ISAHostTree(ISATreeView* view, ViewWidgetHolder* h, const std::string& a)
    : TreeNode("/icons/host.png", Wt::WString(LocalHostName()), HostRecord()),
      handler_(new ViewEventHandler(view)),
      treeView(view),
      holder(h),
      address(a) {
  record_->eventHandler = handler_.get();
  treeView->GetModel()->appendRow(this);
  new LoginDialog(this);
}

ISAHostTree::~ISAHostTree() {
  {
    std::lock_guard<std::mutex> g(liveLock);
    LiveTrees().erase(this);
  }
  Disconnect();
  record_->eventHandler = nullptr;
}

void ISAHostTree::Clear() {
  // The branch collapses, children before their parents, the host last.
  std::function<void(TreeNode*)> collapseBranch = [&](TreeNode* n) {
    for (TreeNode* c : n->children()) collapseBranch(c);
    treeView->collapse(n->index());
  };
  collapseBranch(this);
  TreeNode::Clear();
  // Removing the row deletes this host tree.
  if (Wt::WStandardItem* p = parent()) p->removeRow(row());
}

void ISAHostTree::OnTraces(QVN::MS::TraceManager*, QVN::MS::TraceList* list) {
  // The store client's notification thread: copy the incidents and post them, never wait
  // for the session. Also while another page is shown: the incidents model keeps the latest
  // ones for its next read, which the store's list may not hold yet.
  constexpr std::int32_t kMaxPending = 10000;
  if (!list || !holder || !conn_) return;
  std::string session;
  {
    std::shared_lock<std::shared_mutex> r(conn_->lock);
    if (!conn_->connected) return;
    session = conn_->sessionId;
  }
  Wt::WServer* server = Wt::WServer::instance();
  if (!server || session.empty()) return;
  auto records = std::make_shared<std::vector<PushedTrace>>();
  const std::uint32_t count = list->GetCount();
  std::uint32_t dropped = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    QVN::MS::Trace* t = list->GetItem(i);  // a reference of ours
    if (!t) continue;
    const char* instance = t->GetInstanceName();
    if (t->GetLogLevel() == -2 && instance && std::strcmp(instance, kIncidentsApplication) == 0) {
      if (*pendingTraces_ + static_cast<std::int32_t>(records->size()) >= kMaxPending) {
        ++dropped;
      } else {
        PushedTrace p;
        p.time = t->GetTime();
        p.level = -2;
        p.instance = instance;
        const char* text = t->GetText();
        p.text = text ? text : "";
        records->push_back(std::move(p));
      }
    }
    t->Release();
  }
  if (dropped) Trace(0, "Pushed incidents dropped while the session is busy: " + std::to_string(dropped));
  if (records->empty()) return;
  const std::int32_t n = static_cast<std::int32_t>(records->size());
  auto pending = pendingTraces_;
  *pending += n;
  const HostConnection* host = conn_.get();
  server->post(session,
               [records, pending, n, host]() {
                 *pending -= n;
                 auto* console = dynamic_cast<ISAConsole*>(Wt::WApplication::instance());
                 if (console && console->pages()) console->pages()->DeliverTraces(host, *records);
               },
               [pending, n]() { *pending -= n; });
}

void ISAHostTree::ShowError(const Wt::WString& text) {
  auto* box = new Wt::WMessageBox(Wt::WString::tr("Error"), text, Wt::Critical, Wt::Ok);
  Wt::WApplication* a = Wt::WApplication::instance();
  std::weak_ptr<void> self = lifeToken();
  box->exec([this, a, box, self](Wt::StandardButton) {
    if (a) a->post([box]() { delete box; }, box->lifeToken());
    if (!self.expired()) treeView->RemoveHost(this);
  });
}

void ISAHostTree::OnAuthorization(const std::string& user, const std::string& password) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ISAHostTree::OnAuthorization");
  // Guesses are slowed down here, per browser: the store would count them against the
  // console's own account (root's), and lock its local tools out.
  Wt::WApplication* page = Wt::WApplication::instance();
  const std::string browser = page ? page->environment().clientAccount() : std::string();
  Wt::LoginThrottle& throttle = Wt::LoginThrottle::Console();
  const bool throttled = !user.empty() && !throttle.Allowed(browser, user);
  const std::uint32_t rc = throttled ? 8 : Initialize(address, user, password);  // 8: as a refused log-in
  if (!throttled && !user.empty()) {
    if (rc == 8) throttle.Failed(browser, user);
    if (rc == 0) throttle.Succeeded(browser, user);
  }
  if (rc != 0) {
    ShowError(rc == 8 ? Wt::WString::tr("Access denied") : Wt::WString::tr("Unable connect host").arg(address));
    return;
  }
  Trace(2, "MSSettingsClient: " + address + " Username: " + user + " is initialized.");
  std::uint32_t level = 0;
  if (!QVN::WC::GetUserLevel(GetSyncClient(), user, &level)) {
    // A level that cannot be read lets nobody in.
    Disconnect();
    ShowError(Wt::WString::tr("Access denied"));
    return;
  }
  // Logged in: the session gets a new key, so that a key known from before does not reach it.
  if (Wt::WApplication* app = Wt::WApplication::instance()) app->changeSessionId();
  user_ = user;
  SetUserLevel(static_cast<std::int32_t>(level));
  holder->SetSettingsClient(*this);
  if (auto* console = dynamic_cast<ISAConsole*>(Wt::WApplication::instance())) console->SetLogoutUser(user);
  if (level == 0 || level == 2) {
    treeView->EnableContextMenu();
    holder->ResetReadOnly();
  } else {
    holder->SetReadOnly();
  }
  OnLoggedIn();
}

void ISAHostTree::OnCancel() { treeView->RemoveHost(this); }

void ISAHostTree::OnLoggedIn() {
  if (Wt::WApplication* app = Wt::WApplication::instance()) {
    std::lock_guard<std::mutex> g(liveLock);
    LiveTrees()[this] = LiveTree{app->sessionId(), address};
  }
  if (treeView->RegisterHost(LocalHostName(), this)) {
    Build();
    // The branch is small: it opens whole, down to the items of each profile.
    treeView->expandToDepth(3);
  }
  // A deep link names the node to start with; else the host.
  Wt::WApplication* app = Wt::WApplication::instance();
  TreeNode* start = app ? treeView->FindNode(app->internalPath()) : nullptr;
  treeView->Select(start ? start : this);
}

void ISAHostTree::Build() {
  // The profiles folder (each profile with its settings items, highest priority first) and
  // the groups folder (in the store's order).
  for (std::int32_t type : {1, 7}) {
    auto* folder = new FolderNode(this, type);
    AppendChild(folder);
    folder->Build();
  }
  AppendChild("/icons/i-16-notifications.png", Wt::WString::tr("Notifications"), 9, "/Notifications");
  AppendChild("/icons/i-16-statistics.png", Wt::WString::tr("Statistics"), 10, "/Statistics");
  AppendChild("/icons/i-16-incidents.png", Wt::WString::tr("Incidents"), 11, "/Incidents");
  AppendChild("/icons/i-16-quarantine.png", Wt::WString::tr("Quarantine"), 12, "/Quarantine");
  if (IsInstalledComponentKey(kExchangeEditionKey))
    AppendChild("/icons/i-16-trusted.png", Wt::WString::tr("AdditionalSettings"), 13, "/AdditionalSettings");
  std::string version;
  if (GetSetting("/VexlorScanSrv_1.0/Application Statistics/Variables/FullVersionInfo", &version)) {
    if (!version.empty())
      AppendChild("/icons/i-16-about.png", Wt::WString::tr("Version"), 14, "/Version");
    else
      Trace(2, "FullVersionInfo data is not found: VersionWidget will be disabled!");
  }
}

void ISAHostTree::RebuildFolder(TreeNode* folder) {
  if (!folder) return;
  folder->Rebuild();
  // The tree shows a rebuilt folder open with its profiles' items, as it was built.
  if (treeView->isExpanded(folder->index()))
    for (TreeNode* c : folder->children()) treeView->expand(c->index());
}

void ISAHostTree::FolderChanged(TreeNode* folder) {
  if (!folder) return;
  const std::int32_t type = folder->nodeData().type;
  RebuildFolder(folder);
  if (type != 1 && type != 7) return;
  std::vector<std::string> sessions;
  {
    std::lock_guard<std::mutex> g(liveLock);
    for (const auto& t : LiveTrees())
      if (t.first != this && t.second.address == address) sessions.push_back(t.second.session);
  }
  Wt::WServer* server = Wt::WServer::instance();
  if (!server) return;
  Wt::WApplication* self = Wt::WApplication::instance();
  const std::string own = self ? self->sessionId() : std::string();
  const std::string at = address;
  for (const std::string& s : sessions) {
    if (s == own) {
      // Another host tree of this session (the same store added twice): in this event.
      treeView->RefreshFolders(at, type);
      continue;
    }
    // Each session builds its folder in an event of its own, pushed to its browser.
    server->post(s, [at, type]() {
      auto* console = dynamic_cast<ISAConsole*>(Wt::WApplication::instance());
      if (console && console->tree()) console->tree()->RefreshFolders(at, type);
    });
  }
}

void ISAHostTree::RefreshFolder(std::int32_t folderType) {
  TreeNode* folder = nullptr;
  for (TreeNode* c : children())
    if (c->nodeData().type == folderType) folder = c;
  if (!folder) return;
  TreeNode* shown = treeView->selected();
  const std::string shownPath = shown ? shown->nodeData().path : std::string();
  // The tree opens whole: an empty folder opens with what it gets.
  const bool open = treeView->isExpanded(folder->index()) || folder->children().empty();
  folder->Rebuild();
  if (open) {
    treeView->expand(folder->index());
    for (TreeNode* c : folder->children()) treeView->expand(c->index());
  }
  // The node shown before is selected again (its page stays as it is); one that is gone
  // leaves no row selected.
  Wt::WModelIndexSet s;
  TreeNode* again = treeView->FindNode(shownPath);
  if (again) s.insert(again->index());
  treeView->setSelectedIndexes(s);
  // The folder's own list page, when shown, lists the store's profiles or groups again.
  if (again == folder && holder && holder->GetViewType() == folderType) holder->ShowView(folder->nodeData(), {});
}

void ISAHostTree::BuildProfiles(TreeNode* profiles) {
  SettingsAccess access(GetSyncClient(), GetUserLevel());
  std::vector<ProfileEntry> listed;
  bool urlFiltering = false;
  if (ProfileOps(access).List(&listed) && access.GetSetting(kUrlFilteringEnablePath, &urlFiltering)) {
    const bool officeEdition = !urlFiltering && IsInstalledComponentKey(kFirewallEditionKey);
    for (const auto& p : listed) {
      TreeNode* node = profiles->AppendChild("/icons/i-16-profile.png", Wt::WString::fromUTF8(p.name), 2, "/" + p.name);
      node->AppendChild("/icons/i-16-scanning.png", Wt::WString::tr("Scanning"), 3, "/Scanning");
      node->AppendChild("/icons/i-16-antispam.png", Wt::WString::tr("Antispam"), 4, "/Antispam");
      if (urlFiltering || officeEdition)
        node->AppendChild("/icons/i-16-office_control.png", Wt::WString::tr("Office control"), 6, "/Office control");
      node->AppendChild("/icons/i-16-filtering.png", Wt::WString::tr("Filtering"), 5, "/Filtering");
    }
  }
}

void ISAHostTree::BuildGroups(TreeNode* groups) {
  SettingsAccess access(GetSyncClient(), GetUserLevel());
  std::vector<std::string> names;
  if (GroupOps(access).List(&names))
    for (const auto& g : names) groups->AppendChild("/icons/i-16-group.png", Wt::WString::fromUTF8(g), 8, "/" + g);
}

}  // namespace ADMIN_WC
