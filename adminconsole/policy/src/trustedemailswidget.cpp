// The exclusions page: trusted e-mail addresses, trusted domains and the anti-spam trusted
// addresses, and the archive settings. Every value is read from the agent's group; the
// trusted addresses and the archive settings are written to both components' groups.
#include "adminconsole/policy/trustedemailswidget.h"

#include "adminconsole/policy/backgroundscanwidget.h"

#include <Wt/WApplication.h>
#include <Wt/WDialog.h>
#include <Wt/WLayout.h>

#include <functional>

#include "adminconsole/policy/pagesupport.h"
#include "adminconsole/policy/textconv.h"
#include "pagetrace.h"
#include "support/trace.h"
#include "win/utf8.h"

namespace ADMIN_WC {

const char kTrustedEmailPattern[] =
    "^([a-zA-Z0-9_-]+\\.)*[a-zA-Z0-9_-]+@[a-zA-Z0-9_-]+(\\.[a-zA-Z0-9_-]+)*\\.[a-zA-Z]{2,9}$";
// The name before the last suffix is one letter, a pair with at least one letter, or 3 to 63
// characters that start and end with a letter or digit. So "a.com", "1a.com" and "123.com" fit,
// while "1.com" and "12.com" do not.
const char kTrustedDomainPattern[] =
    "^(([a-zA-Z]{1})|([a-zA-Z]{1}[a-zA-Z]{1})|([a-zA-Z]{1}[0-9]{1})|([0-9]{1}[a-zA-Z]{1})|"
    "([a-zA-Z0-9][-_\\.a-zA-Z0-9]{1,61}[a-zA-Z0-9]))\\.([a-zA-Z]{2,13}|[a-zA-Z0-9-]{2,30}\\.[a-zA-Z]{2,3})$";

namespace {

const char16_t kSource[] = u"TrustedEmailsWidget";
// Application groups that Path() puts in front of a variable. The page reads from kAgent alone;
// kModule is only written.
const char kAgent[] = "VexlorAgentStub_1.0";
const char kModule[] = "VexlorVSAPIModule_1.0";
const char kSize[] = "/Application Settings/MaxArchFileSizeMB";
const char kPassword[] = "/Application Settings/ArchPassword";
// Message keys of the captions. The index is the list number used by GetTrustedListPath(), lists_,
// sets_, added_ and removed_, so the order must stay the same in all of them.
const char* const kCaptions[3] = {"TrustedEmails", "TrustedDomains", "SpamTrustedEmails"};

// The variable brings its own leading slash: kAgent with kSize gives
// "/VexlorAgentStub_1.0/Application Settings/MaxArchFileSizeMB".
std::string Path(const char* application, const std::string& variable) { return "/" + std::string(application) + variable; }

// Called from inside a dialog's own exec callback, where deleting it at once would destroy an
// object still in use on the call stack. Posting the deletion lets that callback return first.
// With no application instance there is nothing to post to, so it is deleted directly.
void DeleteLater(Wt::WDialog* d) {
  if (Wt::WApplication* a = Wt::WApplication::instance())
    a->post([d]() { delete d; }, d->lifeToken());
  else
    delete d;
}

// The add dialog of a list: it closes accepted only on a text that fits its pattern.
class EmailDialog : public Wt::WDialog {
 public:
  EmailDialog(const char* title, const char* pattern) : Wt::WDialog(Wt::WString::tr(title)) {
    field_ = new Wt::WLineEdit(contents());
    field_->resize("250px", "");
    field_->setValidator(new Wt::WRegExpValidator(pattern, field_));
    // Without this an empty text counts as valid, because the pattern is not applied to empty
    // input, and Ok would add an empty row.
    field_->validator()->setMandatory(true);
    field_->setFocus();
    field_->enterPressed().connect(this, [this]() { OnOk(); });
    field_->escapePressed().connect(this, [this]() { reject(); });
    auto* buttons = new Wt::WContainerWidget(contents());
    buttons->setFlow(Wt::Horizontal);
    auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
    auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
    ok->clicked().connect(this, [this]() { OnOk(); });
    cancel->clicked().connect(this, [this]() { reject(); });
  }
  Wt::WString GetText() const { return field_->text(); }
  // Serves both Enter and the Ok button. A text that does not fit leaves the dialog open so that
  // it can be corrected.
  void OnOk() {
    if (field_->validate() == Wt::WValidator::Valid) accept();
  }

