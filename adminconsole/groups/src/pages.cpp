/*
 * Implements the profile list page, the group list page and the group editor, together with the
 * tree operations that create, rename and remove profiles and groups. List pages do not change
 * names themselves: their buttons raise a ViewEvent, and the operation registered for that code
 * asks the user, changes the store, patches the visible page and has the tree folder rebuilt.
 * Dialogs do not block, so the work continues in callbacks that first check a life token, as the
 * page or view may be gone by then. When a list cannot be read, its page shows a status line and
 * disables the controls that write.
 */
#include "adminconsole/groups/pages.h"

#include <Wt/WApplication.h>
#include <Wt/WLayout.h>

#include <exception>

#include "adminconsole/groups/itemlist.h"
#include "adminconsole/groups/profilestable.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"adminconsole/groups/pages.cpp";
// Browser script that suppresses the context menu on the two list tables.
const char kNoContextMenu[] = "event.cancelBubble = true; event.returnValue = false; return false;";

void TraceError(const std::string& text) {
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, 0, QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale()));
}

// Deletes a dialog once the event that answered it is over.
void DeleteLater(Wt::WDialog* d) {
  // A dialog must not be destroyed while one of its own signals is still being delivered, so the
  // deletion is posted. The life token goes along because the owner may delete the dialog first.
  // Without an application there is nothing to post to, and it is deleted at once.
  if (Wt::WApplication* a = Wt::WApplication::instance())
    a->post([d]() { delete d; }, d->lifeToken());
  else
    delete d;
}

SettingsAccess AccessOf(const MSSettingsClient& c) { return SettingsAccess(c.GetSyncClient(), c.GetUserLevel()); }

Wt::WContainerWidget* Gap(int px) {
  auto* g = new Wt::WContainerWidget();
  g->resize(std::to_string(px) + "px", "");
  return g;
}

}  // namespace

// Returns as soon as the dialog is open; the answer arrives later through then, with true for OK.
// An empty then is allowed.
void ShowConfirmDialog(Wt::WObject* owner, const Wt::WString& caption, const Wt::WString& text,
                       std::function<void(bool)> then) {
  auto* d = new Wt::WDialog(caption, owner);
  d->contents()->setStyleClass("dialog-centred");
  new Wt::WText(text, Wt::PlainText, d->contents());
  new Wt::WContainerWidget(d->contents());  // a line break
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), d->contents());
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), d->contents());
  ok->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->accept(); });
  cancel->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->reject(); });
  d->exec([d, then](Wt::WDialog::DialogCode code) {
    DeleteLater(d);
    if (then) then(code == Wt::WDialog::Accepted);
  });
}

void ShowErrorBox(const Wt::WString& text, const Wt::WString& caption) {
  Wt::WMessageBox::show(caption, text, Wt::Ok);
}

// The line starts hidden and takes no text until a read fails or, in the group editor, a save
// ends.
Wt::WText* NewReadStatus() {
  auto* t = new Wt::WText(Wt::WString(), Wt::PlainText);
  t->setStyleClass("page-status");
  t->hide();
  return t;
}

// Shows which path failed, plus the note on the store being away if there is one, and disables the
// given controls. Nothing here enables them again, so the page has to be built anew.
void ShowListReadFailure(Wt::WText* status, const std::string& path, const std::vector<Wt::WWidget*>& writers) {
  const std::string away = StoreAwayNote();
  status->setText(away.empty() ? Wt::WString::tr("List could not be read").arg(path)
                               : Wt::WString::tr("List could not be read, store away").arg(path).arg(away));
  status->show();
  for (Wt::WWidget* w : writers) w->disable();
}

// ================================================================== profiles page

ProfilesWidget::ProfilesWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly)
    : ViewWidget(readOnly), MSSettingsClient(client) {
  // The model, the table and the buttons have to exist before BuildLayout, because it fills the
  // model and a failed read disables the buttons.
  eventHandler = node.eventHandler;
  folderPath_ = node.path;
  profilesModel = new Wt::WStandardItemModel(this);
  profilesTable = new Wt::WTableView();
  createButton = new Wt::WPushButton(Wt::WString::tr("Create profile"));
  renameButton = new Wt::WPushButton(Wt::WString::tr("Rename profile"));
  removeButton = new Wt::WPushButton(Wt::WString::tr("Remove profile"));
  upArrow = new Wt::WImage("/icons/arrow_up.bmp");
  downArrow = new Wt::WImage("/icons/arrow_down.bmp");
  createButton->clicked().connect(this, [this](const Wt::WMouseEvent&) { CreateProfile(); });
  renameButton->clicked().connect(this, [this](const Wt::WMouseEvent&) { RenameProfile(); });
  removeButton->clicked().connect(this, [this](const Wt::WMouseEvent&) { RemoveProfile(); });
  upArrow->clicked().connect(this, [this](const Wt::WMouseEvent&) { MoveProfileUp(); });
  downArrow->clicked().connect(this, [this](const Wt::WMouseEvent&) { MoveProfileDown(); });
  BuildLayout();
}

