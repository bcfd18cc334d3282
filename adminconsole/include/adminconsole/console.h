// The administration console at "/admin": one ISAConsole per browser session, the
// process-wide bus settings client, the per-host settings client, the host tree with its
// login, the console's tree view and the page holder.
#pragma once

#include <Wt/WApplication.h>
#include <Wt/WDialog.h>
#include <Wt/WStandardItemModel.h>
#include <Wt/WTreeView.h>
#include <Wt/WWidget.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "confclient/confclient.h"
#include "qvn/message.h"
#include "qvn/queue_thread.h"

namespace ADMIN_WC {

class ISAConsole;
class ISAHostTree;
class ISATreeView;
class ViewWidgetHolder;

// The application code under which the console joins the local bus.
extern const char* const kApplicationCode;        // "AdminWebConsole_1.0"
extern const char* const kIncidentsApplication;   // "VexlorIncidentsRegistrator_1.0"

// The store address of the console's first host: KVD_REMOTE_ADDRESS (0.0.0.0 read as
// 127.0.0.1), else "127.0.0.1:2056".
std::string FirstHostAddress();
// This computer's host name.
std::string LocalHostName();

// ------------------------------------------------------------------ bus settings client

// Joins the local bus once per process to read the console's own settings and keeps the
// live consoles so that the service's stop can shut them down.
class CMBSettingsClient {
 public:
  CMBSettingsClient();
  virtual ~CMBSettingsClient();
  static CMBSettingsClient& Instance();

  bool Open();
  void Close();
  void AddConsole(ISAConsole* console);
  void RemoveConsole(ISAConsole* console);

  const std::string& GetStoreAddress() const { return storeAddress; }
  const std::string& GetCurrentLocale() const { return currentLocale; }
  std::int32_t GetRowMaxNumber() const { return rowMaxNumber; }
  const std::u16string& GetUpdateTaskName() const { return updateTaskName; }
  std::int32_t GetState();
  std::size_t ConsoleCount();

 private:
  std::string storeAddress;
  std::string currentLocale;
  std::int32_t rowMaxNumber = 1000;
  std::u16string updateTaskName;
  std::set<ISAConsole*> consoles;
  std::shared_mutex lock;
  std::mutex upgrade;  // one upgradable holder at a time
  std::int32_t state = 0;  // 0 closed, 1 open, 2 stopped
};

// ------------------------------------------------------------------ per-host settings client

// One connection to a host's configuration store, shared by every copy of the client.
struct HostConnection {
  std::shared_mutex lock;
  QVN::MS::Container* container = nullptr;
  QVN::MS::SyncClient* sync = nullptr;
  QVN::MS::SyncTraceManager* traces = nullptr;
  QVN::MS::ConnectionPointContainer* points = nullptr;
  QVN::MS::TraceEventsListener* listener = nullptr;  // advised for pushed trace records
  bool connected = false;
  std::atomic<std::int32_t> level{-1};  // the logged-in user's level
  std::string sessionId;                // the session that logged in
  Wt::WApplication* app = nullptr;
  // Leaves the store: stops the pushed traces, unadvises the listener, disconnects.
  void Close();
  ~HostConnection();
};

// Store paths of a profile's settings: "/Application Settings/Profiles/" + profile + sub-path,
// and "/" + application + path.
std::string MakeProfilePath(const std::string& profile, const char* subPath);
std::string MakeSettingPath(const std::string& application, const std::string& path);
std::string MakeSettingPath(const std::string& application, const char* path);

// The per-host settings client: the host tree holds the first, the holder and pages copies.
// A client that was never initialised answers quietly (reads false, codes 9 or 7); once its
// connection was closed, the next call ends the session that logged in ("/admin" again).
class MSSettingsClient : public QVN::MS::TraceEventsListener {
 public:
  // This client's code for a client that is not initialised or has lost its connection.
  static constexpr std::uint32_t kNotInitialized = 9;
  // The attributes every write of a single setting carries (the Shared bit).
  static constexpr std::uint32_t kWriteAttributes = 16;