 private:
  Wt::WLineEdit* field_;
};

}  // namespace

// Lists are numbered 0 to 2. Another number gives an empty string, which Path() would turn into
// the bare application group.
std::string GetTrustedListPath(int list) {
  switch (list) {
    case 0: return "/Application Settings/TrustedEmails";
    case 1: return "/Application Settings/TrustedDomains";
    case 2: return "/Application Settings/SpamTrustedEmails";
    default: return std::string();
  }
}

// Replaces the contents of out and returns the number of distinct items. Empty pieces are dropped,
// duplicates merge and the set sorts the rest: "b;a;;a" split at ";" gives {a, b} and returns 2.
std::size_t SplitToSet(const std::string& text, char separator, std::set<std::string>* out) {
  out->clear();
  std::size_t start = 0;
  // start may equal the size, for an empty text or after a trailing separator; that round inserts
  // nothing and moves start past the end, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out->insert(text.substr(start, end - start));
    start = end + 1;
  }
  return out->size();
}

// The reverse of SplitToSet(): rows in box order, with no separator at the end and an empty text
// for an empty box. Items are not escaped, which works for added rows because neither pattern
// admits a ";". A row added twice is written twice and merges at the next load.
std::string JoinListItems(const Wt::WSelectionBox* box) {
  std::string out;
  for (int i = 0; i < box->count(); ++i) {
    if (i) out += ';';
    out += box->itemText(i).toUTF8();
  }
  return out;
}

// The order matters: BuildLayout() places widgets that must already exist, and FillData() may
// write to the status line and disable the Save buttons, so it runs after both.
TrustedEmailsWidget::TrustedEmailsWidget(const NodeData&, const MSSettingsClient& client, bool readOnly)
    : ViewWidget(readOnly), MSSettingsClient(client) {
  // Read-only, only the contents of the two sections are disabled.
  enable();
  status_ = new Wt::WText(Wt::WString(), Wt::PlainText);
  status_->addStyleClass("error");
  status_->hide();
  exclusions_ = new Wt::WContainerWidget();
  archive_ = new Wt::WContainerWidget();
  for (int i = 0; i < 3; ++i) {
    lists_[i] = new Wt::WSelectionBox();
    lists_[i]->setSelectionMode(Wt::ExtendedSelection);
    lists_[i]->setVerticalSize(10);
    lists_[i]->resize("450px", "");
    addButtons_[i] = new Wt::WPushButton(Wt::WString::tr("Add"));
    removeButtons_[i] = new Wt::WPushButton(Wt::WString::tr("Remove"));
    // The index is captured by value, so each button keeps its own list number after the loop
    // variable is gone.
    addButtons_[i]->clicked().connect(this, [this, i]() { AddItem(i); });
    removeButtons_[i]->clicked().connect(this, [this, i]() { RemoveItems(i); });
  }
  size_ = new Wt::WLineEdit();
  // Sizes from 1 to 32 are accepted. OnSizeChanged() and OnArchiveSettingsSave() both consult this
  // validator.
  sizeValidator_ = new Wt::WIntValidator(1, 32, size_);
  sizeValidator_->setMandatory(true);
  size_->setValidator(sizeValidator_);
  password_ = new Wt::WLineEdit();
  password_->setEchoMode(Wt::WLineEdit::Password);
  saveExclusions_ = new Wt::WPushButton(Wt::WString::tr("Save"));
  saveArchive_ = new Wt::WPushButton(Wt::WString::tr("Save"));
  saveExclusions_->clicked().connect(this, [this]() { OnExceptionsSave(); });
  saveArchive_->clicked().connect(this, [this]() { OnArchiveSettingsSave(); });
  size_->changed().connect(this, [this]() { OnSizeChanged(); });
  password_->changed().connect(this, [this]() { OnPasswordChanged(); });
  BuildLayout();
  if (readOnly) {
    exclusions_->disable();
    archive_->disable();
  }
  FillData();
  ResetChanged();
}