void ProfilesWidget::BuildLayout() {
  auto* page = new Wt::WVBoxLayout();
  setLayout(page);
  auto* buttons = new Wt::WContainerWidget();
  buttons->setFlow(Wt::Horizontal);
  buttons->addWidget(createButton);
  buttons->addWidget(renameButton);
  buttons->addWidget(removeButton);
  page->addWidget(buttons, 0);
  // Created before FillData, which writes into it when the list cannot be read.
  status_ = NewReadStatus();
  page->addWidget(status_, 0);

  InitProfileColumns(profilesModel);
  FillData();

  profilesTable->setAttributeValue("oncontextmenu", Wt::WString(kNoContextMenu));
  profilesTable->setModel(profilesModel);
  profilesTable->setSelectionBehavior(Wt::SelectRows);
  profilesTable->setSelectionMode(Wt::SingleSelection);
  profilesTable->setSortingEnabled(false);
  const int widths[] = {200, 100, 100, 20};
  for (int c = 0; c < 4; ++c) profilesTable->setColumnWidth(c, Wt::WLength(widths[c]));
  profilesTable->setColumnResizeEnabled(false);
  // The priority column stays in the model, as it carries the sort order and marks the default
  // profile, but the user does not see it.
  profilesTable->setColumnHidden(kPriorityColumn, true);
  int width = 0;
  // Sums the three visible columns with 8 pixels extra for each: 208 + 108 + 108 = 424.
  for (int c = 0; c < 3; ++c) width += widths[c] + 8;
  // Room for 21 rows with one extra pixel each; with rows of 20 pixels this gives 441.
  const int height = 21 * (static_cast<int>(profilesTable->rowHeight().value()) + 1);
  profilesTable->resize(std::to_string(width) + "px", std::to_string(height) + "px");
  // Highest priority first, which puts the default profile with its priority 0 at the bottom.
  profilesTable->sortByColumn(kPriorityColumn, Wt::DescendingOrder);

  auto* row = new Wt::WContainerWidget();
  auto* rowLayout = new Wt::WHBoxLayout();
  rowLayout->setContentsMargins(0, 0, 0, 0);
  row->setLayout(rowLayout);
  rowLayout->addWidget(profilesTable, 0);
  auto* arrows = new Wt::WContainerWidget();
  auto* arrowsLayout = new Wt::WVBoxLayout();
  arrows->setLayout(arrowsLayout);
  arrowsLayout->addWidget(upArrow);
  arrowsLayout->addWidget(downArrow);
  arrowsLayout->addStretch(1);
  rowLayout->addWidget(arrows, 0);
  rowLayout->addStretch(1);
  page->addWidget(row, 1);
}

// Rows added before a failure are removed again, so a partial list is not taken for the whole one.
void ProfilesWidget::FillData() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ProfilesWidget::FillData");
  SettingsAccess access = AccessOf(*this);
  if (!FillProfilesModel(profilesModel, access)) {
    profilesModel->removeRows(0, profilesModel->rowCount());
    ShowListReadFailure(status_, kProfilesPath, {createButton, renameButton, removeButton, upArrow, downArrow});
  }
}

void ProfilesWidget::OnProfileCreated(const std::string& name, std::int32_t priority) {
  SettingsAccess access = AccessOf(*this);
  // The qualifier is needed: without it the name would resolve to this member function and not to
  // the free function that updates the model.
  ADMIN_WC::OnProfileCreated(profilesModel, access, name, priority);
}

void ProfilesWidget::OnProfileRenamed(const std::string& newName, const std::string& oldName) {
  ADMIN_WC::OnProfileRenamed(profilesModel, newName, oldName);
}

void ProfilesWidget::OnProfileRemoved(const std::string& name) { ADMIN_WC::OnProfileRemoved(profilesModel, name); }

// Returns false without a selection, and also when the selected row lies outside the model, so
// callers can use *row directly after true.
bool ProfilesWidget::SelectedRow(int* row) const {
  const auto selected = profilesTable->selectedIndexes();
  if (selected.empty()) return false;
  *row = selected.begin()->row();
  return *row >= 0 && *row < profilesModel->rowCount();
}

// Does nothing when the page was given no event handler.
void ProfilesWidget::Raise(std::int32_t code, const std::string& name) {
  if (!eventHandler) return;
  ViewEvent e;
  e.code = code;
  e.name = name;
  eventHandler->OnViewEvent(e);
}

void ProfilesWidget::CreateProfile() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ProfilesWidget::CreateProfile");
  Raise(ViewEvent::PROFILE_CREATE, std::string());
}

// Only passes on the selected name. The new name is asked for by the operation registered for this
// code, which later calls OnProfileRenamed on this page.
void ProfilesWidget::RenameProfile() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ProfilesWidget::RenameProfile");
  int row = 0;
  if (!SelectedRow(&row)) return ShowErrorBox(Wt::WString::tr("Select a profile first"));
  Raise(ViewEvent::PROFILE_RENAME, ProfileNameAt(profilesModel, row));
}

void ProfilesWidget::RemoveProfile() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ProfilesWidget::RemoveProfile");
  int row = 0;
  if (!SelectedRow(&row)) return ShowErrorBox(Wt::WString::tr("Select a profile first"));
  Raise(ViewEvent::PROFILE_REMOVE, ProfileNameAt(profilesModel, row));
}

// Moves the selected profile one place by priority. Unlike create, rename and remove this works on
// the store directly and raises no event.
void ProfilesWidget::Move(bool up) {
  int row = 0;
  if (!SelectedRow(&row)) return ShowErrorBox(Wt::WString::tr("Select a profile first"));
  // The default profile is the one that applies when no other does: it stays last.
  if (ProfilePriorityAt(profilesModel, row) == 0) return ShowErrorBox(Wt::WString::tr("Default profile stays last"));
  try {
    SettingsAccess access = AccessOf(*this);
    // Name and priority are noted before the move, since the profile may be in another row
    // afterwards. It is found again by name, and its new priority shows whether anything was
    // really swapped.
    const std::string name = ProfileNameAt(profilesModel, row);
    const std::int32_t before = ProfilePriorityAt(profilesModel, row);
    if (!MoveProfile(profilesModel, access, row, up)) ShowErrorBox(Wt::WString::tr("Unable complete operation"));
    std::int32_t after = before;
    for (int i = 0; i < profilesModel->rowCount(); ++i)
      if (ProfileNameAt(profilesModel, i) == name) after = ProfilePriorityAt(profilesModel, i);
    // The tree lists the profiles in the order the roads apply them: its folder (and the
    // other sessions' of this store) is built again once two priorities were swapped.
    if (after != before) {
      // Any missing link on the way, be it the application, the tree, the folder or its host, just
      // skips the rebuild; the move itself is already done.
      auto* console = dynamic_cast<ISAConsole*>(Wt::WApplication::instance());
      TreeNode* folder = console && console->tree() ? console->tree()->FindNode(folderPath_) : nullptr;
      if (ISAHostTree* host = folder ? ISATreeView::HostOf(folder) : nullptr) host->FolderChanged(folder);
    }
  } catch (const std::exception& e) {
    TraceError(e.what());
  } catch (...) {
    TraceError("Unknown fatal error!");
  }
}