  MSSettingsClient() = default;
  MSSettingsClient(const MSSettingsClient& other) = default;
  MSSettingsClient& operator=(const MSSettingsClient& other) = default;
  ~MSSettingsClient() override;

  // 0 on success, else the store's result (8: access denied, 7: no connection).
  std::uint32_t Initialize(const std::string& address, const std::string& user, const std::string& password);
  void Disconnect();
  bool IsConnected() const;
  // The level the login admitted; writes are refused at any level but 0 and 2.
  void SetUserLevel(std::int32_t level);
  std::int32_t GetUserLevel() const;
  bool CanWrite() const;

  // Single settings. Reads answer false (value unchanged) when the variable is missing or
  // of another type; the error is traced.
  bool GetSetting(const std::string& path, std::string* value);
  bool GetSetting(const std::string& path, std::u16string* value);
  bool GetSetting(const std::string& path, bool* value);
  bool GetSetting(const std::string& path, std::int32_t* value);
  bool GetSetting(const std::string& path, std::uint32_t* value);
  bool GetSetting(const std::string& path, std::uint64_t* value);
  // Writes (attributes 16): 0 on success; 8 (nothing written) when the level does not allow
  // them, 7 without a connection, else the store's code.
  std::uint32_t SetSetting(const std::string& path, const std::string& value);
  std::uint32_t SetSetting(const std::string& path, const char* value);
  std::uint32_t SetSetting(const std::string& path, const std::u16string& value);
  std::uint32_t SetSetting(const std::string& path, bool value);
  std::uint32_t SetSetting(const std::string& path, std::int32_t value);
  std::uint32_t SetSetting(const std::string& path, std::uint32_t value);
  std::uint32_t SetSetting(const std::string& path, std::uint64_t value);

  // Groups and variables. Group paths end with "/". Results are the store's codes, 9 when
  // not initialised or the connection is gone, 8 for a change the level does not allow.
  std::uint32_t GetGroupsList(const std::string& path, std::vector<std::string>* names);
  std::uint32_t GetVariablesList(const std::string& path, std::vector<std::string>* names);
  std::uint32_t CreateGroup(const std::string& path);
  // The store's shared removal (also on the hosts that share the group).
  std::uint32_t RemoveGroup(const std::string& path);
  // Child groups first, then the variables with their types and attributes; the destination
  // must not exist (its creation's code otherwise, nothing copied).
  std::uint32_t CopyGroup(const std::string& from, const std::string& to);
  // A copy, then the source removed.
  std::uint32_t RenameGroup(const std::string& from, const std::string& to);
  // The value under another path with its type and attributes (0 for a type of none).
  std::uint32_t CopyVariable(const std::string& from, const std::string& to);
  // True unless the store says the group is not there.
  bool IsGroupExists(const std::string& path);
  std::uint32_t ResetStatisticsVariable(const std::string& path);
  // The store host's local time minus UTC in whole hours; 0 when it cannot be asked.
  std::int32_t GetServerTimeOffset();

  // Trace records: pushed ones come to OnTraces of the client that logged in.
  std::uint32_t SetNotify();
  std::uint32_t RemoveNotify();
  // The caller owns the list (and a filter from CreateFilter); null when there is none.
  std::uint32_t GetTrace(QVN::MS::TraceFilter* filter, QVN::MS::TraceList** list);
  QVN::MS::TraceFilter* CreateFilter();
  // Called on the store client's notification thread; nothing here.
  void OnTraces(QVN::MS::TraceManager* manager, QVN::MS::TraceList* list) override;

  QVN::MS::SyncClient* GetSyncClient() const;
  std::shared_ptr<HostConnection> connection() const { return conn_; }

