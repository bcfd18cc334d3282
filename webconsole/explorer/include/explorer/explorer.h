// The store explorer of the web console at "/root": one page per browser session with the
// tree of hosts and groups, the variables table of the selected group and their dialogs.
#pragma once

#include <Wt/WApplication.h>
#include <Wt/WDialog.h>
#include <Wt/WFormWidgets.h>
#include <Wt/WWidget.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "confclient/confclient.h"
#include "explorer/traces.h"
#include "explorer/variables.h"

namespace QVN {
namespace WC {

class Explorer;
class GroupsView;
class HostTree;
class VariablesView;

// A host of the console's settings with its stored log-in.
struct StoredHost {
  std::string address, login, password;
};

struct ExplorerSettings {
  std::string localAddress = "127.0.0.1:2056";
  // The console's hosts group, ending in "/": each host is a group named by its address.
  std::string hostsPath;
  std::vector<StoredHost> hosts;
};

class AuthHandler {
 public:
  virtual ~AuthHandler() {}
  virtual bool OnAuth(const std::string& login, const std::string& password) = 0;
};

class AddHostHandler {
 public:
  virtual ~AddHostHandler() {}
  virtual void OnAddHost(const std::string& address) = 0;
};

// "Login to KVD...": on Ok (or Enter) hands login and password to the handler once; on
// Cancel runs `cancelled` (when given). A `reason` stands above the fields (why it asks).
class LoginDialog : public Wt::WDialog {
 public:
  LoginDialog(AuthHandler* handler, std::weak_ptr<void> guard, std::function<void()> cancelled = nullptr,
              const std::string& reason = std::string());
};

// One tree item: a host (path "/") or a group (path "/A/B/").
class TreeItem : public Wt::WContainerWidget {
 public:
  TreeItem(GroupsView* view, HostTree* host, const std::string& text, const std::string& icon,
           const std::string& path);
  HostTree* host() const { return host_; }
  const std::string& path() const { return path_; }
  std::string text() const { return text_; }
  TreeItem* parentItem() const { return parent_; }
  std::vector<TreeItem*> children() const;
  TreeItem* addChild(const std::string& text, const std::string& path);
  void clearChildren();
  void sortChildren();
  void setExpanded(bool on);
  bool isExpanded() const { return expanded_; }
  void setSelected(bool on);
  Wt::WText* label() const { return label_; }

 private:
  GroupsView* view_;
  HostTree* host_;
  TreeItem* parent_ = nullptr;
  std::string text_, path_;
  Wt::WText* toggle_;
  Wt::WText* label_;
  Wt::WContainerWidget* kids_;
  bool expanded_ = false;
};

class GroupsView : public Wt::WContainerWidget, public AddHostHandler, public TraceFilterEditDoneHandler {
 public:
  GroupsView(Explorer* explorer, Wt::WContainerWidget* parent = nullptr);
  ~GroupsView() override;
  bool RegisterHost(const std::string& address, HostTree* host);
  TreeItem* AddHostItem(HostTree* host, const std::string& address);
  void RemoveHost(HostTree* host);
  void OnAddHost(const std::string& address) override;
  void OnTraceFilterEditDone() override;
  void EditTraceFilter();
  void Select(TreeItem* item);
  TreeItem* selected() const { return selected_; }
  // Item events.
  void OnItemClicked(TreeItem* item);
  void OnItemToggled(TreeItem* item);
  void OnItemContextMenu(TreeItem* item, const Wt::WMouseEvent& e);
  void Forget(TreeItem* item);
  // A "Login..." button in the view (one at most); a click takes it away and runs `login`.
  void OfferLogin(std::function<void()> login);