void ProfilesWidget::MoveProfileUp() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ProfilesWidget::MoveProfileUp");
  Move(true);
}

void ProfilesWidget::MoveProfileDown() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ProfilesWidget::MoveProfileDown");
  Move(false);
}

// ================================================================== groups page

std::string GroupKindKey(std::int32_t storedType) {
  // Returns a translation key, not a text to display. An empty result marks an unknown type, and
  // the caller chooses what to show.
  switch (storedType) {
    case 0: return "List group";
    case 1: return "IP list group";
    case 2: return "AD list group";
    default: return std::string();
  }
}

GroupsWidget::GroupsWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly)
    : ViewWidget(readOnly), MSSettingsClient(client) {
  eventHandler = node.eventHandler;
  groupsModel = new Wt::WStandardItemModel(this);
  groupsTable = new Wt::WTableView();
  createButton = new Wt::WPushButton(Wt::WString::tr("Create group"));
  renameButton = new Wt::WPushButton(Wt::WString::tr("Rename group"));
  removeButton = new Wt::WPushButton(Wt::WString::tr("Remove group"));
  createButton->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnCreateGroupButton(); });
  renameButton->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnRenameGroupButton(); });
  removeButton->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnRemoveGroupButton(); });

  auto* page = new Wt::WVBoxLayout();
  setLayout(page);
  auto* buttons = new Wt::WContainerWidget();
  buttons->setFlow(Wt::Horizontal);
  buttons->addWidget(createButton);
  buttons->addWidget(renameButton);
  buttons->addWidget(removeButton);
  page->addWidget(buttons, 0);
  // Has to exist before FillData below, which may report a failure through it.
  status_ = NewReadStatus();
  page->addWidget(status_, 0);

  groupsModel->insertColumns(0, 3);
  const char* const headers[] = {"Group", "Type", "Profile"};
  for (int c = 0; c < 3; ++c) groupsModel->setHeaderData(c, Wt::Horizontal, boost::any(Wt::WString::tr(headers[c])));
  FillData();

  groupsTable->setAttributeValue("oncontextmenu", Wt::WString(kNoContextMenu));
  groupsTable->setModel(groupsModel);
  groupsTable->setSelectionBehavior(Wt::SelectRows);
  groupsTable->setSelectionMode(Wt::SingleSelection);
  groupsTable->setSortingEnabled(false);
  const int widths[] = {150, 200, 100};
  int width = 0;
  for (int c = 0; c < 3; ++c) {
    groupsTable->setColumnWidth(c, Wt::WLength(widths[c]));
    // Each column gets 23 pixels on top of its own width: 173 + 223 + 123 = 519 in all.
    width += widths[c] + 23;
  }
  const int height = 21 * static_cast<int>(groupsTable->rowHeight().value());
  groupsTable->resize(std::to_string(width) + "px", std::to_string(height) + "px");
  auto* holder = new Wt::WContainerWidget();
  holder->addWidget(groupsTable);
  page->addWidget(holder, 1);
}

// Reads type and profile for each listed group. One unreadable setting discards the whole table,
// as a list with gaps would look like the complete one.
void GroupsWidget::FillData() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::GroupsWidget::FillData");
  SettingsAccess access = AccessOf(*this);
  std::vector<std::string> names;
  // The rows read before a failure are no list of the stored groups: none are shown.
  auto failed = [this](const std::string& path) {
    groupsModel->removeRows(0, groupsModel->rowCount());
    ShowListReadFailure(status_, path, {createButton, renameButton, removeButton});
  };
  // No groups folder at all is an empty list (code 2: nothing there); any other answer is a
  // list that could not be read.
  const std::uint32_t listed = access.GetGroupsList(kGroupsPath, &names);
  if (listed == 2) return;
  if (listed != 0) return failed(kGroupsPath);
  for (const auto& name : names) {
    std::int32_t type = 0;
    if (!access.GetSetting(GroupPath(name) + "Type", &type)) return failed(GroupPath(name) + "Type");
    std::string kind = GroupKindKey(type);
    // An unknown type is reported but does not stop the list: the group is shown as a plain list
    // group, the same choice the editor makes.
    if (kind.empty()) {
      ShowErrorBox(Wt::WString::tr("Unexpected group type GroupsWidget::FillData"));
      kind = "List group";
    }
    std::string profile;
    if (!access.GetSetting(GroupPath(name) + "Profile", &profile)) return failed(GroupPath(name) + "Profile");
    const int row = groupsModel->rowCount();
    groupsModel->insertRow(row);
    groupsModel->setData(row, 0, boost::any(Wt::WString::fromUTF8(name)), Wt::EditRole);
    groupsModel->setData(row, 1, boost::any(Wt::WString::tr(kind)), Wt::EditRole);
    groupsModel->setData(row, 2, boost::any(Wt::WString::fromUTF8(profile)), Wt::EditRole);
  }
}

// Returns -1 when nothing matches. The early return for an empty model is needed because there is
// no cell (0, 0) to start the search from.
int GroupsWidget::FindRow(const std::string& name) const {
  if (groupsModel->rowCount() == 0) return -1;
  // Group names are matched without regard to case here.
  auto hits = groupsModel->match(groupsModel->index(0, 0), Wt::EditRole, boost::any(Wt::WString::fromUTF8(name)), 1,
                                 Wt::MatchStringExactly);
  return hits.empty() ? -1 : hits.front().row();
}

