/*
 * Builds the anti-spam page of a profile: an enabling switch, a subject prefix, a redirect
 * address, one action box for each of three spam classes, and an embedded black and white list
 * editor. Both widgets load in their constructors and put their settings' paths, texts and flags
 * through ReadRun and WriteRun, with a LoadedValues record of what was read. The outer page owns
 * the Save button: it writes its own settings first and then has the list editor write its lists.
 * The editor marks its edits on the outer page, through owner_. The list export is answered apart
 * from the session, from a text copy kept under a lock.
 */
#include "adminconsole/policy/antispamwidget.h"

#include <Wt/WApplication.h>
#include <Wt/WDialog.h>
#include <Wt/WLayout.h>
#include <Wt/WServer.h>

#include <algorithm>
#include <mutex>

#include "adminconsole/policy/pagesupport.h"
#include "adminconsole/policy/pagetables.h"

namespace ADMIN_WC {

namespace {

const char kGroup[] = "/Antispam/";

// Sets the width only; the height stays automatic, so the spacer does not stretch its row.
Wt::WContainerWidget* Spacer(int px) {
  auto* c = new Wt::WContainerWidget();
  c->resize(std::to_string(px) + "px", "");
  return c;
}

}  // namespace

// ================================================================== BWLExportResource

BWLExportResource::BWLExportResource(BWLWidget* page) : page_(page) {}

// A class derived from WResource calls beingDeleted() in its own destructor, so that a request
// still inside handleRequest ends before the object goes away.
BWLExportResource::~BWLExportResource() { beingDeleted(); }

// Can run beside the session's own event handling, so it must not read widgets or lists_. It goes
// through CreateExport, which touches only the locked text.
void BWLExportResource::handleRequest(const Wt::Http::Request&, Wt::Http::Response& response) {
  response.setMimeType("text/plain");
  page_->CreateExport(response.out());
}

// ================================================================== BWLWidget

BWLWidget::BWLWidget(const NodeData& node, const MSSettingsClient& client, ViewWidget* owner, bool readOnly)
    : ViewWidget(readOnly), MSSettingsClient(client), owner_(owner) {
  profile_ = ProfileNameFromPath(node.path, "/Antispam");
  enable_ = new Wt::WCheckBox(Wt::WString::tr("Enable"));
  enable_->changed().connect(this, [this]() { OnEnableClicked(); });
  email_ = new Wt::WLineEdit();

  blackGroup_ = new Wt::WGroupBox(Wt::WString::tr("Black list"));
  blackAdd_ = new Wt::WPushButton(Wt::WString::tr("Add"));
  blackAdd_->clicked().connect(this, [this]() { OnAdd(BWLLists::BlackList); });
  blackBox_ = new Wt::WSelectionBox();
  blackBox_->setSelectionMode(Wt::ExtendedSelection);
  blackRemove_ = new Wt::WPushButton(Wt::WString::tr("Remove"));
  blackRemove_->clicked().connect(this, [this]() { OnRemove(BWLLists::BlackList); });

  whiteGroup_ = new Wt::WGroupBox(Wt::WString::tr("White list"));
  whiteAdd_ = new Wt::WPushButton(Wt::WString::tr("Add"));
  whiteAdd_->clicked().connect(this, [this]() { OnAdd(BWLLists::WhiteList); });
  whiteBox_ = new Wt::WSelectionBox();
  whiteBox_->setSelectionMode(Wt::ExtendedSelection);
  whiteRemove_ = new Wt::WPushButton(Wt::WString::tr("Remove"));
  whiteRemove_->clicked().connect(this, [this]() { OnRemove(BWLLists::WhiteList); });

  resource_ = new BWLExportResource(this);
  resource_->suggestFileName("bwl.txt", Wt::WResource::Attachment);
  export_ = new Wt::WPushButton(Wt::WString::tr("Export"));
  export_->resize("85px", "23px");
  export_->clicked().connect(this, [this]() {
    // The resource is suggested as an attachment, so the browser downloads bwl.txt and stays on
    // the page instead of navigating away from it.
    doJavaScript("window.location.href = " + Wt::jsStringLiteral(resource_->url()) + ";");
  });

  status_ = new Wt::WText(Wt::WString(), Wt::PlainText);
  status_->setStyleClass("nowrap");
  BuildLayout();
  FillData();
  // Brings the fields in line with the loaded switch. The handler also marks the owner as changed,
  // which is why ResetChanged has to come after it.
  OnEnableClicked();
  if (owner_) owner_->ResetChanged();
}

// Deleted in the body, while exportText_ and exportLock_ still exist: a download in progress may
// be using them until the resource's destructor has waited for it.
BWLWidget::~BWLWidget() { delete resource_; }

void BWLWidget::BuildLayout() {
  auto* layout = new Wt::WVBoxLayout();
  layout->addWidget(enable_);

  auto* emailRow = new Wt::WContainerWidget();
  auto* emailLayout = new Wt::WHBoxLayout();
  emailLayout->addWidget(new Wt::WText(Wt::WString::tr("E-mail")));
  emailLayout->addWidget(new Wt::WText(": "));
  emailLayout->addWidget(email_, 1);
  emailRow->setLayout(emailLayout);
  layout->addWidget(emailRow);

  auto* lists = new Wt::WContainerWidget();
  auto* listsLayout = new Wt::WHBoxLayout();
  for (Wt::WGroupBox* g : {blackGroup_, whiteGroup_}) {
    const bool black = g == blackGroup_;
    auto* inner = new Wt::WVBoxLayout();
    inner->addWidget(black ? blackAdd_ : whiteAdd_);
    // The lists share the row: each as wide as half of it, so that entries can be read.
    (black ? blackBox_ : whiteBox_)->resize("100%", "");
    inner->addWidget(black ? blackBox_ : whiteBox_, 1);
    inner->addWidget(black ? blackRemove_ : whiteRemove_);
    g->setLayout(inner);
    listsLayout->addWidget(g, 1);
  }
  lists->setLayout(listsLayout);
  layout->addWidget(lists, 1);

  // The import button's parent is this page: it takes files only when the page is enabled.
  auto* bottom = new Wt::WContainerWidget();
  auto* bottomLayout = new Wt::WHBoxLayout();
  bottomLayout->addStretch(1);
  bottomLayout->addWidget(status_);
  import_ = new UploadButton(this, Wt::WString::tr("Import"), this);
  bottomLayout->addWidget(import_);
  bottomLayout->addWidget(Spacer(85));
  bottomLayout->addWidget(export_);
  bottom->setLayout(bottomLayout);
  layout->addWidget(bottom);
  setLayout(layout);
}

// Loads the lists and, only when that worked, the switch. The parsed lists are kept twice: lists_
// takes the user's edits, while base_ stays as loaded, so that OnSave can tell this page's edits
// from another session's.
void BWLWidget::FillData() {
  const std::string listPath = ProfileSettingPath(profile_, kGroup, "AntispamBWL");
  const std::string enablePath = ProfileSettingPath(profile_, kGroup, "AntispamBWLEnable");
  ReadRun read(*this, &read_);
  std::string text;
  bool on = false;
  if (read.Get(listPath, &text)) {
    lists_.AddText(text);
    base_ = lists_;
    storedText_ = text;
    ShowLists();
    // Lists saved as they were shown are not written: the stored text keeps its form.
    read_.Keep(listPath, lists_.StoredForm());
    read_.KeepStored(listPath, text);
    if (read.Get(enablePath, &on)) enable_->setChecked(on);
  }
  // The outer page reads this result through IsLoaded and FailedReadPath, and disables its Save
  // button when the lists did not load.
  loaded_ = read.ok();
  failedRead_ = read.failedPath();
}

// Refills the box in list order, so that a box row is also the entry's index in lists_; OnRemove
// depends on this. Every change to the lists must be followed by this call, or both the box and
// the export text go stale.
void BWLWidget::ShowList(BWLLists::Which which) {
  Wt::WSelectionBox* box = ListBox(which);
  box->clear();
  for (const std::string& e : lists_.List(which)) box->addItem(Wt::WString::fromUTF8(e));
  UpdateExport();
}

// The text is built before the lock is taken and then swapped in, so a download waits for no more
// than the swap. The old text is freed after the lock is released, because the guard is destroyed
// before the string.
void BWLWidget::UpdateExport() {
  std::string text = lists_.FileForm();
  std::lock_guard<std::mutex> g(exportLock_);
  exportText_.swap(text);
}

void BWLWidget::ShowLists() {
  ShowList(BWLLists::BlackList);
  ShowList(BWLLists::WhiteList);
}

// Greys out the entry field and both lists but leaves the switch usable. It marks the page as
// changed even when called from the constructor.
void BWLWidget::OnEnableClicked() {
  const bool on = enable_->isChecked();
  if (owner_) owner_->SetChanged();
  email_->setDisabled(!(on));
  blackGroup_->setDisabled(!(on));
  whiteGroup_->setDisabled(!(on));
}

void BWLWidget::OnAdd(BWLLists::Which which) {
  const std::string text = email_->text().toUTF8();
  if (const char* reason = RefusedEntryReason(text)) {
    ShowRefusedText(nullptr, "E-mail", reason);
    return;
  }
  if (lists_.Contains(text)) return;  // on either list: the field keeps its text
  // Sorting after the append moves rows, so the whole box is refilled. The field is emptied only
  // after a successful add; a refused or already listed entry stays there to be corrected.
  lists_.Add(which, text);
  lists_.Sort(which);
  ShowList(which);
  if (owner_) owner_->SetChanged();
  email_->setText(Wt::WString());
}

void BWLWidget::OnRemove(BWLLists::Which which) {
  Wt::WSelectionBox* box = ListBox(which);
  // The rows are taken now: the list may change before the answer comes.
  const std::set<int> selected = box->selectedIndexes();
  box->clearSelection();
  if (selected.empty()) return;
  std::vector<int> rows(selected.begin(), selected.end());
  const std::size_t size = lists_.List(which).size();
  // The message box is answered later, when this page may already be gone. The callback therefore
  // tests the token before it touches a member.
  std::weak_ptr<void> alive = lifeToken();
  Wt::WMessageBox::show(Wt::WString::tr("Remove"), Wt::WString::tr("Are you sure?"), Wt::Ok | Wt::Cancel,
                        [this, which, rows, size, alive](Wt::StandardButton b) {
                          if (alive.expired() || b != Wt::Ok) return;
                          // The list changed meanwhile: the rows no longer name the same entries.
                          if (lists_.List(which).size() != size) return;
                          lists_.Remove(which, rows);
                          ShowList(which);
                          if (owner_) owner_->SetChanged();
                        });
}

// Adds the file's entries to the lists on the page and stores nothing; they reach the store with
// the next save. A file that yields no lines still reports success but does not mark the page as
// changed.
void BWLWidget::OnFileUploaded(const std::string& spoolFile, const Wt::WString& clientFile) {
  std::size_t lines = 0;
  if (!ImportBWLFile(spoolFile, lists_, &lines)) {
    status_->setText(Wt::WString::tr("File not read").arg(clientFile));
    return;
  }
  if (lines > 0 && owner_) owner_->SetChanged();
  lists_.SortBoth();
  ShowLists();
  status_->setText(Wt::WString::tr("File uploaded").arg(clientFile));
}

void BWLWidget::OnFileTooLarge(std::int64_t size) {
  // Stays 0 when there is no server instance, and the message then shows a limit of 0.
  std::int64_t limit = 0;
  if (Wt::WServer* server = Wt::WServer::instance()) limit = server->maximumRequestSize();
  status_->setText(Wt::WString::tr("File too large")
                       .arg(static_cast<long long>(KilobytesOf(size)))
                       .arg(static_cast<long long>(KilobytesOf(limit))));
}

// Called by the outer page, which refuses to save unless the lists were loaded, so base_ and
// storedText_ are valid here. The output pointers may be null. failedPath and code are set only on
// failure, whereas merged is set on either outcome.
bool BWLWidget::OnSave(std::string* failedPath, std::uint32_t* code, bool* merged,
                       std::vector<std::string>* conflicts) {
  const std::string listPath = ProfileSettingPath(profile_, kGroup, "AntispamBWL");
  if (merged) *merged = false;
  // Another session saved lists meanwhile: this page's edits go onto the lists stored now,
  // so that neither session's entries are lost.
  std::string now;
  if (GetSetting(listPath, &now) && now != storedText_) {
    BWLLists stored;
    stored.AddText(now);
    lists_ = BWLLists::Merged(base_, lists_, stored);
    ShowLists();
    read_.Keep(listPath, stored.StoredForm());
    read_.KeepStored(listPath, now);
    storedText_ = now;
    // The newly stored lists become the base even before the write. If the write fails, the page
    // still shows the merged lists, and the next save works out its edits against what the other
    // session stored.
    base_ = stored;
    if (merged) *merged = true;
  }
  WriteRun write(*this, &read_);
  // The chain stops at the first failed write, so the switch is not written when the lists could
  // not be.
  write.Set(listPath, lists_.StoredForm()) &&
      write.Set(ProfileSettingPath(profile_, kGroup, "AntispamBWLEnable"), enable_->isChecked());
  if (!write.ok()) {
    if (failedPath) *failedPath = write.failedPath();
    if (code) *code = write.code();
  } else if (read_.Same(listPath, lists_.StoredForm())) {
    // These two move together: base_ is the starting point of the next merge, and storedText_ is
    // the text the next save compares with the store.
    base_ = lists_;
    storedText_ = lists_.StoredForm();
  }
  if (conflicts)
    for (std::string& p : read_.TakeConflicts()) conflicts->push_back(std::move(p));
  return write.ok();
}

// Runs on a server thread, off the session's lock: it writes the lists as the page last
// showed them.
void BWLWidget::CreateExport(std::ostream& out) {
  if (!out.good()) return;
  // Held for the whole output, because the stream reads exportText_ in place and UpdateExport
  // could otherwise swap the string during the write.
  std::lock_guard<std::mutex> g(exportLock_);
  out << exportText_;
}

// ================================================================== AntispamWidget

std::int32_t AntispamWidget::IndexToAction(int index) { return SpamIndexToAction(index); }
int AntispamWidget::ActionToIndex(std::int32_t code) { return SpamActionToIndex(code); }

// The order matters. The list editor exists before FillData asks whether it loaded, and the boxes
// get their choices before FillData selects one. The two handlers then set which fields are
// enabled, and ResetChanged clears the change marks they leave.
AntispamWidget::AntispamWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly)
    : ViewWidget(readOnly), MSSettingsClient(client) {
  profile_ = ProfileNameFromPath(node.path, "/Antispam");
  enable_ = new Wt::WCheckBox(Wt::WString::tr("Enable antispam"));
  prefix_ = new Wt::WLineEdit();
  redirect_ = new Wt::WLineEdit();
  for (int i = 0; i < 3; ++i) {
    classGroup_[i] = new Wt::WGroupBox(Wt::WString::tr(SpamClasses()[i].label));
    classAction_[i] = new Wt::WComboBox();
  }
  bwl_ = new BWLWidget(node, client, this, readOnly);
  save_ = new Wt::WPushButton(Wt::WString::tr("Save"));
  status_ = NewStatusText();

  enable_->changed().connect(this, [this]() { OnEnableClicked(); });
  prefix_->changed().connect(this, [this]() { OnTextChanged(); });
  redirect_->changed().connect(this, [this]() { OnTextChanged(); });
  for (int i : {1, 2, 0}) classAction_[i]->changed().connect(this, [this]() { OnActionChanged(); });
  save_->clicked().connect(this, [this]() { OnSave(); });

  BuildLayout();
  FillActions();
  FillData();
  OnActionChanged();
  OnEnableClicked();
  ResetChanged();
}

