// The administration console at "/admin": one ISAConsole per browser session, the
// process-wide bus settings client, the per-host settings client, the host tree with its
// login, the console's tree view and the page holder.
//
// This header is the console's umbrella: it declares the console itself and includes the
// header of each of its parts, one per class (named after it):
//   cmbsettingsclient.h  CMBSettingsClient, the process-wide bus settings client
//   mssettingsclient.h   MSSettingsClient, the per-host settings client, and HostConnection
//   logindialog.h        LoginDialog and its AuthHandler
//   treenode.h           NodeData, TreeNode and FolderNode, the items of the tree
//   viewevent.h          ViewEvent, ViewEventListener and ViewEventHandler
//   viewwidget.h         ViewWidget, the base of every page
//   linklist.h           LinkList and RootLinkList, the start pages
//   pagemodel.h          PageModel and PushedTrace
//   viewwidgetholder.h   ViewWidgetHolder, the page area, and PageBuilders
//   addhostdialog.h      AddHostDialog and its AddHostHandler
//   isatreeview.h        ISATreeView, the tree view, and FolderOperations
//   isahosttree.h        ISAHostTree, one administered host
#pragma once

#include <Wt/WApplication.h>
#include <Wt/WWidget.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adminconsole/addhostdialog.h"
#include "adminconsole/cmbsettingsclient.h"
#include "adminconsole/isahosttree.h"
#include "adminconsole/isatreeview.h"
#include "adminconsole/linklist.h"
#include "adminconsole/logindialog.h"
#include "adminconsole/mssettingsclient.h"
#include "adminconsole/pagemodel.h"
#include "adminconsole/treenode.h"
#include "adminconsole/viewevent.h"
#include "adminconsole/viewwidget.h"
#include "adminconsole/viewwidgetholder.h"
#include "qvn/message.h"
#include "qvn/queue_thread.h"

namespace ADMIN_WC {

// The application code under which the console joins the local bus.
extern const char* const kApplicationCode;        // "AdminWebConsole_1.0"
extern const char* const kIncidentsApplication;   // "VexlorIncidentsRegistrator_1.0"

// The store address of the console's first host: KVD_REMOTE_ADDRESS (0.0.0.0 read as
// 127.0.0.1), else "127.0.0.1:2056".
std::string FirstHostAddress();
// This computer's host name.
std::string LocalHostName();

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
  bool ShuttingDown() const { return shutDown_; }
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