 protected:
  // Ends the session that logged in and sends its browser back to "/admin".
  void OnConnectionLost();
  std::shared_ptr<HostConnection> conn_;

 private:
  // Runs f(connection) under the shared lock when the connection is usable; else the
  // guard's answer: quiet when never initialised, the session's end once disconnected.
  template <class R, class F>
  R Guarded(const char* scope, R notInitialized, F f);
  template <class T, class Read>
  bool Read(const std::string& path, const char* type, T* value, Read read);
  template <class Write>
  std::uint32_t Write(const std::string& path, const char* type, Write write);
  std::uint32_t CopyGroupIn(HostConnection& c, const std::string& from, const std::string& to, int depth);
  std::uint32_t CopyVariableIn(HostConnection& c, const std::string& from, const std::string& to);
};

// ------------------------------------------------------------------ login

class AuthHandler {
 public:
  virtual ~AuthHandler() = default;
  virtual void OnAuthorization(const std::string& user, const std::string& password) = 0;
  virtual void OnCancel() = 0;
};

class LoginDialog : public Wt::WDialog {
 public:
  explicit LoginDialog(AuthHandler* handler);

 private:
  void OnFinished(Wt::WDialog::DialogCode code);
  AuthHandler* handler;
  Wt::WLineEdit* userEdit;
  Wt::WLineEdit* passwordEdit;
};

// ------------------------------------------------------------------ tree, pages

class ViewEventListener;

// The record every tree item carries.
struct NodeData {
  std::int32_t type = 0;
  std::string path;
  ViewEventListener* eventHandler = nullptr;  // the host's, on the host item only
};

// One item of the console's tree: an item of the tree view's model carrying its record
// (owned) under the user role.
class TreeNode : public Wt::WStandardItem {
 public:
  TreeNode(const std::string& icon, const Wt::WString& text, const NodeData& data);
  ~TreeNode() override;
  const NodeData& nodeData() const { return *record_; }
  // The record an item carries, or null for an item that is no node.
  static NodeData* RecordOf(const Wt::WStandardItem* item);

  // Builds the children again (Clear, then Build).
  virtual void Rebuild();
  // Deletes the children (theirs first).
  virtual void Clear();
  // Deletes the error box the item showed last.
  virtual void CloseMessageBox();
  virtual void AppendChild(TreeNode* item);
  // Appends the children; nothing for a plain node.
  virtual void Build() {}

  // A plain child node: the record's path is this one's followed by pathEnding.
  TreeNode* AppendChild(const std::string& icon, const Wt::WString& text, std::int32_t type,
                        const std::string& pathEnding);
  std::vector<TreeNode*> children() const;
  TreeNode* parentNode() const { return dynamic_cast<TreeNode*>(parent()); }
  // Keeps the box as the item's error box (a box shown before is deleted).
  void SetMessageBox(Wt::WMessageBox* box);

 protected:
  NodeData* record_;
  Wt::WMessageBox* messageBox = nullptr;
};

// The profiles and groups folders: their children come from the host's store.
class FolderNode : public TreeNode {
 public:
  FolderNode(ISAHostTree* host, std::int32_t type);
  void Build() override;

 private:
  ISAHostTree* host_;
};

// What a page asks the tree to do.
struct ViewEvent {
  enum Code { LINK_LIST_CLICK = 0, PROFILE_CREATE, PROFILE_RENAME, PROFILE_REMOVE, GROUP_CREATE, GROUP_RENAME, GROUP_REMOVE };
  std::int32_t code = 0;
  std::string name;  // the text of the node the event is about
};

class ViewEventListener {
 public:
  virtual ~ViewEventListener() = default;
  virtual void OnViewEvent(const ViewEvent& event) = 0;
};

// The operations of the profiles and groups folders by view event code (PROFILE_CREATE to
// GROUP_REMOVE): run on the tree view with the folder node and, but to create, the profile
// or group node. The pages of those folders register them.
using FolderOperation = std::function<void(ISATreeView* view, TreeNode* folder, TreeNode* item)>;
std::map<std::int32_t, FolderOperation>& FolderOperations();

class ViewEventHandler : public ViewEventListener {
 public:
  explicit ViewEventHandler(ISATreeView* view) : view_(view) {}
  void OnViewEvent(const ViewEvent& event) override;

