/*
 * Edits the URL filter of one profile: a mode, a set of category switches and three site lists.
 * The profile's name is cut from the node's path and goes into each setting path. FillData loads
 * the switches into the controls and the lists into plain strings, which ListDialog edits as a
 * working copy and hands back when accepted. UpdateControls and OnTrustedEnableClicked derive what
 * is enabled from the check marks, so they run after loading and again when a mark they depend on
 * changes. OnSave writes the controls and strings back through read_, the record that loading
 * filled, which also reports conflicts.
 */
#include "adminconsole/policy/officecontrolwidget.h"

#include <Wt/WLayout.h>

#include "adminconsole/policy/pagesupport.h"
#include "adminconsole/policy/pagetables.h"
#include "split.h"

namespace ADMIN_WC {

namespace {

// Needs both slashes: ProfileSettingPath joins group and name with nothing between them, giving
// "/UrlFilter/UrlFilteringMode".
const char kGroup[] = "/UrlFilter/";

// An empty box of fixed width, used to indent and separate grid columns.
Wt::WContainerWidget* Spacer(int px) {
  auto* c = new Wt::WContainerWidget();
  c->resize(std::to_string(px) + "px", "");
  return c;
}

}  // namespace

// ================================================================== ListDialog

ListDialog::ListDialog(const Wt::WString& title) : Wt::WDialog(title) {
  entry_ = new Wt::WLineEdit();
  box_ = new Wt::WSelectionBox();
  // Several entries can be marked and removed in one go.
  box_->setSelectionMode(Wt::ExtendedSelection);
  add_ = new Wt::WPushButton(Wt::WString::tr("Add"));
  remove_ = new Wt::WPushButton(Wt::WString::tr("Remove"));
  add_->clicked().connect(this, [this]() { OnAdd(); });
  remove_->clicked().connect(this, [this]() { OnRemove(); });
  BuildLayout();
}

ListDialog::~ListDialog() = default;

void ListDialog::BuildLayout() {
  resize("420px", "");
  auto* grid = new Wt::WGridLayout();
  entry_->resize("300px", "");
  grid->addWidget(entry_, 0, 0);
  add_->resize("70px", "");
  grid->addWidget(add_, 0, 1);
  box_->resize("300px", "400px");
  grid->addWidget(box_, 1, 0);
  // The button keeps its own height at the top of the list's row.
  auto* side = new Wt::WContainerWidget();
  auto* sideBox = new Wt::WVBoxLayout();
  remove_->resize("70px", "");
  sideBox->addWidget(remove_);
  sideBox->addStretch(1);
  side->setLayout(sideBox);
  grid->addWidget(side, 1, 1);
  // What an entry is.
  auto* what = new Wt::WText(Wt::WString::tr("Site list entry note"), Wt::PlainText);
  what->setStyleClass("page-note");
  // Row 3 puts the note below the Ok and Cancel buttons, which go into row 2 further down.
  grid->addWidget(what, 3, 0, 1, 2);
  auto* buttons = new Wt::WHBoxLayout();
  buttons->addStretch(1);
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"));
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"));
  ok->clicked().connect(this, [this]() { accept(); });
  cancel->clicked().connect(this, [this]() { reject(); });
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  grid->addLayout(buttons, 2, 0, 1, 2);
  contents()->setLayout(grid);
}

// Loads the working copy. Changes stay inside the dialog until its opener fetches them with
// GetList, so Cancel needs no undo.
void ListDialog::SetList(const std::string& text) {
  list_.SetList(text);
  ShowEntries();
}

// Rebuilds the box from list_ in the order of Entries(). OnRemove relies on this: a row number in
// the box must be the index of the same entry in list_.
void ListDialog::ShowEntries() {
  box_->clear();
  for (const std::string& e : list_.Entries()) box_->addItem(Wt::WString::fromUTF8(e));
}

void ListDialog::OnAdd() {
  const std::string typed = entry_->text().toUTF8();
  // An entry may hold neither a NUL nor a line break. The dialog has no status line, so the null
  // pointer leaves just the message box to tell the user.
  if (const char* reason = RefusedTextReason(typed, false)) return ShowRefusedText(nullptr, "Site", reason);
  // When Add reports false the box is left as it is.
  if (list_.Add(typed)) ShowEntries();
}

void ListDialog::OnRemove() {
  const std::set<int>& selected = box_->selectedIndexes();
  // selectedIndexes() is a reference into the box, so the rows are copied out, and they are used
  // before ShowEntries empties and refills the box.
  list_.Remove(std::vector<int>(selected.begin(), selected.end()));
  ShowEntries();
  box_->clearSelection();
}

// ================================================================== OfficeControlWidget

OfficeControlWidget::OfficeControlWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly)
    : ViewWidget(readOnly), MSSettingsClient(client) {
  // With a path ending in "Profiles/Default/Office control" the profile is "Default". A path
  // without these parts gives an empty name.
  profile_ = ProfileNameFromPath(node.path, "/Office control");
  auto* group = new Wt::WButtonGroup(this);
  static const char* const kModes[] = {"Allow access to all sites", "Block the sites specified",
                                       "Allow access only to specified sites"};
  // The position in kModes is the stored mode: 0 allows all sites, 1 blocks the chosen ones, 2
  // allows just the white list. Reordering the labels would change what a saved number means.
  for (int i = 0; i < 3; ++i) {
    mode_[i] = new Wt::WRadioButton(Wt::WString::tr(kModes[i]));
    group->addButton(mode_[i], i);
    mode_[i]->changed().connect(this, [this]() {
      SetChanged();
      UpdateControls();
    });
  }
  for (const UrlCategory& c : UrlCategories()) {
    auto* box = new Wt::WCheckBox(Wt::WString::tr(c.label));
    box->changed().connect(this, [this]() { SetChanged(); });
    // Kept in the order of UrlCategories(). Layout, loading and saving pair a box with its
    // category by index alone.
    categories_.push_back(box);
  }
  blackHolder_ = new Wt::WContainerWidget();
  whiteHolder_ = new Wt::WContainerWidget();
  // Created unchecked; FillData sets the stored state. The holders stay in the layout for good, so
  // that UpdateControls can replace the check boxes inside them.
  blackCheck_ = NewListCheckBox(blackHolder_, false);
  whiteCheck_ = NewListCheckBox(whiteHolder_, false);

  // Each list button edits its own list.
  blackButton_ = new Wt::WPushButton(Wt::WString::tr("Black list"));
  whiteButton_ = new Wt::WPushButton(Wt::WString::tr("White list"));
  allowWhiteButton_ = new Wt::WPushButton(Wt::WString::tr("White list"));
  blackButton_->clicked().connect(this, [this]() { OnEditList(BlackList, blackButton_->text()); });
  whiteButton_->clicked().connect(this, [this]() { OnEditList(WhiteList, whiteButton_->text()); });
  // Opens the same white list as the button of the block mode. The two buttons differ in the mode
  // that enables them.
  allowWhiteButton_->clicked().connect(this, [this]() { OnEditList(WhiteList, allowWhiteButton_->text()); });

  trustEnable_ = new Wt::WCheckBox(Wt::WString::tr("Enable"));
  trustEnable_->changed().connect(this, [this]() {
    SetChanged();
    OnTrustedEnableClicked();
  });
  edit_ = new Wt::WPushButton(Wt::WString::tr("Edit"));
  edit_->clicked().connect(this, [this]() { OnEditTrusted(); });
  trustBox_ = new Wt::WSelectionBox();
  trustBox_->setSelectionMode(Wt::NoSelection);

  save_ = new Wt::WPushButton(Wt::WString::tr("Save"));
  save_->clicked().connect(this, [this]() { OnSave(); });
  status_ = NewStatusText();

  // The layout takes the controls made above. Loading comes next, then the steps that depend on
  // loaded values: the trusted list from trustList_, the enabled states from the check marks.
  // Clearing the changed mark comes last.
  BuildLayout();
  FillData();
  FillTrustedList();
  UpdateControls();
  OnTrustedEnableClicked();
  ResetChanged();
}