// Puts the new group in the top row as a list group with the default profile, without reading the
// store again. The row keeps that place until the page is built anew.
void GroupsWidget::AddGroupRow(const std::string& name) {
  groupsModel->insertRow(0);
  groupsModel->setData(0, 0, boost::any(Wt::WString::fromUTF8(name)), Wt::EditRole);
  groupsModel->setData(0, 1, boost::any(Wt::WString::tr("List group")), Wt::EditRole);
  groupsModel->setData(0, 2, boost::any(Wt::WString(kDefaultProfile)), Wt::EditRole);
}

// A name that is not in the table is ignored, as the tree can start a rename as well as this page.
void GroupsWidget::RenameGroupRow(const std::string& newName, const std::string& oldName) {
  const int row = FindRow(oldName);
  if (row >= 0) groupsModel->setData(row, 0, boost::any(Wt::WString::fromUTF8(newName)), Wt::EditRole);
}

void GroupsWidget::RemoveGroupRow(const std::string& name) {
  const int row = FindRow(name);
  if (row >= 0) groupsModel->removeRow(row);
}

// Sends the code with the name from column 0 of the selected row. Without a handler it returns
// before complaining about a missing selection.
void GroupsWidget::RaiseForSelection(std::int32_t code) {
  const auto selected = groupsTable->selectedIndexes();
  if (!eventHandler) return;
  if (selected.empty()) return ShowErrorBox(Wt::WString::tr("Select a group first"));
  const int row = selected.begin()->row();
  if (row < 0 || row >= groupsModel->rowCount()) return;
  ViewEvent e;
  e.code = code;
  e.name = Wt::asString(groupsModel->data(row, 0, Wt::EditRole)).toUTF8();
  eventHandler->OnViewEvent(e);
}

// Carries no name, since the operation asks for one; hence no selection is needed here.
void GroupsWidget::OnCreateGroupButton() {
  if (!eventHandler) return;
  ViewEvent e;
  e.code = ViewEvent::GROUP_CREATE;
  eventHandler->OnViewEvent(e);
}

void GroupsWidget::OnRenameGroupButton() { RaiseForSelection(ViewEvent::GROUP_RENAME); }
void GroupsWidget::OnRemoveGroupButton() { RaiseForSelection(ViewEvent::GROUP_REMOVE); }

// ================================================================== group editor

GroupWidget::GroupWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly,
                         DirectoryNames* directory)
    : ViewWidget(readOnly), MSSettingsClient(client) {
  // A caller can supply its own directory, which must then outlive the page. Otherwise the page
  // creates the COM based one and owns it through ownDirectory_; the registered page builder takes
  // this path.
  if (!directory) {
    ownDirectory_ = std::make_unique<ComponentDirectory>();
    directory = ownDirectory_.get();
  }
  directory_ = directory;
  groupModel_ = std::make_unique<GroupWidgetModel>(AccessOf(client), directory);
  // A read-only page stays usable for filtering.
  enable();
  // The group's name is the last part of the node path: "x/y/Sales" gives "Sales", and a path
  // without a slash is used whole. It has to be set before LoadGroup reads from the store.
  const std::size_t slash = node.path.rfind('/');
  groupModel_->ChangeCurrentGroupName(slash == std::string::npos ? node.path : node.path.substr(slash + 1));

  typeBox = new Wt::WComboBox();
  itemKindBox = new Wt::WComboBox();
  addButton = new Wt::WPushButton(Wt::WString::tr("Add"));
  removeButton = new Wt::WPushButton(Wt::WString::tr("Remove"));
  filterEdit = new Wt::WLineEdit();
  itemsBox = new Wt::WSelectionBox();
  profileBox = new Wt::WComboBox();
  saveButton = new Wt::WPushButton(Wt::WString::tr("Save"));
  // The filter field is left out of this list on purpose, since filtering changes nothing in the
  // store.
  if (readOnly)
    for (Wt::WWidget* w : std::vector<Wt::WWidget*>{typeBox, itemKindBox, addButton, removeButton, itemsBox,
                                                    profileBox, saveButton})
      w->disable();

  // activated reports a choice made by the user. Setting the index from code, as OnTypeChanged
  // does after a cancel, therefore does not come back here.
  typeBox->activated().connect(this, [this](int index) { OnTypeChanged(index); });
  addButton->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnAddItem(); });
  removeButton->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnRemoveItem(); });
  filterEdit->changed().connect(this, [this]() { OnFilter(); });
  filterEdit->enterPressed().connect(this, [this]() { OnFilter(); });
  saveButton->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnSave(); });
  profileBox->changed().connect(this, [this]() { SetChanged(); });

  auto* page = new Wt::WVBoxLayout();
  setLayout(page);
  status_ = NewReadStatus();
  page->addWidget(status_, 0);
  auto* row1 = new Wt::WContainerWidget();
  auto* l1 = new Wt::WHBoxLayout();
  l1->setSpacing(0);
  row1->setLayout(l1);
  l1->addWidget(new Wt::WText(Wt::WString::tr("Type"), Wt::PlainText));
  l1->addWidget(new Wt::WText(Wt::WString(":"), Wt::PlainText));
  l1->addWidget(Gap(20));
  l1->addWidget(typeBox);
  l1->addWidget(Gap(20));
  l1->addWidget(new Wt::WText(Wt::WString::tr("Item"), Wt::PlainText));
  l1->addWidget(new Wt::WText(Wt::WString(":"), Wt::PlainText));
  l1->addWidget(Gap(6));
  l1->addWidget(itemKindBox);
  l1->addWidget(Gap(20));
  l1->addWidget(addButton);
  l1->addWidget(removeButton);
  l1->addStretch(1);
  page->addWidget(row1, 0);

  auto* row2 = new Wt::WContainerWidget();
  auto* l2 = new Wt::WHBoxLayout();
  row2->setLayout(l2);
  l2->addWidget(new Wt::WText(Wt::WString::tr("Filter:"), Wt::PlainText));
  l2->addWidget(Gap(6));
  filterEdit->resize("400px", "");
  l2->addWidget(filterEdit);
  l2->addStretch(1);
  page->addWidget(row2, 0);

  itemsBox->resize("450px", "");
  itemsBox->setVerticalSize(10);
  itemsBox->setSelectionMode(Wt::ExtendedSelection);
  page->addWidget(itemsBox, 0);

  auto* row4 = new Wt::WContainerWidget();
  auto* l4 = new Wt::WHBoxLayout();
  l4->setSpacing(0);
  row4->setLayout(l4);
  l4->addWidget(new Wt::WText(Wt::WString::tr("Profile"), Wt::PlainText));
  l4->addWidget(new Wt::WText(Wt::WString(":"), Wt::PlainText));
  l4->addWidget(Gap(20));
  l4->addWidget(profileBox);
  l4->addStretch(1);
  page->addWidget(row4, 0);

  auto* row5 = new Wt::WContainerWidget();
  auto* l5 = new Wt::WHBoxLayout();
  row5->setLayout(l5);
  // Save under the fields it saves, not at the window's far edge.
  l5->addWidget(saveButton);
  l5->addStretch(1);
  page->addWidget(row5, 0);
  // The last row takes the remaining height.
  page->addStretch(1);

  // The order must follow the widget indexes kListGroup, kADListGroup and kIPListGroup, as
  // currentIndex() is used directly as the group's kind.
  for (const char* kind : {"List group", "AD list group", "IP list group"}) typeBox->addItem(Wt::WString::tr(kind));
  // FillItemKinds depends on the type that LoadGroup selects. ResetChanged comes last, so that
  // filling the controls does not count as an edit.
  LoadGroup();
  FillItemKinds();
  ResetChanged();
}