 private:
  ISATreeView* view_;
};

// The base of every page: the edited flag and the read-only mode it was built with.
class ViewWidget : public Wt::WContainerWidget {
 public:
  explicit ViewWidget(bool readOnly);
  void SetChanged() { changed = true; }
  void ResetChanged() { changed = false; }
  // A page saved in two sections (0 and 1) counts as edited while either section is.
  void SetChanged(int section) { SetSection(section, true); }
  void ResetChanged(int section) { SetSection(section, false); }
  bool IsChanged() const { return changed; }
  bool IsReadOnly() const { return readOnly; }

 protected:
  ViewEventListener* eventHandler = nullptr;
  bool changed = false;
  bool readOnly;

 private:
  void SetSection(int section, bool on) {
    if (section < 0 || section > 1) return;
    sections_[section] = on;
    changed = sections_[0] || sections_[1];
  }
  bool sections_[2] = {false, false};
};

// The start page of a host: one entry per child node; a click selects it in the tree.
class LinkList : public ViewWidget {
 public:
  LinkList(ViewEventListener* listener, bool readOnly);
  void AddItem(const Wt::WString& label, const std::string& icon);

 private:
  ViewEventListener* listener;
};

class RootLinkList : public LinkList {
 public:
  RootLinkList(ViewEventListener* listener, bool readOnly);
};

// Builds the page of one node type; a page that edits settings gets its own copy of the
// holder's client.
using PageBuilder = std::function<ViewWidget*(const NodeData& node, const MSSettingsClient& client, bool readOnly)>;
// The page builders by node type (types without one get an empty page).
std::map<std::int32_t, PageBuilder>& PageBuilders();

// A trace record the host's store pushed, copied off the store client's thread.
struct PushedTrace {
  std::uint64_t time = 0;  // seconds since 1970, UTC
  std::int32_t level = 0;
  std::string instance;
  std::string text;
};

// A model that a host's pages keep across page rebuilds (a table read in the background).
// The holder keeps one per host and kind, and shuts it down and releases it with itself.
class PageModel {
 public:
  virtual ~PageModel() = default;
  virtual void ShutdownModel() = 0;
  virtual void ReleaseModel() = 0;
  // Incident records the host's store pushed while the incidents page is shown; called in
  // the session's event handling.
  virtual void OnPushedTraces(const std::vector<PushedTrace>&) {}
};

// The page area: shows the page of the selected node; asks before edits are thrown away.
class ViewWidgetHolder : public Wt::WContainerWidget, public MSSettingsClient {
 public:
  ViewWidgetHolder();
  // The page goes first, then the models its views showed.
  ~ViewWidgetHolder() override;
  // Shows the node's page; then(true) once shown, then(false) when the user keeps the
  // edited page (then may run later, after the question).
  void ShowView(const NodeData& node, std::function<void(bool)> then);
  void BuildNewViewWidget(const NodeData& node);
  void SetReadOnly() { readOnly = true; }
  void ResetReadOnly() { readOnly = false; }
  bool IsReadOnly() const { return readOnly; }
  std::int32_t GetViewType() const { return viewType.load(); }
  ViewWidget* GetViewWidget() const { return currentView; }
  void SetSettingsClient(const MSSettingsClient& client) { static_cast<MSSettingsClient&>(*this) = client; }
  // Shuts the page models down; they are released with the holder, after its page.
  void Shutdown();
  // The model of a kind for a host's connection, or null; Set takes the model's reference.
  PageModel* GetPageModel(std::int32_t kind, const HostConnection* host) const;
  void SetPageModel(std::int32_t kind, const HostConnection* host, PageModel* model);
  // Hands pushed records to the host's models while the incidents page (11) is shown.
  void DeliverTraces(const HostConnection* host, const std::vector<PushedTrace>& records);