// dialog_ is null unless a list is being edited. The dialog's callback clears it before it
// arranges the deletion.
OfficeControlWidget::~OfficeControlWidget() { delete dialog_; }

// Used at construction and again by UpdateControls, so that a replacement box gets the same
// handler as the first one. The holder owns the box.
Wt::WCheckBox* OfficeControlWidget::NewListCheckBox(Wt::WContainerWidget* holder, bool checked) {
  auto* box = new Wt::WCheckBox(holder);
  box->setChecked(checked);
  box->changed().connect(this, [this]() {
    SetChanged();
    UpdateControls();
  });
  return box;
}

void OfficeControlWidget::BuildLayout() {
  auto* layout = new Wt::WVBoxLayout();
  layout->addWidget(status_);
  auto* inner = new Wt::WVBoxLayout();

  auto* office = new Wt::WGroupBox(Wt::WString::tr("Office control"));
  office->resize("", "550px");
  auto* officeLayout = new Wt::WVBoxLayout();
  officeLayout->addWidget(mode_[0]);
  officeLayout->addWidget(mode_[1]);
  auto* grid = new Wt::WGridLayout();
  // Seven rows for the categories, 0 to 6; row 7 takes the two list rows.
  for (int row = 0; row < 7; ++row) grid->addWidget(Spacer(20), row, 0);
  grid->addWidget(Spacer(100), 0, 2);
  for (std::size_t i = 0; i < categories_.size(); ++i) {
    const UrlCategory& c = UrlCategories()[i];
    // Grid column 0 is the indent and column 2 the gap, so table column 0 becomes grid column 1
    // and table column 1 becomes 3. "Piracy", with column 1 and row 6, lands in grid row 6, column
    // 3.
    grid->addWidget(categories_[i], c.row, c.column == 0 ? 1 : 3);
  }
  auto* blackRow = new Wt::WHBoxLayout();
  blackRow->addWidget(blackHolder_);
  blackRow->addWidget(blackButton_);
  blackRow->addStretch(1);
  grid->addLayout(blackRow, 7, 1);
  auto* whiteRow = new Wt::WHBoxLayout();
  whiteRow->addWidget(whiteHolder_);
  whiteRow->addWidget(whiteButton_);
  whiteRow->addStretch(1);
  grid->addLayout(whiteRow, 7, 3);
  officeLayout->addLayout(grid, 1);
  officeLayout->addWidget(mode_[2]);
  auto* allowRow = new Wt::WHBoxLayout();
  allowRow->addWidget(Spacer(45));
  allowRow->addWidget(allowWhiteButton_);
  allowRow->addStretch(1);
  officeLayout->addLayout(allowRow);
  office->setLayout(officeLayout);
  inner->addWidget(office);

  auto* trusted = new Wt::WGroupBox(Wt::WString::tr("Trusted sites"));
  auto* trustedLayout = new Wt::WVBoxLayout();
  trustedLayout->addWidget(trustEnable_);
  trustedLayout->addWidget(edit_);
  trustedLayout->addWidget(trustBox_, 1);
  trusted->setLayout(trustedLayout);
  inner->addWidget(trusted);
  layout->addLayout(inner, 1);

  auto* bottom = new Wt::WContainerWidget();
  bottom->setStyleClass("align-right");
  bottom->addWidget(save_);
  layout->addWidget(bottom);
  setLayout(layout);
}