GroupWidget::~GroupWidget() {
  // The dialogs go first: their continuations would reach the model.
  delete itemDialog_;
  // Both pointers are reset to null when a dialog is answered, so these deletes concern dialogs
  // that are still open.
  delete question_;
}

// Copies profiles, type and items from the model into the controls. FailedRead is asked at the
// end, when both Init calls have had the chance to record a failure.
void GroupWidget::LoadGroup() {
  groupModel_->InitProfileBoxData();
  const std::int32_t n = groupModel_->GetProfilesBoxSize();
  for (std::int32_t i = 0; i < n; ++i) profileBox->addItem(Wt::WString::fromUTF8(groupModel_->GetProfileBoxName(i)));
  const int current = profileBox->findText(Wt::WString::fromUTF8(groupModel_->GetCurrentProfile()),
                                           Wt::MatchExactly | Wt::MatchCaseSensitive);
  profileBox->setCurrentIndex(current);
  if (current < 0 && profileBox->count() > 0) {
    // The combo box keeps an index inside its list; nothing is chosen when the stored
    // profile is not listed.
    profileBox->insertItem(0, Wt::WString());
    profileBox->setCurrentIndex(0);
  }
  // An unknown stored type gives a message here and leaves the model on the plain list type, which
  // the next line selects.
  if (auto message = groupModel_->InitGroupBoxData()) ShowErrorBox(Wt::WString::tr(*message));
  typeBox->setCurrentIndex(groupModel_->GetGroupWidgetIndex());
  ShowItems(groupModel_->Items());
  const std::string failed = groupModel_->FailedRead();
  if (!failed.empty()) {
    // A save now would write the empty list over the stored items.
    loadFailed_ = true;
    itemsBox->clear();
    ShowListReadFailure(status_, failed, {typeBox, itemKindBox, addButton, removeButton, profileBox, saveButton});
  }
}

void GroupWidget::ShowItems(const std::vector<std::string>& items) {
  itemsBox->clear();
  for (const auto& i : items) itemsBox->addItem(Wt::WString::fromUTF8(i));
}

// Offers the kinds of item that fit the selected type. For address groups, OnAddItem relies on
// this order: 0 is a single address and 1 a range.
void GroupWidget::FillItemKinds() {
  itemKindBox->clear();
  switch (typeBox->currentIndex()) {
    case kListGroup: itemKindBox->addItem(Wt::WString::tr("E-mail")); break;
    case kADListGroup: itemKindBox->addItem(Wt::WString::tr("AD group")); break;
    case kIPListGroup:
      itemKindBox->addItem(Wt::WString::tr("IP"));
      itemKindBox->addItem(Wt::WString::tr("IP range"));
      break;
    default: itemKindBox->addItem(Wt::WString::tr("Error")); break;
  }
  itemKindBox->setCurrentIndex(0);
}