AntispamWidget::~AntispamWidget() = default;

void AntispamWidget::BuildLayout() {
  auto* layout = new Wt::WVBoxLayout();
  layout->addWidget(status_);
  layout->addWidget(enable_);

  auto* row = new Wt::WContainerWidget();
  auto* rowLayout = new Wt::WHBoxLayout();
  rowLayout->addWidget(new Wt::WText(Wt::WString::tr("Subject prefix")));
  rowLayout->addWidget(new Wt::WText(":"));
  rowLayout->addWidget(Spacer(10));
  // The two fields are 240 px wide where the row has the room, and narrower in a window
  // of 1024 px beside the tree, so that the row stays inside the page.
  prefix_->resize("240px", "");
  prefix_->addStyleClass("shrinking-field");
  rowLayout->addWidget(prefix_, 1);
  rowLayout->addWidget(Spacer(40));
  rowLayout->addWidget(new Wt::WText(Wt::WString::tr("E-mail")));
  rowLayout->addWidget(new Wt::WText(":"));
  rowLayout->addWidget(Spacer(10));
  redirect_->resize("240px", "");
  redirect_->addStyleClass("shrinking-field");
  // Disabled until OnActionChanged finds a class whose action uses the address.
  redirect_->disable();
  rowLayout->addWidget(redirect_, 1);
  rowLayout->addStretch(1);
  row->setLayout(rowLayout);
  layout->addWidget(row);
  // What POP3, which has no envelope, does with a redirect and the lists.
  auto* roadsNote = new Wt::WText(Wt::WString::tr("Antispam on the roads note"), Wt::PlainText);
  roadsNote->setStyleClass("page-note");
  layout->addWidget(roadsNote);

  for (int i = 0; i < 3; ++i) {
    auto* inner = new Wt::WHBoxLayout();
    inner->addWidget(new Wt::WText(Wt::WString::tr("Action")));
    inner->addWidget(classAction_[i]);
    inner->addStretch(1);
    classGroup_[i]->setLayout(inner);
    layout->addWidget(classGroup_[i]);
  }

  auto* bwlGroup = new Wt::WGroupBox(Wt::WString::tr("BWL"));
  bwlGroup->addWidget(bwl_);
  layout->addWidget(bwlGroup);

  auto* bottom = new Wt::WContainerWidget();
  bottom->setStyleClass("align-right");
  bottom->addWidget(save_);
  layout->addWidget(bottom, 1);
  setLayout(layout);
}