void OfficeControlWidget::FillData() {
  ReadRun read(*this, &read_);
  std::uint32_t mode = 0;
  bool on = false;
  // A stored mode of 3 or more has no radio button. None is checked then, and the number is
  // remembered in storedMode_ for saving.
  if (read.Get(ProfileSettingPath(profile_, kGroup, "UrlFilteringMode"), &mode) && mode < 3)
    mode_[mode]->setChecked(true);
  storedMode_ = mode;
  for (std::size_t i = 0; i < categories_.size(); ++i)
    if (read.Get(ProfileSettingPath(profile_, kGroup, UrlCategories()[i].variable), &on)) categories_[i]->setChecked(on);
  // A mark is set just when its read succeeded, since on may still hold the value of an earlier
  // setting.
  if (read.Get(ProfileSettingPath(profile_, kGroup, "UrlCatUserBlackListEnable"), &on)) blackCheck_->setChecked(on);
  if (read.Get(ProfileSettingPath(profile_, kGroup, "UrlCatUserWhiteListEnable"), &on)) whiteCheck_->setChecked(on);
  read.Get(ProfileSettingPath(profile_, kGroup, "UrlUserBlackList"), &blackList_);
  read.Get(ProfileSettingPath(profile_, kGroup, "UrlUserWhiteList"), &whiteList_);
  if (read.Get(ProfileSettingPath(profile_, kGroup, "UrlCatUserTrustListEnable"), &on)) trustEnable_->setChecked(on);
  read.Get(ProfileSettingPath(profile_, kGroup, "UrlUserTrustList"), &trustList_);
  // Saving after a failed read would write what was never read over the stored values.
  loaded_ = read.ok();
  if (!loaded_) {
    ShowReadFailure(status_, read.failedPath());
    save_->disable();
  }
}