TrustedEmailsWidget::~TrustedEmailsWidget() = default;

// Builds a fresh accessor for each load or save. It receives the addresses of the lock and the
// connected flag inside conn_, so it must not outlive the connection; the callers keep it as a
// local.
CAppSettings TrustedEmailsWidget::Settings() const {
  if (!conn_) return CAppSettings(nullptr);
  return CAppSettings(conn_->sync, &conn_->lock, &conn_->connected);
}

void TrustedEmailsWidget::BuildLayout() {
  auto* layout = new Wt::WVBoxLayout();
  layout->addWidget(status_);

  auto* grid = new Wt::WGridLayout();
  // Each list takes three grid rows: caption, buttons, box. List 2 therefore fills rows 6 to 8,
  // and the Save row comes at 9.
  for (int i = 0; i < 3; ++i) {
    grid->addWidget(new Wt::WText(Wt::WString::tr(kCaptions[i])), 3 * i, 0);
    auto* row = new Wt::WContainerWidget();
    auto* box = new Wt::WHBoxLayout();
    box->addWidget(addButtons_[i]);
    box->addWidget(removeButtons_[i]);
    box->addStretch(1);
    row->setLayout(box);
    grid->addWidget(row, 3 * i + 1, 0);
    grid->addWidget(lists_[i], 3 * i + 2, 0);
  }
  auto* saveRow = new Wt::WContainerWidget();
  saveRow->addStyleClass("right");
  saveRow->addWidget(saveExclusions_);
  grid->addWidget(saveRow, 9, 1);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(2, 1);
  exclusions_->setLayout(grid);
  auto* exclusionsBox = new Wt::WGroupBox(Wt::WString::tr("Exclusion from check"));
  exclusionsBox->addWidget(exclusions_);
  layout->addWidget(exclusionsBox);

  auto* agrid = new Wt::WGridLayout();
  agrid->addWidget(new Wt::WText(Wt::WString::tr("FileMaxSize:")), 0, 0);
  agrid->addWidget(size_, 0, 1);
  agrid->addWidget(new Wt::WText(Wt::WString::tr("Password ")), 0, 2);
  agrid->addWidget(password_, 0, 3);
  auto* asave = new Wt::WContainerWidget();
  asave->addStyleClass("right");
  asave->addWidget(saveArchive_);
  agrid->addWidget(asave, 0, 4);
  agrid->setColumnStretch(1, 1);
  agrid->setColumnStretch(3, 1);
  agrid->setColumnStretch(4, 1);
  archive_->setLayout(agrid);
  auto* archiveBox = new Wt::WGroupBox(Wt::WString::tr("ArchSettings"));
  archiveBox->addWidget(archive_);
  layout->addWidget(archiveBox);
  if (IsBackgroundScanningEnabled()) {
    auto* scanBox = new Wt::WGroupBox(Wt::WString::tr("Background scanning"));
    backgroundScan_ = new BackgroundScanWidget();
    scanBox->addWidget(backgroundScan_);
    layout->addWidget(scanBox);
  }
  layout->addStretch(1);
  setLayout(layout);
}

// Appends without clearing the box, so a second call would double the rows. The items come in the
// sorted order of the set.
void TrustedEmailsWidget::FillList(int list) {
  for (const std::string& item : sets_[list]) lists_[list]->addItem(Wt::WString(item));
}