// Compares the combo box with the type held by the model, which changes only once the switch is
// settled. An empty group switches at once; otherwise the user must agree to lose the items.
void GroupWidget::OnTypeChanged(int index) {
  // One question at a time: a choice made while a question is open is ignored, and the answer
  // handler of that question sets things right.
  if (question_) return;
  if (index == groupModel_->GetGroupWidgetIndex()) {
    FillItemKinds();
    return;
  }
  FillItemKinds();
  // Items are never kept under another kind, also when the filter hides them all.
  if (!groupModel_->HasItems()) {
    groupModel_->ChangeMIType(index);
    return;
  }
  // Taken before the dialog opens, because the page can be destroyed while the question waits for
  // its answer.
  std::weak_ptr<void> self = lifeToken();
  auto* d = new Wt::WDialog(Wt::WString::tr("Warning"), this);
  question_ = d;
  d->contents()->setStyleClass("dialog-centred");
  new Wt::WText(Wt::WString::tr("Change group type warning"), Wt::PlainText, d->contents());
  new Wt::WContainerWidget(d->contents());
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), d->contents());
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), d->contents());
  ok->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->accept(); });
  cancel->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->reject(); });
  d->exec([this, d, index, self](Wt::WDialog::DialogCode code) {
    // The dialog is disposed of first, through the captured pointer. Members may be touched only
    // after the token has shown that the page still exists.
    DeleteLater(d);
    if (self.expired()) return;
    question_ = nullptr;
    if (code == Wt::WDialog::Accepted) {
      // Agreed: shown and stored-in-model items go together, and only then does the model take the
      // new type, so old items are never saved under it.
      itemsBox->clear();
      groupModel_->ClearGroupList();
      groupModel_->ChangeMIType(index);
      SetChanged();
    } else {
      // Declined: the model still has the old type, so both combo boxes are set back from it.
      typeBox->setCurrentIndex(groupModel_->GetGroupWidgetIndex());
      FillItemKinds();
    }
  });
}

// Opens the dialog that fits the selected type and item kind. It refuses while another dialog is
// open, since a type change in between would put an item under the wrong kind.
void GroupWidget::OnAddItem() {
  if (itemDialog_ || question_) return;
  const int kind = typeBox->currentIndex();
  const int itemKind = itemKindBox->currentIndex();
  HasTextDialog* d = nullptr;
  switch (kind) {
    case kListGroup: d = new EmailDialog(this); break;
    case kADListGroup:
      // Tested before the dialog is built, because its constructor reads the group list from the
      // directory.
      if (!groupModel_->IsGCAccessible()) {
        ShowErrorBox(Wt::WString::tr("Cannot access Active Directory"));
        return;
      }
      d = new ADGroupDialog(directory_, this);
      break;
    case kIPListGroup:
      if (itemKind == 0)
        d = new IPAddrDialog(this);
      else if (itemKind == 1)
        d = new IPRangeDialog(this);
      else
        return;
      break;
    default: ShowErrorBox(Wt::WString::tr("Unexpected group type GroupWidget::OnAddItem")); return;
  }
  itemDialog_ = d;
  std::weak_ptr<void> self = lifeToken();
  d->exec([this, d, self](Wt::WDialog::DialogCode code) {
    DeleteLater(d);
    if (self.expired()) return;
    itemDialog_ = nullptr;
    if (code != Wt::WDialog::Accepted) return;
    // d can still be read here, as DeleteLater has only posted the deletion.
    const std::string text = d->GetText().toUTF8();
    // An item that the group already holds adds no second row and does not mark the page as
    // changed.
    if (text.empty() || !groupModel_->AddGroup(text)) return;
    // Appended at the end whatever the filter says; the next ShowItems puts it in sorted order and
    // applies the filter.
    itemsBox->addItem(Wt::WString::fromUTF8(text));
    SetChanged();
  });
}

void GroupWidget::OnRemoveItem() {
  if (question_) return;
  // The items are captured now: the list may change while the question is open.
  std::vector<std::string> chosen;
  // Collects texts and not row numbers, because rows can shift before the answer comes.
  for (int index : itemsBox->selectedIndexes())
    if (index >= 0 && index < itemsBox->count()) chosen.push_back(itemsBox->itemText(index).toUTF8());
  if (chosen.empty()) {
    itemsBox->clearSelection();
    return;
  }
  std::weak_ptr<void> self = lifeToken();
  auto* d = new Wt::WDialog(Wt::WString::tr("Remove"), this);
  question_ = d;
  d->contents()->setStyleClass("dialog-centred");
  std::string names;
  // Builds a quoted, comma-separated list for the question: two items a and b appear as "a", "b".
  for (const std::string& n : chosen) names += (names.empty() ? "\"" : ", \"") + n + "\"";
  new Wt::WText(Wt::WString::fromUTF8(names), Wt::PlainText, d->contents());
  new Wt::WContainerWidget(d->contents());
  new Wt::WText(Wt::WString::tr("Are you sure?"), Wt::PlainText, d->contents());
  new Wt::WContainerWidget(d->contents());
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), d->contents());
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), d->contents());
  ok->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->accept(); });
  cancel->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->reject(); });
  d->exec([this, d, chosen, self](Wt::WDialog::DialogCode code) {
    DeleteLater(d);
    if (self.expired()) return;
    question_ = nullptr;
    if (code == Wt::WDialog::Accepted) {
      // From the last one shown to the first.
      for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
        // The model is updated even when the row is no longer shown: a filter applied in the
        // meantime gives -1 below, and then only the list box is left alone.
        groupModel_->RemoveGroup(*it);
        const int at = itemsBox->findText(Wt::WString::fromUTF8(*it));
        if (at >= 0) itemsBox->removeItem(at);
        SetChanged();
      }
    }
    itemsBox->clearSelection();
  });
}

// Changes what is shown and nothing else: the model keeps the hidden items and OnSave writes them
// too. Text that is no valid expression empties the view.
void GroupWidget::OnFilter() {
  auto shown = groupModel_->ApplyFilter(filterEdit->text().toUTF8());
  ShowItems(shown ? *shown : std::vector<std::string>());
}

void GroupWidget::OnSave() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::GroupWidget::OnSave");
  // After a failed load the model may lack stored items, and saving would overwrite them.
  if (loadFailed_) return;
  std::optional<std::string> message;
  // The combo box may show the added blank entry, in which case the stored profile is written
  // back.
  const std::string profile = groupModel_->ProfileForSave(profileBox->currentText().toUTF8());
  const bool saved = groupModel_->OnSave(typeBox->currentIndex(), profile, &message);
  // A message does not mean failure: an unexpected type is reported here, yet stored as a plain
  // list, and the save may still succeed.
  if (message) ShowErrorBox(Wt::WString::tr(*message));
  // The edits stay guarded until everything went in; the line above the page says which.
  status_->setText(Wt::WString::tr(saved ? "Saved" : "Unable complete operation"));
  status_->show();
  if (saved)
    ResetChanged();
  else
    ShowErrorBox(Wt::WString::tr("Unable complete operation"));
}

