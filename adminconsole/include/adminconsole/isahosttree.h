// One administered host of the console's tree.
#pragma once

#include <Wt/WString.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "adminconsole/logindialog.h"
#include "adminconsole/mssettingsclient.h"
#include "adminconsole/treenode.h"
#include "adminconsole/viewevent.h"

namespace ADMIN_WC {

class ISATreeView;
class ViewWidgetHolder;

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
  // After this session changed the folder's profiles or groups: the folder again, and the
  // other sessions of this console with a tree of the same store build theirs again.
  void FolderChanged(TreeNode* folder);
  // The folder of that type (1 profiles, 7 groups) again, keeping the selected node and its
  // page where the node is still there.
  void RefreshFolder(std::int32_t folderType);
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

}  // namespace ADMIN_WC