 private:
  void ConfirmRemoveHost(HostTree* host);
  Explorer* explorer_;
  std::map<std::string, HostTree*> hosts_;
  TreeItem* selected_ = nullptr;
  Wt::WPopupMenu* menu_ = nullptr;
  Wt::WPushButton* login_ = nullptr;
};

// One store host of the explorer: its connection, log-in, branch and group operations.
class HostTree : public AuthHandler, public MS::TraceEventsListener, public LoadTraceHandler {
 public:
  // Opens the login dialog (primary or added host).
  HostTree(Explorer* explorer, const std::string& address, bool primary);
  // Logs in with stored credentials at once.
  HostTree(Explorer* explorer, const std::string& address, const std::string& login,
           const std::string& password);
  ~HostTree() override;
  bool OnAuth(const std::string& login, const std::string& password) override;
  MS::SyncClient* GetSyncClient() const { return sync_; }
  const std::string& GetAddress() const { return address_; }
  bool IsPrimary() const { return primary_; }
  bool IsShown() const { return item_ != nullptr; }
  std::int32_t ServerUtcOffsetHours() const { return offset_.load(); }
  // Live traces: the store client's thread hands the records to the session's feed.
  void OnTraces(MS::TraceManager* manager, MS::TraceList* list) override;
  bool IsViewingTraces() const { return viewingTraces_; }
  void SetViewTraces(bool on);
  void PauseTraces();
  void ResumeTraces();
  bool AreDebugTracesOn();
  void SetDebugTraces(bool on);
  // Stored traces: the filter dialog, then the page in a new window.
  void LoadTraces();
  void OnLoadTrace(MS::TraceFilter* filter) override;
  void ShowVariables(const std::string& path);
  void LoadGroups(TreeItem* item, const std::string& path);
  void CreateGroup(TreeItem* item, const std::string& path, const std::string& name);
  void RenameGroup(TreeItem* item, const std::string& path, const std::string& name);
  void RemoveGroup(TreeItem* item, const std::string& path);
  void RemoveHostItem();
  void ItemGone(TreeItem* item);
  // The level of a user, false when it cannot be read.
  bool GetUserLevel(const std::string& login, std::uint32_t* level);
  static std::string ParentPath(const std::string& path);

 private:
  std::uint32_t MoveGroup(const std::string& source, const std::string& destination);
  std::uint32_t CopyValue(const std::string& source, const std::string& destination);
  void Release();
  // The log-in dialog; the local host's, cancelled before it is shown, leaves a button that
  // asks again (the page has nothing else to offer without it).
  void AskLogin();
  Explorer* explorer_;
  std::string address_;
  bool primary_;
  MS::Container* container_ = nullptr;
  MS::SyncClient* sync_ = nullptr;
  MS::SyncTraceManager* traceManager_ = nullptr;
  MS::ConnectionPointContainer* connectionPoints_ = nullptr;
  std::atomic<std::int32_t> offset_{0};
  bool advised_ = false;
  bool viewingTraces_ = false, resumeTraces_ = false;
  std::shared_ptr<TraceFeed> feed_;
  TreeItem* item_ = nullptr;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The explorer of one session: builds its page into the parent container and owns every
// host tree it makes.
class Explorer : public Wt::WObject {
 public:
  Explorer(Wt::WApplication* app, Wt::WContainerWidget* parent, const ExplorerSettings& settings);
  // Into a frame of the caller's: the groups view, the variables view and the traces view each
  // into its own container.
  Explorer(Wt::WApplication* app, Wt::WContainerWidget* groupsParent, Wt::WContainerWidget* variablesParent,
           Wt::WContainerWidget* tracesParent, const ExplorerSettings& settings);
  ~Explorer() override;
  GroupsView* groupsView() const { return groupsView_; }
  VariablesView* variablesView() const { return variablesView_; }
  TracesView* tracesView() const { return tracesView_; }
  TraceFilterImpl* traceFilter() { return &filter_; }
  const std::shared_ptr<TraceFeed>& traceFeed() const { return feed_; }
  const std::map<std::string, HostTree*>& hosts() const { return hosts_; }
  // The stored hosts, after the local host's log-in: a user of level 0 gets them logged in
  // with their stored log-ins, any other user is asked for her own log-in of each.
  void LoadHosts(bool levelZero);
  // Keeps an added host's log-in in the local store; for a user of level 0 only.
  void StoreHost(const std::string& address, const std::string& login, const std::string& password);
  void AddHost(const std::string& address);
  void RemoveHost(HostTree* host);
  // A tree that is gone from the map is deleted here (the explorer made it).
  void DeleteHost(HostTree* host);
  bool IsLive(HostTree* host) const;
  // A new page of stored traces, owned by the explorer (its file goes with the session).
  TracePage* NewTracePage();

 private:
  void MakeTracesView(Wt::WContainerWidget* parent, bool titled);
  void File(HostTree* host);
  void Start();
  Wt::WApplication* app_;
  ExplorerSettings settings_;
  GroupsView* groupsView_;
  VariablesView* variablesView_;
  TraceFilterImpl filter_;
  TracesView* tracesView_ = nullptr;
  std::shared_ptr<TraceFeed> feed_;
  std::string pagesFolder_;  // private folder of the session's trace pages
  HostTree* primary_ = nullptr;
  bool levelZero_ = false;  // the local host's user, as its log-in read it
  std::map<std::string, HostTree*> hosts_;
  std::vector<std::unique_ptr<HostTree>> trees_;  // every tree made, filed or not
};

}  // namespace WC
}  // namespace QVN