 private:
  std::map<std::pair<std::int32_t, const HostConnection*>, PageModel*> models_;
  ViewWidget* currentView = nullptr;
  std::atomic<std::int32_t> viewType{0};
  bool readOnly = true;
  Wt::WDialog* question_ = nullptr;
};

// Receives the address the add-host dialog asks for.
class AddHostHandler {
 public:
  virtual ~AddHostHandler() = default;
  virtual ISAHostTree* AddHost(const std::string& address) = 0;
};

// Asks for the store address ("host:port") of one more host; shows itself and goes when
// closed. The field is marked while what it holds is no such address.
class AddHostDialog : public Wt::WDialog {
 public:
  explicit AddHostDialog(AddHostHandler* handler);
  // The address pattern: four numbers to 255 or a name of word characters and dots, then a
  // port of two to five digits.
  static const char* const kAddressPattern;

 private:
  void OnFinished(Wt::WDialog::DialogCode code);
  AddHostHandler* handler;
  Wt::WLineEdit* addressEdit;
};

// The console's navigation tree: a tree view over a one-column model whose top rows are
// the hosts.
class ISATreeView : public Wt::WTreeView, public AddHostHandler {
 public:
  ISATreeView(ISAConsole* console, ViewWidgetHolder* holder, Wt::WContainerWidget* parent = nullptr);
  ~ISATreeView() override;
  Wt::WStandardItemModel* GetModel() const { return model_; }
  ISAHostTree* AddHost(const std::string& address) override;
  // The right-click menu of a host node (once logged in to write): "Add host", "Remove host".
  void ShowHostMenu(ISAHostTree* host, const Wt::WMouseEvent& at);
  void ShowAddHostDialog();
  void ConfirmRemoveHost();
  bool RegisterHost(const std::string& name, ISAHostTree* host);
  void RemoveHost(ISAHostTree* host);
  // Right-clicks open the menus from now on.
  void EnableContextMenu();
  bool ContextMenuEnabled() const { return contextMenu_; }
  // Shows the node's page and selects it; the selection stays when the user keeps the page.
  void Select(TreeNode* node);
  // The node of the first selected row, or null.
  TreeNode* selected() const;
  // Finds the node of an internal path ("/host/Node").
  TreeNode* FindNode(const std::string& path) const;
  ViewWidgetHolder* holder() const { return holder_; }
  // Goes to the node an internal path names: the host, then each segment among the children
  // of the node reached so far (a segment that names none is skipped), expanding on the way.
  void SelectPath(const std::string& path);
  void Expand(TreeNode* node);
  // Runs the folder operation of the code on the target: a create on the selected folder,
  // a rename or removal on a profile or group node; nothing for a node of another type.
  void RunFolderOperation(std::int32_t code, TreeNode* target);
  // The right-click menu of a folder, profile or group node (once logged in to write).
  void ShowContextMenu(TreeNode* node, const Wt::WMouseEvent& at);
  // The host tree a node belongs to.
  static ISAHostTree* HostOf(TreeNode* node);
  TreeNode* NodeAt(const Wt::WModelIndex& index) const;