// Items are added in SpamActions order, so a box index is an index into that table. FillData may
// append one more item after them for a stored code the table lacks.
void AntispamWidget::FillActions() {
  for (Wt::WComboBox* box : classAction_)
    for (const SpamAction& a : SpamActions()) box->addItem(Wt::WString::tr(a.label));
}

void AntispamWidget::FillData() {
  ReadRun read(*this, &read_);
  bool on = false;
  std::string text;
  std::int32_t code = 0;
  if (read.Get(ProfileSettingPath(profile_, kGroup, "AntispamEnable"), &on)) enable_->setChecked(on);
  if (read.Get(ProfileSettingPath(profile_, kGroup, "AntispamSubjectPrefix"), &text))
    prefix_->setText(Wt::WString::fromUTF8(text));
  if (read.Get(ProfileSettingPath(profile_, kGroup, "AntispamRedirectAddress"), &text))
    redirect_->setText(Wt::WString::fromUTF8(text));
  const int choices = static_cast<int>(SpamActions().size());
  for (int i = 0; i < 3; ++i)
    if (read.Get(ProfileSettingPath(profile_, kGroup, SpamClasses()[i].variable), &code)) {
      // An unknown code maps to index 0, so only the round trip tells it from a real "Pass
      // through". Code 1, for instance, gives index 0, whose own code is not 1, and so it falls
      // through to the extra item below.
      if (SpamActions()[ActionToIndex(code)].code == code) {
        classAction_[i]->setCurrentIndex(ActionToIndex(code));
        continue;
      }
      // A code of no choice (the installation's "Delete" of certain spam): shown as it is
      // stored, and kept by a save that leaves the box on it.
      storedCode_[i] = code;
      hasStoredCode_[i] = true;
      classAction_[i]->addItem(
          Wt::WString::tr("Stored action").arg(Wt::WString::tr(ScanActionName(code))).arg(std::to_string(code)));
      // The extra item follows the regular choices, so its index equals their number: with five
      // choices at 0 to 4, it is 5. OnSave recognises it by this same index.
      classAction_[i]->setCurrentIndex(choices);
    }
  // Saving after a failed read would write what was never read over the stored values.
  std::string failed = read.failedPath();
  // The page's own failure is named first, and the lists' only when there is none. Either one
  // blocks saving for the whole page.
  if (failed.empty() && !bwl_->IsLoaded()) failed = bwl_->FailedReadPath();
  loaded_ = failed.empty();
  if (!loaded_) {
    ShowReadFailure(status_, failed);
    save_->disable();
  }
}