// All reads share one try block, so the first failure skips the rest. It also sets loadFailed_,
// which stops both saves: otherwise an address added to a box that was never filled would replace
// the whole stored list.
void TrustedEmailsWidget::FillData() {
  CTraceScope scope(kSource, __LINE__, u"ADMIN_WC::TrustedEmailsWidget::FillData");
  CAppSettings settings = Settings();
  try {
    // All three texts are read before the first box is filled, so a failed list read leaves every
    // box empty instead of showing some of them.
    std::string texts[3];
    for (int i = 0; i < 3; ++i)
      texts[i] = vxl::ToUtf8(settings.GetSingleSetting(Path(kAgent, GetTrustedListPath(i))).GetString());
    for (int i = 0; i < 3; ++i)
      if (SplitToSet(texts[i], ';', &sets_[i])) FillList(i);
    size_->setText(std::to_string(settings.GetSingleSetting(Path(kAgent, kSize)).GetUInt32()));
    // The archive password stays on the server: the field starts empty and Save writes it
    // only when one is typed. Its type is checked so that a damaged value shows here.
    settings.GetSingleSetting(Path(kAgent, kPassword)).GetString();
  } catch (const std::exception& e) {
    loadFailed_ = true;
    TracePageError(kSource, __LINE__, e.what());
    status_->setText(Wt::WString::tr("Settings could not be read").arg(PageErrorText(e.what())));
    status_->show();
    saveExclusions_->disable();
    saveArchive_->disable();
    // A failed read over a live connection only shows the error. The lost-connection handling is
    // for a connection that existed and is down now.
    if (conn_ && !IsConnected()) OnConnectionLost();
  }
}

// The status line is shared with the error messages and starts with the "error" style, which has
// to go before a success is shown.
void TrustedEmailsWidget::ShowSaved() {
  status_->removeStyleClass("error");
  status_->setText(Wt::WString::tr("Saved"));
  status_->show();
}

// Section 0 is the exclusions, any other number the archive settings. The page counts as changed
// while either flag is set: with both set, clearing section 0 leaves it changed until section 1 is
// cleared too.
void TrustedEmailsWidget::SetSectionEdited(bool value, int section) {
  (section == 0 ? exclusionsEdited_ : archiveEdited_) = value;
  if (exclusionsEdited_ || archiveEdited_)
    SetChanged();
  else
    ResetChanged();
}

void TrustedEmailsWidget::OnSizeChanged() {
  if (size_->validate() == Wt::WValidator::Valid) MarkSectionEdited(1);
}

// Kept apart from the section's edited flag, so that saving a new size alone does not touch the
// stored password.
void TrustedEmailsWidget::OnPasswordChanged() {
  passwordTyped_ = true;
  MarkSectionEdited(1);
}

// The new row exists only in the box until Save. exec() takes a callback, so the dialog must live
// on after this method returns; the callback disposes of it on either outcome.
void TrustedEmailsWidget::AddItem(int list) {
  if (list < 0 || list > 2 || IsReadOnly()) return;
  auto* dialog = list == 1 ? new EmailDialog("Domain", kTrustedDomainPattern) : new EmailDialog("E-mail", kTrustedEmailPattern);
  dialog->exec([this, dialog, list](Wt::WDialog::DialogCode code) {
    if (code == Wt::WDialog::Accepted) {
      // OnExceptionsSave() skips a list that has neither this flag nor removed_ set.
      added_[list] = true;
      lists_[list]->addItem(dialog->GetText());
      MarkSectionEdited(0);
    }
    DeleteLater(dialog);
  });
}

void TrustedEmailsWidget::RemoveItems(int list) {
  if (list < 0 || list > 2 || IsReadOnly()) return;
  // The rows are captured before asking.
  const std::set<int> rows = lists_[list]->selectedIndexes();
  if (rows.empty()) return;
  auto* dialog = new Wt::WDialog(Wt::WString::tr("Remove"));
  new Wt::WText(Wt::WString::tr("Are you sure?"), Wt::PlainText, dialog->contents());
  auto* buttons = new Wt::WContainerWidget(dialog->contents());
  buttons->setFlow(Wt::Horizontal);
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
  ok->clicked().connect(dialog, [dialog]() { dialog->accept(); });
  cancel->clicked().connect(dialog, [dialog]() { dialog->reject(); });
  dialog->exec([this, dialog, list, rows](Wt::WDialog::DialogCode code) {
    if (code == Wt::WDialog::Accepted) {
      removed_[list] = true;
      // Goes from the highest row down: with rows {1, 3}, removing 1 first would move row 3 to 2.
      // The count test skips an index beyond the end if the list became shorter while the dialog
      // was open.
      for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (*it < lists_[list]->count()) lists_[list]->removeItem(*it);
      MarkSectionEdited(0);
    }
    lists_[list]->clearSelection();
    DeleteLater(dialog);
  });
}