void OfficeControlWidget::OnSave() {
  if (!loaded_) return;
  const bool allowOnly = mode_[2]->isChecked();
  // A stored mode of no button checks none: left so, the stored mode is kept.
  std::uint32_t mode = mode_[1]->isChecked() ? 1u : allowOnly ? 2u : 0u;
  // Example: a stored mode of 5 leaves the three buttons unchecked, the line above yields 0, and
  // this puts the 5 back. Once the user picks a button, that button decides.
  if (!mode_[0]->isChecked() && !mode_[1]->isChecked() && !allowOnly) mode = storedMode_;
  WriteRun write(*this, &read_);
  write.Set(ProfileSettingPath(profile_, kGroup, "UrlFilteringMode"), mode);
  // Stops at the first category that cannot be written.
  for (std::size_t i = 0; i < categories_.size() && write.ok(); ++i)
    write.Set(ProfileSettingPath(profile_, kGroup, UrlCategories()[i].variable), categories_[i]->isChecked());
  // The chain of && ends at the first failed Set. The white list switch is written as on in mode 2
  // even if its box is unchecked, because that mode works from the white list.
  write.Set(ProfileSettingPath(profile_, kGroup, "UrlCatUserBlackListEnable"), blackCheck_->isChecked()) &&
      write.Set(ProfileSettingPath(profile_, kGroup, "UrlCatUserWhiteListEnable"), allowOnly || whiteCheck_->isChecked()) &&
      write.Set(ProfileSettingPath(profile_, kGroup, "UrlUserBlackList"), blackList_) &&
      write.Set(ProfileSettingPath(profile_, kGroup, "UrlUserWhiteList"), whiteList_) &&
      write.Set(ProfileSettingPath(profile_, kGroup, "UrlCatUserTrustListEnable"), trustEnable_->isChecked()) &&
      write.Set(ProfileSettingPath(profile_, kGroup, "UrlUserTrustList"), trustList_);
  if (!write.ok()) return ShowWriteFailure(status_, write.failedPath(), write.code());
  // The changed mark stays when the save met conflicts.
  if (ShowSaveResult(status_, read_)) ResetChanged();
}

// Sets the enabled states from the mode and the two list check boxes. Categories and list boxes
// belong to mode 1, and a list button there also needs its own box checked; the third button
// belongs to mode 2.
void OfficeControlWidget::UpdateControls() {
  const bool block = mode_[1]->isChecked();
  // Remembers that the block mode was left or not yet entered, so the list boxes are rebuilt once
  // on the next entry.
  if (!block) recreate_ = true;
  for (Wt::WCheckBox* c : categories_) c->setDisabled(!block);
  blackCheck_->setDisabled(!block);
  whiteCheck_->setDisabled(!block);
  blackButton_->setDisabled(!(block && blackCheck_->isChecked()));
  whiteButton_->setDisabled(!(block && whiteCheck_->isChecked()));
  allowWhiteButton_->setDisabled(!mode_[2]->isChecked());
  // Going from mode 0 to mode 1 replaces both list boxes with new, enabled ones that carry over
  // their marks. A change of a list box itself also leads here, but in mode 1 recreate_ is already
  // false, so a box is not destroyed inside its own handler.
  if (block && recreate_) {
    const bool black = blackCheck_->isChecked(), white = whiteCheck_->isChecked();
    // Clearing a holder deletes the check box in it. Both pointers are stale until they are
    // assigned below, which is why the marks were read first.
    blackHolder_->clear();
    whiteHolder_->clear();
    blackCheck_ = NewListCheckBox(blackHolder_, black);
    whiteCheck_ = NewListCheckBox(whiteHolder_, white);
    recreate_ = false;
  }
}

void OfficeControlWidget::OnTrustedEnableClicked() {
  const bool on = trustEnable_->isChecked();
  edit_->setDisabled(!on);
  trustBox_->setDisabled(!on);
}

// Appends the entries of trustList_, split at ";", to the box. It does not clear the box, so a
// refill has to do that first, as OnEditTrusted does.
void OfficeControlWidget::FillTrustedList() {
  std::vector<std::string> items;
  if (QVN::WC::SplitList(trustList_, ";", items, true) == 0) return;
  for (const std::string& e : items) trustBox_->addItem(Wt::WString::fromUTF8(e));
}

// Opens the dialog on one of the three lists and returns at once; the result arrives in the
// callback. The optional then runs after Ok and Cancel alike, once the list string is up to date.
void OfficeControlWidget::OnEditList(ListKind which, const Wt::WString& title, std::function<void()> then) {
  if (dialog_) return;  // one at a time
  dialog_ = new ListDialog(title);
  dialog_->SetList(List(which));
  std::weak_ptr<void> alive = lifeToken();
  dialog_->exec([this, which, then, alive](Wt::WDialog::DialogCode code) {
    // Tested before any member is used, because the page may have been destroyed while the dialog
    // was open.
    if (alive.expired()) return;
    ListDialog* d = dialog_;
    // Cleared early so that another list can be opened and the destructor does not delete the same
    // dialog again.
    dialog_ = nullptr;
    if (code == Wt::WDialog::Accepted) {
      std::string& list = which == BlackList ? blackList_ : which == WhiteList ? whiteList_ : trustList_;
      list = d->GetList();
      SetChanged();
    }
    if (then) then();
    if (Wt::WApplication* app = Wt::WApplication::instance())
      app->post([d]() { delete d; }, d->lifeToken());
    else
      delete d;
  });
}

void OfficeControlWidget::OnEditTrusted() {
  // After Cancel this redraws the same entries, as trustList_ is unchanged.
  OnEditList(TrustList, edit_->text(), [this]() {
    trustBox_->clear();
    FillTrustedList();
  });
}

}  // namespace ADMIN_WC
