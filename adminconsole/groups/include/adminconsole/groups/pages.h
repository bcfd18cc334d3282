// The console's pages of the profiles and groups folders: the profiles table with its
// arrows, the groups table, the editor of one group and the dialogs that enter one item.
// None of them blocks: every question runs its answer later as an event of the session.
#pragma once

#include <Wt/WDialog.h>
#include <Wt/WFormWidgets.h>
#include <Wt/WStandardItemModel.h>
#include <Wt/WTableView.h>
#include <Wt/WValidator.h>
#include <Wt/WWidget.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adminconsole/console.h"
#include "adminconsole/groups/groupmodel.h"
#include "adminconsole/groups/profilestore.h"

namespace ADMIN_WC {

// An Ok/Cancel question owned by owner (gone with it, unanswered); then(true) on Ok. The
// dialog deletes itself once answered.
void ShowConfirmDialog(Wt::WObject* owner, const Wt::WString& caption, const Wt::WString& text,
                       std::function<void(bool)> then);
// An error box with an Ok button that deletes itself once answered.
void ShowErrorBox(const Wt::WString& text, const Wt::WString& caption = Wt::WString::tr("Error"));

// Asks for a name (an empty field with the focus; Enter accepts, Escape cancels) or, with
// confirmOnly, only "Are you sure?". A subject (the name of the profile or group asked
// about) stands above, in quotes. then(true, text) on Ok; the typed text as it is.
void ShowNameDialog(Wt::WObject* owner, const Wt::WString& caption, bool confirmOnly,
                    std::function<void(bool, const std::string&)> then, const std::string& subject = std::string());

// The folder operations: ask, run the store operation, show its error box, build the folder
// again, update the list page when it is shown, select the folder.
void CreateProfileIn(ISATreeView* view, TreeNode* folder);
void RenameProfileIn(ISATreeView* view, TreeNode* folder, TreeNode* item);
void RemoveProfileIn(ISATreeView* view, TreeNode* folder, TreeNode* item);
void CreateGroupIn(ISATreeView* view, TreeNode* folder);
void RenameGroupIn(ISATreeView* view, TreeNode* folder, TreeNode* item);
void RemoveGroupIn(ISATreeView* view, TreeNode* folder, TreeNode* item);

// ------------------------------------------------------------------ item dialogs

// A dialog that enters one item; GetText is its result once accepted.
class HasTextDialog : public Wt::WDialog {
 public:
  explicit HasTextDialog(const Wt::WString& title, Wt::WObject* parent = nullptr);
  virtual const Wt::WString& GetText() = 0;
};

// The four parts of an IPv4 address, each 0 to 255 (a leading 0 or 1 allowed).
extern const char* const kIpv4Pattern;
extern const char* const kEmailPattern;

class IPAddrDialog : public HasTextDialog {
 public:
  explicit IPAddrDialog(Wt::WObject* parent = nullptr);
  const Wt::WString& GetText() override;
  Wt::WLineEdit* field() const { return edit_; }
  void OnAccept();

 private:
  Wt::WLineEdit* edit_;
  Wt::WString text_;
};

class IPRangeDialog : public HasTextDialog {
 public:
  explicit IPRangeDialog(Wt::WObject* parent = nullptr);
  const Wt::WString& GetText() override { return text_; }
  void OnRangeAccept();
  // The range text of two valid addresses: the lower one first (the second one when equal).
  static std::string RangeText(const std::string& first, const std::string& second);

 private:
  Wt::WLineEdit* from_;
  Wt::WLineEdit* to_;
  Wt::WString text_;
};

class EmailDialog : public HasTextDialog {
 public:
  explicit EmailDialog(Wt::WObject* parent = nullptr);
  const Wt::WString& GetText() override;
  void OnAccept();

 private:
  Wt::WLineEdit* edit_;
  Wt::WString text_;
};

// A directory group chosen from the directory's list, which a filter narrows.
class ADGroupDialog : public HasTextDialog {
 public:
  ADGroupDialog(DirectoryNames* directory, Wt::WObject* parent = nullptr);
  const Wt::WString& GetText() override;
  void OnFilterKeyUp();
  void OnGroupAccept();