// ================================================================== folder operations

void ShowNameDialog(Wt::WObject* owner, const Wt::WString& caption, bool confirmOnly,
                    std::function<void(bool, const std::string&)> then, const std::string& subject) {
  // With confirmOnly the dialog asks for a plain yes or no and edit stays null, so then receives
  // an empty text. A subject, if given, is quoted above the question.
  auto* d = new Wt::WDialog(caption, owner);
  Wt::WLineEdit* edit = nullptr;
  if (!subject.empty()) {
    new Wt::WText(Wt::WString::fromUTF8("\"" + subject + "\""), Wt::PlainText, d->contents());
    new Wt::WContainerWidget(d->contents());  // a line break
  }
  if (confirmOnly) {
    new Wt::WText(Wt::WString::tr("Are you sure?"), Wt::PlainText, d->contents());
  } else {
    new Wt::WText(Wt::WString::tr("Name:"), Wt::PlainText, d->contents());
    edit = new Wt::WLineEdit(d->contents());
    edit->setFocus();
    edit->enterPressed().connect(d, [d]() { d->accept(); });
    edit->escapePressed().connect(d, [d]() { d->reject(); });
  }
  new Wt::WContainerWidget(d->contents());  // a line break
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), d->contents());
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), d->contents());
  ok->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->accept(); });
  cancel->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->reject(); });
  d->exec([d, edit, then](Wt::WDialog::DialogCode code) {
    // The text is read on either answer and copied, so then does not depend on the dialog.
    const std::string text = edit ? edit->text().toUTF8() : std::string();
    DeleteLater(d);
    if (then) then(code == Wt::WDialog::Accepted, text);
  });
}

namespace {

// Shows the box an operation asked for.
void ShowOpBox(const OpResult& r) {
  // Stays silent on success, and also on a failure that carries no message key.
  if (r.ok || r.errorKey.empty()) return;
  Wt::WString text = Wt::WString::tr(r.errorKey);
  if (!r.argument.empty()) text.arg(Wt::WString::fromUTF8(r.argument));
  ShowErrorBox(text);
}

// Runs f on the list page of type Page when it is the page shown.
template <class Page, class F>
void UpdateListPage(ISATreeView* view, F f) {
  // If another page is shown there is nothing to patch, as a list page reads the store when it is
  // built.
  Wt::WApplication* app = Wt::WApplication::instance();
  if (!app) return;
  // Server push is enabled so that triggerUpdate can send the change to the browser outside a
  // request. The lock must be held while widgets are touched; if it cannot be had, the update is
  // dropped.
  app->enableUpdates(true);
  Wt::WApplication::UpdateLock lock(app);
  if (!lock) return;
  auto* page = dynamic_cast<Page*>(view->holder()->GetViewWidget());
  if (!page) return;
  f(page);
  app->triggerUpdate();
}

// What an operation captures before asking: the nodes are found again by their paths
// when the answer comes, as they may be gone by then.
struct Target {
  // Tells whether the view still exists; the raw view pointer held beside it may be used only
  // while this has not expired.
  std::weak_ptr<void> view;
  std::string folderPath;
  std::string itemPath;
  std::string itemName;
};

// For a create operation item is null, and its path and name stay empty.
Target Capture(ISATreeView* view, TreeNode* folder, TreeNode* item) {
  Target t;
  t.view = view->lifeToken();
  t.folderPath = folder->nodeData().path;
  if (item) {
    t.itemPath = item->nodeData().path;
    t.itemName = item->text().toUTF8();
  }
  return t;
}

// The folder again, its host and a store access at the host's level; false when gone.
bool Resolve(ISATreeView* view, const Target& t, TreeNode** folder, ISAHostTree** host) {
  // The token comes first, since the next line already calls into the view.
  if (t.view.expired()) return false;
  *folder = view->FindNode(t.folderPath);
  *host = *folder ? ISATreeView::HostOf(*folder) : nullptr;
  return *folder && *host;
}

// The folder is selected and shown open.
void SelectFolder(ISATreeView* view, TreeNode* folder) {
  // An already selected folder is not selected again; it is just expanded.
  if (view->selected() != folder) view->Select(folder);
  view->Expand(folder);
}

// Common course of the six operations: ask, find the folder again, run op, refresh the tree. op
// gets the store access and the typed text, and returns true only if the store was changed.
template <class Op>
void RunAfterName(ISATreeView* view, const Target& t, const char* caption, bool confirmOnly, Op op) {
  ShowNameDialog(view, Wt::WString::tr(caption), confirmOnly, [view, t, op](bool ok, const std::string& text) {
    TreeNode* folder = nullptr;
    ISAHostTree* host = nullptr;
    // Without the folder or its host there is nowhere to apply the answer, so it is dropped
    // silently.
    if (!Resolve(view, t, &folder, &host)) return;
    if (!ok) {
      // Cancelled: only the folder opens.
      view->Expand(folder);
      return;
    }
    // Built when the answer arrives and not when the question is asked, so it uses the host's
    // client and level as they are then.
    SettingsAccess access(host->GetSyncClient(), host->GetUserLevel());
    // The tree is rebuilt only after a successful change, while the folder is selected in either
    // case, also after an error box.
    if (op(access, text)) {
      host->FolderChanged(folder);
    }
    SelectFolder(view, folder);
  }, t.itemName);
}

}  // namespace