 private:
  void OnSelectionChanged();
  void OnExpanded(const Wt::WModelIndex& index);
  void OnCollapsed(const Wt::WModelIndex& index);
  void OnMouseUp(const Wt::WModelIndex& index, const Wt::WMouseEvent& e);
  void MarkSelected(TreeNode* node);
  // Puts the selection back on the node whose page is shown.
  void RestoreSelection();
  bool IsRegistered(const ISAHostTree* host) const;
  static TreeNode* FindChildItem(TreeNode* item, const std::string& segment);
  Wt::WStandardItemModel* model_;
  ISAConsole* console_;
  ViewWidgetHolder* holder_;
  std::map<std::string, ISAHostTree*> registered_;
  std::string shownPath_;  // the node whose page was shown last
  bool contextMenu_ = false;
  Wt::WPopupMenu* hostMenu_ = nullptr;
  Wt::WMessageBox* removeHostBox_ = nullptr;
  Wt::WPopupMenu* menus_[4] = {nullptr, nullptr, nullptr, nullptr};  // types 1, 2, 7, 8
};

// One administered host: its tree item, its settings client and the receiver of its login.
class ISAHostTree : public AuthHandler, public TreeNode, public MSSettingsClient {
 public:
  ISAHostTree(ISATreeView* treeView, ViewWidgetHolder* holder, const std::string& address);
  ~ISAHostTree() override;
  // The host's removal: collapses its branch, clears it and removes its row (which deletes
  // this host tree).
  void Clear() override;
  void OnAuthorization(const std::string& user, const std::string& password) override;
  void OnCancel() override;
  const std::string& GetAddress() const { return address; }
  void Build() override;
  // Pushed records: the incidents among them are copied and posted to the session.
  void OnTraces(QVN::MS::TraceManager* manager, QVN::MS::TraceList* list) override;
  // Builds the children of the profiles or groups folder again from the store.
  void RebuildFolder(TreeNode* folder);
  void BuildProfiles(TreeNode* folder);
  void BuildGroups(TreeNode* folder);
  std::weak_ptr<void> lifeToken() const { return alive_; }

 private:
  void OnLoggedIn();
  void ShowError(const Wt::WString& text);
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::unique_ptr<ViewEventHandler> handler_;
  ISATreeView* treeView;
  ViewWidgetHolder* holder;
  std::string address;
  std::string user_;
  // Records posted to the session and not yet delivered (bounded).
  std::shared_ptr<std::atomic<std::int32_t>> pendingTraces_ = std::make_shared<std::atomic<std::int32_t>>(0);
};

// ------------------------------------------------------------------ the console

class ISAConsole : public Wt::WApplication, public QVN::CQueueThread {
 public:
  // A queued task of a console session, run on the console's queue thread.
  class ConsoleTask : public QVN::CMessage {
   public:
    ConsoleTask() : QVN::CMessage(1, 2) {}
    virtual void Run() = 0;
  };

  ISAConsole(const Wt::WEnvironment& env, bool connected);
  ~ISAConsole() override;
  void Shutdown();
  ISAHostTree* AddHost(const std::string& address);
  void ForgetHost(ISAHostTree* host);
  void SetLogoutUser(const std::string& user);
  std::uint32_t PostTask(ConsoleTask* task);
  ISATreeView* tree() const { return treeView; }
  ViewWidgetHolder* pages() const { return holder; }

 protected:
  void OnMessage(QVN::CMessage* message) override;

 private:
  void CreateViews();
  void BuildLayout();
  void AddCssRules();
  void SelectInitialLanguage();
  void RefreshHeader();
  void OnLanguageClicked(Wt::WText* link);
  void OnLogoutClicked();
  void OnInternalPath(const std::string& path);

  Wt::WContainerWidget* headerBar = nullptr;
  std::vector<Wt::WText*> languageLinks;
  Wt::WAnchor* helpLink = nullptr;
  ISATreeView* treeView = nullptr;
  ViewWidgetHolder* holder = nullptr;
  std::map<std::string, ISAHostTree*> hosts;
  Wt::WText* logoutText = nullptr;
  bool started_ = false;
  std::atomic<bool> shutDown_{false};
  std::mutex shutdownLock_;
};

// The plug-in's application factory (what CreateApplication does).
Wt::WApplication* CreateConsole(const Wt::WEnvironment& env);

}  // namespace ADMIN_WC
