// The console's navigation tree, and the operations of its profiles and groups folders.
#pragma once

#include <Wt/WDialog.h>
#include <Wt/WStandardItemModel.h>
#include <Wt/WTreeView.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "adminconsole/addhostdialog.h"
#include "adminconsole/treenode.h"

namespace ADMIN_WC {

class ISAConsole;
class ISAHostTree;
class ISATreeView;
class ViewWidgetHolder;

// The operations of the profiles and groups folders by view event code (PROFILE_CREATE to
// GROUP_REMOVE): run on the tree view with the folder node and, but to create, the profile
// or group node. The pages of those folders register them.
using FolderOperation = std::function<void(ISATreeView* view, TreeNode* folder, TreeNode* item)>;
std::map<std::int32_t, FolderOperation>& FolderOperations();

// The console's navigation tree: a tree view over a one-column model whose top rows are
// the hosts. Its host menu (ShowHostMenu and what it offers) is in src/hostmenu.cpp.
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
  // Widens the column, and the pane that holds the tree, so that every name reads whole in
  // the session's language (at least 250 px, at most 400).
  void FitNames();
  // Another session changed the profiles (folder type 1) or groups (7) of the store at that
  // address: the folder of each such host is built again, the page shown stays.
  void RefreshFolders(const std::string& address, std::int32_t folderType);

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

}  // namespace ADMIN_WC