 private:
  void LoadGroups(DirectoryNames* directory);
  Wt::WLineEdit* filter_;
  Wt::WComboBox* groups_;
  std::vector<Wt::WString> allGroups_;
  Wt::WString text_;
};

// ------------------------------------------------------------------ profiles page

class ProfilesWidget : public ViewWidget, public MSSettingsClient {
 public:
  ProfilesWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly);
  void FillData();
  // Row updates after the tree's own operations.
  void OnProfileCreated(const std::string& name, std::int32_t priority);
  void OnProfileRenamed(const std::string& newName, const std::string& oldName);
  void OnProfileRemoved(const std::string& name);
  Wt::WStandardItemModel* model() const { return profilesModel; }
  Wt::WTableView* table() const { return profilesTable; }

  void CreateProfile();
  void RenameProfile();
  void RemoveProfile();
  void MoveProfileUp();
  void MoveProfileDown();

 private:
  void BuildLayout();
  void Move(bool up);
  bool SelectedRow(int* row) const;
  void Raise(std::int32_t code, const std::string& name);

  Wt::WStandardItemModel* profilesModel;
  Wt::WTableView* profilesTable;
  Wt::WPushButton* createButton;
  Wt::WPushButton* renameButton;
  Wt::WPushButton* removeButton;
  Wt::WImage* upArrow;
  Wt::WImage* downArrow;
  Wt::WText* status_;
  std::string folderPath_;  // the tree's profiles folder this page lists
};

// ------------------------------------------------------------------ groups page

class GroupsWidget : public ViewWidget, public MSSettingsClient {
 public:
  GroupsWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly);
  void FillData();
  void AddGroupRow(const std::string& name);
  void RenameGroupRow(const std::string& newName, const std::string& oldName);
  void RemoveGroupRow(const std::string& name);
  Wt::WStandardItemModel* model() const { return groupsModel; }

  void OnCreateGroupButton();
  void OnRenameGroupButton();
  void OnRemoveGroupButton();

 private:
  int FindRow(const std::string& name) const;
  void RaiseForSelection(std::int32_t code);

  Wt::WStandardItemModel* groupsModel;
  Wt::WTableView* groupsTable;
  Wt::WPushButton* createButton;
  Wt::WPushButton* renameButton;
  Wt::WPushButton* removeButton;
  Wt::WText* status_;
};

// The status line of a list page that could not be read: it names the path, and the
// page's writing controls are off (its table would show no rows as if none were stored).
Wt::WText* NewReadStatus();
void ShowListReadFailure(Wt::WText* status, const std::string& path, const std::vector<Wt::WWidget*>& writers);

// The kind text of a stored "Type" ("" for a number outside 0 to 2).
std::string GroupKindKey(std::int32_t storedType);

// ------------------------------------------------------------------ group editor

class GroupWidget : public ViewWidget, public MSSettingsClient {
 public:
  // The directory is borrowed; null asks the components host.
  GroupWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly,
              DirectoryNames* directory = nullptr);
  ~GroupWidget() override;

  void OnTypeChanged(int index);
  void OnAddItem();
  void OnRemoveItem();
  void OnFilter();
  void OnSave();
  GroupWidgetModel* groupModel() const { return groupModel_.get(); }

 private:
  void LoadGroup();
  void FillItemKinds();
  void ShowItems(const std::vector<std::string>& items);

  std::unique_ptr<ComponentDirectory> ownDirectory_;
  DirectoryNames* directory_ = nullptr;
  std::unique_ptr<GroupWidgetModel> groupModel_;
  Wt::WComboBox* typeBox;
  Wt::WComboBox* itemKindBox;
  Wt::WPushButton* addButton;
  Wt::WPushButton* removeButton;
  Wt::WLineEdit* filterEdit;
  Wt::WSelectionBox* itemsBox;
  Wt::WComboBox* profileBox;
  Wt::WPushButton* saveButton;
  Wt::WText* status_;
  bool loadFailed_ = false;
  HasTextDialog* itemDialog_ = nullptr;
  Wt::WDialog* question_ = nullptr;
};

}  // namespace ADMIN_WC