void CreateProfileIn(ISATreeView* view, TreeNode* folder) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ISATreeView::OnCreateProfile");
  RunAfterName(view, Capture(view, folder, nullptr), "Create profile", false,
               [view](SettingsAccess& access, const std::string& name) {
                 ProfileOps ops(access);
                 OpResult r = ops.CreateProfile(name);
                 ShowOpBox(r);
                 if (!r.ok) return false;
                 // Asked after the create, so the result already takes the new profile into
                 // account; it is passed to the page as that profile's priority.
                 const std::int32_t priority = ops.GetMaxPriority();
                 UpdateListPage<ProfilesWidget>(view, [&](ProfilesWidget* p) { p->OnProfileCreated(name, priority); });
                 return true;
               });
}

void RenameProfileIn(ISATreeView* view, TreeNode* folder, TreeNode* item) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ISATreeView::OnRenameProfile");
  // The target holds copies and is captured by value, because the tree item may be gone when the
  // answer comes. Its name is both the dialog's subject and the old name.
  const Target t = Capture(view, folder, item);
  RunAfterName(view, t, "Rename profile", false, [view, t](SettingsAccess& access, const std::string& name) {
    OpResult r = ProfileOps(access).RenameProfile(t.itemName, name);
    ShowOpBox(r);
    if (!r.ok) return false;
    UpdateListPage<ProfilesWidget>(view, [&](ProfilesWidget* p) { p->OnProfileRenamed(name, t.itemName); });
    return true;
  });
}

void RemoveProfileIn(ISATreeView* view, TreeNode* folder, TreeNode* item) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ISATreeView::OnRemoveProfile");
  const Target t = Capture(view, folder, item);
  // Asks for confirmation only, so the text argument is left unnamed and the captured name says
  // what to remove.
  RunAfterName(view, t, "Remove profile", true, [view, t](SettingsAccess& access, const std::string&) {
    OpResult r = ProfileOps(access).RemoveProfile(t.itemName);
    ShowOpBox(r);
    if (!r.ok) return false;
    UpdateListPage<ProfilesWidget>(view, [&](ProfilesWidget* p) { p->OnProfileRemoved(t.itemName); });
    return true;
  });
}

void CreateGroupIn(ISATreeView* view, TreeNode* folder) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ISATreeView::OnCreateGroup");
  // No item is captured, so the dialog shows no subject line above the name field.
  RunAfterName(view, Capture(view, folder, nullptr), "Create group", false,
               [view](SettingsAccess& access, const std::string& name) {
                 OpResult r = GroupOps(access).CreateGroup(name);
                 ShowOpBox(r);
                 if (!r.ok) return false;
                 UpdateListPage<GroupsWidget>(view, [&](GroupsWidget* p) { p->AddGroupRow(name); });
                 return true;
               });
}

void RenameGroupIn(ISATreeView* view, TreeNode* folder, TreeNode* item) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ISATreeView::OnRenameGroup");
  // The old name comes from the item's text at the time of asking; the page's row is later looked
  // up by that same name.
  const Target t = Capture(view, folder, item);
  RunAfterName(view, t, "Rename group", false, [view, t](SettingsAccess& access, const std::string& name) {
    OpResult r = GroupOps(access).RenameGroup(t.itemName, name);
    ShowOpBox(r);
    if (!r.ok) return false;
    UpdateListPage<GroupsWidget>(view, [&](GroupsWidget* p) { p->RenameGroupRow(name, t.itemName); });
    return true;
  });
}

void RemoveGroupIn(ISATreeView* view, TreeNode* folder, TreeNode* item) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ISATreeView::OnRemoveGroup");
  const Target t = Capture(view, folder, item);
  RunAfterName(view, t, "Remove group", true, [view, t](SettingsAccess& access, const std::string&) {
    // The store goes first: if the removal is refused, the row stays in the list and the tree is
    // not rebuilt.
    OpResult r = GroupOps(access).RemoveGroup(t.itemName);
    ShowOpBox(r);
    if (!r.ok) return false;
    UpdateListPage<GroupsWidget>(view, [&](GroupsWidget* p) { p->RemoveGroupRow(t.itemName); });
    return true;
  });
}

// ================================================================== page builders

namespace {

// Its initialiser runs during static initialisation and fills the two tables as a side effect, so
// pages and operations are found without anyone calling into this code by name.
const bool registered = [] {
  PageBuilders()[1] = [](const NodeData& node, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    return new ProfilesWidget(node, client, readOnly);
  };
  PageBuilders()[7] = [](const NodeData& node, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    return new GroupsWidget(node, client, readOnly);
  };
  // Passes no directory, so each editor page creates and owns its own.
  PageBuilders()[8] = [](const NodeData& node, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    return new GroupWidget(node, client, readOnly);
  };
  // Keyed by the codes that the list pages put into their events. The create entries ignore the
  // third argument, as there is no item yet.
  auto& ops = FolderOperations();
  ops[ViewEvent::PROFILE_CREATE] = [](ISATreeView* v, TreeNode* f, TreeNode*) { CreateProfileIn(v, f); };
  ops[ViewEvent::PROFILE_RENAME] = [](ISATreeView* v, TreeNode* f, TreeNode* i) { RenameProfileIn(v, f, i); };
  ops[ViewEvent::PROFILE_REMOVE] = [](ISATreeView* v, TreeNode* f, TreeNode* i) { RemoveProfileIn(v, f, i); };
  ops[ViewEvent::GROUP_CREATE] = [](ISATreeView* v, TreeNode* f, TreeNode*) { CreateGroupIn(v, f); };
  ops[ViewEvent::GROUP_RENAME] = [](ISATreeView* v, TreeNode* f, TreeNode* i) { RenameGroupIn(v, f, i); };
  ops[ViewEvent::GROUP_REMOVE] = [](ISATreeView* v, TreeNode* f, TreeNode* i) { RemoveGroupIn(v, f, i); };
  return true;
}();

}  // namespace

}  // namespace ADMIN_WC