// Covers the prefix and the class boxes. The redirect field follows the chosen actions instead, in
// OnActionChanged, and the list editor has a switch of its own.
void AntispamWidget::OnEnableClicked() {
  const bool on = enable_->isChecked();
  SetChanged();
  prefix_->setDisabled(!(on));
  for (Wt::WGroupBox* g : classGroup_) g->setDisabled(!(on));
}

void AntispamWidget::OnActionChanged() {
  SetChanged();
  // The address field is open while at least one class has the action with code 7. An index past
  // the table is the extra stored item and does not count; an empty choice (-1) passes the
  // comparison but maps to "Pass through".
  bool redirect = false;
  for (Wt::WComboBox* box : classAction_)
    redirect = redirect || (box->currentIndex() < static_cast<int>(SpamActions().size()) &&
                            IndexToAction(box->currentIndex()) == 7);
  redirect_->setDisabled(!(redirect));
}

void AntispamWidget::OnSave() {
  if (!loaded_) return;
  const std::string prefix = prefix_->text().toUTF8();
  const std::string address = redirect_->text().toUTF8();
  // Both texts are checked before the first write, so a refused text leaves the stored settings
  // untouched.
  if (const char* reason = RefusedTextReason(prefix, false)) return ShowRefusedText(status_, "Subject prefix", reason);
  if (const char* reason = RefusedTextReason(address, false)) return ShowRefusedText(status_, "E-mail", reason);

  WriteRun write(*this, &read_);
  write.Set(ProfileSettingPath(profile_, kGroup, "AntispamEnable"), enable_->isChecked()) &&
      write.Set(ProfileSettingPath(profile_, kGroup, "AntispamSubjectPrefix"), prefix) &&
      write.Set(ProfileSettingPath(profile_, kGroup, "AntispamRedirectAddress"), address);
  const int choices = static_cast<int>(SpamActions().size());
  // Stops at the first failure. Settings written before it stay written; the page is not rolled
  // back.
  for (int i = 0; i < 3 && write.ok(); ++i) {
    const int index = classAction_[i]->currentIndex();
    // A box left on the extra item writes its original code back. With five choices and stored
    // code 1, index 5 writes 1, while picking index 0 writes the code of "Pass through".
    const std::int32_t action = hasStoredCode_[i] && index == choices ? storedCode_[i] : IndexToAction(index);
    write.Set(ProfileSettingPath(profile_, kGroup, SpamClasses()[i].variable), action);
  }
  if (!write.ok()) return ShowWriteFailure(status_, write.failedPath(), write.code());
  std::string path;
  std::uint32_t code = 0;
  bool merged = false;
  std::vector<std::string> conflicts;
  const bool listsWritten = bwl_->OnSave(&path, &code, &merged, &conflicts);
  // The editor keeps its own record of loaded values, so its conflicts are copied into this page's
  // record, and the one result line covers both.
  for (const std::string& p : conflicts) read_.Conflict(p);
  if (!listsWritten) return ShowWriteFailure(status_, path, code);
  // The change mark is cleared only when ShowSaveResult returns true; otherwise the page still
  // counts as edited.
  if (ShowSaveResult(status_, read_, merged ? Wt::WString::tr("Lists merged") : Wt::WString())) ResetChanged();
}

}  // namespace ADMIN_WC