// Writes each changed list as one whole text, so repeating a save that failed partway gives the
// same result.
void TrustedEmailsWidget::OnExceptionsSave() {
  CTraceScope scope(kSource, __LINE__, u"ADMIN_WC::TrustedEmailsWidget::OnExceptionsSave");
  if (loadFailed_ || IsReadOnly() || !CanWrite()) return;
  CAppSettings settings = Settings();
  try {
    for (int i = 0; i < 3; ++i) {
      if (!added_[i] && !removed_[i]) continue;
      const std::u16string text = vxl::FromUtf8(JoinListItems(lists_[i]));
      // Only list 0 goes to the module's group as well; the domains and the anti-spam addresses
      // are written to the agent's group alone.
      if (i == 0) settings.GetSingleSetting(Path(kModule, GetTrustedListPath(i))).SetString(text);
      settings.GetSingleSetting(Path(kAgent, GetTrustedListPath(i))).SetString(text);
    }
    // Reset only after every write succeeded. If list 1 fails, list 0 keeps its flag too and is
    // written again by the next Save.
    for (int i = 0; i < 3; ++i) added_[i] = removed_[i] = false;
    // Only a save that wrote everything leaves the section unedited.
    ClearSectionEdited(0);
    ShowSaved();
  } catch (const std::exception& e) {
    TracePageError(kSource, __LINE__, e.what());
    ShowSaveRefused(status_, Wt::WString::tr("Settings could not be saved").arg(PageErrorText(e.what())));
    if (conn_ && !IsConnected()) OnConnectionLost();
  }
}

void TrustedEmailsWidget::OnArchiveSettingsSave() {
  CTraceScope scope(kSource, __LINE__, u"ADMIN_WC::TrustedEmailsWidget::OnArchiveSettingsSave");
  if (loadFailed_ || IsReadOnly() || !CanWrite()) return;
  // A size the field refuses writes nothing at all.
  const std::string sizeText = size_->text().toUTF8();
  // Checked again here, because OnSizeChanged() merely leaves the section unmarked on a bad size
  // and does not block the button.
  if (size_->validate() != Wt::WValidator::Valid) {
    ShowSaveRefused(status_, Wt::WString::tr("Invalid archive size").arg(sizeText));
    return;
  }
  const std::uint32_t size = StringToNumber<unsigned int>(sizeText);
  CAppSettings settings = Settings();
  try {
    settings.GetSingleSetting(Path(kAgent, kSize)).SetUInt32(size);
    settings.GetSingleSetting(Path(kModule, kSize)).SetUInt32(size);
    if (passwordTyped_) {
      const std::u16string password = vxl::FromUtf8(password_->text().toUTF8());
      settings.GetSingleSetting(Path(kAgent, kPassword)).SetString(password);
      settings.GetSingleSetting(Path(kModule, kPassword)).SetString(password);
      // Cleared only after both groups have the password. If either write throws, the flag and the
      // typed text remain for another Save.
      passwordTyped_ = false;
      password_->setText(Wt::WString());  // not kept, nor sent back
    }
    ClearSectionEdited(1);
    ShowSaved();
  } catch (const std::exception& e) {
    TracePageError(kSource, __LINE__, e.what());
    ShowSaveRefused(status_, Wt::WString::tr("Settings could not be saved").arg(PageErrorText(e.what())));
    if (conn_ && !IsConnected()) OnConnectionLost();
  }
}

}  // namespace ADMIN_WC
