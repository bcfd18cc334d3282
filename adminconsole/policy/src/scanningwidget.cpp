// The scanning page: the scanner's switches, the time-out, the malware classes acted
// on, the actions for infected and suspicious objects and the attachment texts.
#include "adminconsole/policy/scanningwidget.h"

#include <Wt/WDialog.h>
#include <Wt/WLayout.h>
#include <Wt/WValidator.h>

#include <vector>

#include "adminconsole/policy/consolehelpers.h"
#include "adminconsole/policy/macroswidget.h"
#include "adminconsole/policy/pagetables.h"
#include "pagetrace.h"
#include "support/trace.h"
#include "win/utf8.h"

namespace ADMIN_WC {

namespace {

const char16_t kSource[] = u"ScanningWidget";
const char kApplication[] = "VexlorScanSrv_1.0";

// These paths are relative to a profile and start with a slash, because SettingPath appends them
// to the profile name without a separator.
const char kHeuristic[] = "/Scanner/ScannerUseHeuristic";
const char kArchives[] = "/Scanner/ScannerCheckArchives";
const char kContainers[] = "/Scanner/ScannerCheckContainers";
const char kCryptedBad[] = "/Scanner/ScannerTreatPswrdArchivesAsBad";
const char kTimeout[] = "/Scanner/ScannerMaxTimeMills";
const char kSuffix[] = "/Antivirus/AntivirusFileNameSuffix";
const char kBody[] = "/Antivirus/AntivirusNewFileBodyTmpl";
const char kIncurable[] = "/Antivirus/AntivirusIncurableAction";
const char kCurable[] = "/Antivirus/AntivirusCurableAction";
const char kSuspicious[] = "/Antivirus/AntivirusSuspiciousAction";
// Paths, caption keys and the classes_ boxes share one index, so the two arrays must keep the same
// order.
const char* const kClassPaths[5] = {"/Scanner/ScannerActionsRiskware", "/Scanner/ScannerActionsDialer",
                                    "/Scanner/ScannerActionsHacktool", "/Scanner/ScannerActionsAdware",
                                    "/Scanner/ScannerActionsJoke"};
const char* const kClassKeys[5] = {"Riskware", "Dialers", "Hacktools", "Adware", "Jokes"};

// These are the codes as stored, not positions in a list. The functions below translate between
// the two for each list, since the lists offer different choices.
constexpr std::int32_t kQuarantine = 0, kDelete = 1, kSkip = 2, kCure = 3, kArchive = 9;

// The list's item of a code. "Save in archive" is added where the edition does not offer
// it but the store holds it; any other code of no item is added as stored, so that the
// code shows and a save keeps it.
int IndexOfCode(Wt::WComboBox* list, std::int32_t code, bool withSkip) {
  // The fixed positions mirror the order in which FillActions adds its items; changing one side
  // without the other would show and save the wrong action.
  if (code == kQuarantine) return 0;
  if (code == kDelete) return 1;
  if (withSkip && code == kSkip) return 2;
  // "Save in archive" follows the last fixed item: position 3 in a list with "Skip", position 2 in
  // one without.
  const int archiveAt = withSkip ? 3 : 2;
  if (code == kArchive) {
    // A count no higher than archiveAt means FillActions did not add the item. A list holding only
    // quarantine and delete has count 2, so the new item lands at index 2, the position returned.
    if (list->count() <= archiveAt) list->addItem(Wt::WString::tr("Save in archive"));
    return archiveAt;
  }
  // The appended item has no fixed position, so its index cannot be turned back into a code by the
  // functions below. OnSave relies on the remembered index and code instead.
  list->addItem(Wt::WString::tr("Stored action").arg(Wt::WString::tr(ScanActionName(code))).arg(std::to_string(code)));
  return list->count() - 1;
}

// Reverse of IndexOfCode for a list without "Skip". An index other than 1 or 2, including -1 for
// no selection, becomes quarantine.
std::int32_t InfectedCode(int index) { return index == 1 ? kDelete : index == 2 ? kArchive : kQuarantine; }

// The curable objects' list: "Cure" first, then the infected objects' choices.
int CurableIndexOfCode(Wt::WComboBox* list, std::int32_t code) {
  // Each position is one higher than in the infected objects' list, because FillData puts "Cure"
  // in front before it calls FillActions.
  if (code == kCure) return 0;
  if (code == kQuarantine) return 1;
  if (code == kDelete) return 2;
  if (code == kArchive) {
    if (list->count() <= 3) list->addItem(Wt::WString::tr("Save in archive"));
    return 3;
  }
  list->addItem(Wt::WString::tr("Stored action").arg(Wt::WString::tr(ScanActionName(code))).arg(std::to_string(code)));
  return list->count() - 1;
}
std::int32_t CurableCode(int index) {
  return index == 0 ? kCure : index == 2 ? kDelete : index == 3 ? kArchive : kQuarantine;
}
// Reverse of IndexOfCode for the list with "Skip". Here the fallback is skip and not quarantine,
// so index 2 needs no test of its own.
std::int32_t SuspiciousCode(int index) {
  return index == 0 ? kQuarantine : index == 1 ? kDelete : index == 3 ? kArchive : kSkip;
}

}  // namespace

// The order of the steps matters: the controls are created first, BuildLayout places them,
// FillData puts the stored values in, and ResetChanged comes last so that the page opens as
// unedited.
ScanningWidget::ScanningWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly)
    : ViewWidget(readOnly), MSSettingsClient(client), profile_(ProfileNameFromPath(node.path, "/Scanning")) {
  // Plain text format, because the messages shown here can carry error text and typed input that
  // must not be read as markup.
  status_ = new Wt::WText(Wt::WString(), Wt::PlainText);
  status_->addStyleClass("error");
  status_->hide();
  // Creates a check box whose change marks the page as edited. Boxes made without this helper
  // would need their own connection to SetChanged.
  auto box = [this](const char* key) {
    auto* b = new Wt::WCheckBox(Wt::WString::tr(key));
    b->changed().connect(this, [this]() { SetChanged(); });
    return b;
  };
  heuristic_ = box("Enable heuristic");
  archives_ = box("Check archives");
  containers_ = box("Check containers");
  timeout_ = new Wt::WLineEdit();
  // An edit marks the page first and then updates the note, so even a refused entry counts as an
  // unsaved change.
  timeout_->changed().connect(this, [this]() {
    SetChanged();
    CheckTimeout();
  });
  // Whole seconds from 1 up: the field is marked, and the note beside it says why, while
  // it holds anything else.
  timeout_->setValidator(new Wt::WIntValidator(1, 2147483, timeout_));
  timeoutNote_ = new Wt::WText(Wt::WString(), Wt::PlainText);
  timeoutNote_->addStyleClass("error");
  timeoutNote_->hide();
  cryptedBad_ = box("Treat crypted archives as bad");
  for (int i = 0; i < 5; ++i) classes_[i] = box(kClassKeys[i]);
  infected_ = new Wt::WComboBox();
  infected_->changed().connect(this, [this]() { SetChanged(); });
  curable_ = new Wt::WComboBox();
  curable_->changed().connect(this, [this]() { SetChanged(); });
  suspicious_ = new Wt::WComboBox();
  suspicious_->changed().connect(this, [this]() { SetChanged(); });
  suffix_ = new Wt::WLineEdit();
  suffix_->changed().connect(this, [this]() { SetChanged(); });
  body_ = new MacrosWidget(this, readOnly, 0xFFFF);
  save_ = new Wt::WPushButton(Wt::WString::tr("Save"));
  save_->clicked().connect(this, [this]() { OnSave(); });
  BuildLayout();
  FillData();
  ResetChanged();
}

ScanningWidget::~ScanningWidget() = default;

// For a profile named Default, kTimeout becomes "/VexlorScanSrv_1.0/Application
// Settings/Profiles/Default/Scanner/ScannerMaxTimeMills". The same full path is the key under
// which read_ keeps the loaded value, so loading and saving must both build it here.
std::string ScanningWidget::SettingPath(const char* subPath) const {
  return "/" + std::string(kApplication) + "/Application Settings/Profiles/" + profile_ + subPath;
}

// Passes the addresses of the connection's lock and connected flag, so the result must not be used
// after conn_ is gone. Callers here keep it as a local for one load or one save.
CAppSettings ScanningWidget::Settings() const {
  if (!conn_) return CAppSettings(nullptr);
  return CAppSettings(conn_->sync, &conn_->lock, &conn_->connected);
}

void ScanningWidget::BuildLayout() {
  auto nowrap = [](const char* key) {
    auto* t = new Wt::WText(Wt::WString::tr(key));
    t->addStyleClass("nowrap");
    return t;
  };
  auto* layout = new Wt::WVBoxLayout();
  layout->addWidget(status_);

  auto* top = new Wt::WContainerWidget();
  auto* grid = new Wt::WGridLayout();
  grid->addWidget(heuristic_, 0, 0);
  grid->addWidget(archives_, 1, 0);
  grid->addWidget(containers_, 2, 0);
  grid->addWidget(nowrap("Timeout"), 0, 1);
  timeout_->resize("50px", "");
  grid->addWidget(timeout_, 0, 2);
  grid->addWidget(cryptedBad_, 1, 1, 1, 2);
  grid->addWidget(timeoutNote_, 2, 1, 1, 2);
  // The time-out's caption keeps its own width (a share of the row would cut it off in a
  // narrow window).
  grid->setColumnStretch(0, 5);
  grid->setColumnStretch(2, 4);
  grid->setRowStretch(2, 1);
  top->setLayout(grid);
  layout->addWidget(top);

  auto* malware = new Wt::WGroupBox(Wt::WString::tr("Malware"));
  auto* mgrid = new Wt::WGridLayout();
  // The class boxes fill the grid by column, three in the first and two in the second, which
  // leaves the last cell of the second column empty.
  mgrid->addWidget(classes_[0], 0, 0);
  mgrid->addWidget(classes_[1], 1, 0);
  mgrid->addWidget(classes_[2], 2, 0);
  mgrid->addWidget(classes_[3], 0, 1);
  mgrid->addWidget(classes_[4], 1, 1);
  mgrid->setRowStretch(2, 1);
  malware->setLayout(mgrid);
  layout->addWidget(malware);

  // One row for each kind of object: the label, then its list.
  auto* actions = new Wt::WGroupBox(Wt::WString::tr("Actions"));
  auto* agrid = new Wt::WGridLayout();
  int arow = 0;
  // The pairs set the order of the rows. After the loop arow is 3, the row where the note about
  // curing goes, across both columns.
  for (auto [key, list] : {std::pair<const char*, Wt::WComboBox*>{"For infected objects", infected_},
                           {"For curable objects", curable_},
                           {"For suspicious objects", suspicious_}}) {
    agrid->addWidget(nowrap(key), arow, 0);
    list->resize("200px", "");
    agrid->addWidget(list, arow, 1);
    ++arow;
  }
  // What a road that cannot deliver a cured object does with "Cure".
  auto* cureNote = new Wt::WText(Wt::WString::tr("Cure on the roads note"), Wt::PlainText);
  cureNote->setStyleClass("page-note");
  agrid->addWidget(cureNote, arow, 0, 1, 2);
  agrid->setColumnStretch(1, 1);
  actions->setLayout(agrid);
  layout->addWidget(actions);

  auto* attachment = new Wt::WGroupBox(Wt::WString::tr("Attachment parameters"));
  auto* hbox = new Wt::WHBoxLayout();
  auto* labels = new Wt::WContainerWidget();
  auto* lbox = new Wt::WVBoxLayout();
  lbox->addWidget(nowrap("File name suffix"));
  lbox->addWidget(nowrap("File contents"));
  labels->setLayout(lbox);
  hbox->addWidget(labels);
  auto* fields = new Wt::WContainerWidget();
  fields->resize("100%", "");
  auto* fbox = new Wt::WVBoxLayout();
  fbox->addWidget(suffix_);
  // The stretch factor gives the spare height to the attachment body, while the suffix stays one
  // line high.
  fbox->addWidget(body_, 1);
  fields->setLayout(fbox);
  hbox->addWidget(fields, 1);
  attachment->setLayout(hbox);
  layout->addWidget(attachment);

  auto* bottom = new Wt::WContainerWidget();
  bottom->addStyleClass("right");
  bottom->addWidget(save_);
  layout->addWidget(bottom, 1);
  setLayout(layout);
}

// Brings the note in line with the field's present text. It runs after each edit, and again from
// OnSave when the entry is refused, so the note also shows if no change event came first.
void ScanningWidget::CheckTimeout() {
  // The result is in milliseconds and must fit this type. The validator's upper limit of 2147483
  // seconds gives 2147483000, still below the maximum of 2147483647; one second more would exceed
  // it.
  std::int32_t ms = 0;
  const std::string text = timeout_->text().toUTF8();
  if (ReadTimeoutSeconds(text, &ms)) {
    timeoutNote_->hide();
    return;
  }
  timeoutNote_->setText(Wt::WString::tr("Invalid timeout").arg(text));
  timeoutNote_->show();
}

// The order of the items is a contract with the index functions above. "Save in archive" must stay
// last, because it is present only when the edition's component key is installed and would
// otherwise shift the items after it.
void ScanningWidget::FillActions(Wt::WComboBox* list, bool withSkip) {
  list->addItem(Wt::WString::tr("Move to quarantine"));
  list->addItem(Wt::WString::tr("Delete"));
  if (withSkip) list->addItem(Wt::WString::tr("Skip"));
  if (IsInstalledComponentKey(kExchangeEditionKey)) list->addItem(Wt::WString::tr("Save in archive"));
}

void ScanningWidget::FillData() {
  CTraceScope scope(kSource, __LINE__, u"ADMIN_WC::ScanningWidget::FillData");
  // The lists are filled before any code is read, because the index functions look at the item
  // count to tell whether "Save in archive" is already there.
  FillActions(infected_, false);
  curable_->addItem(Wt::WString::tr("Cure"));
  FillActions(curable_, false);
  FillActions(suspicious_, true);
  CAppSettings settings = Settings();
  try {
    // Each value read is also kept in read_ under its full path. OnSave hands read_ to
    // WriteIfChanged, so a setting loaded without Keep would have nothing to be compared with.
    auto flag = [&](const char* sub, Wt::WCheckBox* box) {
      const bool on = settings.GetSingleSetting(SettingPath(sub)).GetBoolean();
      read_.Keep(SettingPath(sub), on);
      box->setChecked(on);
    };
    auto text = [&](const char* sub) {
      const std::string t = vxl::ToUtf8(settings.GetSingleSetting(SettingPath(sub)).GetString());
      read_.Keep(SettingPath(sub), t);
      return t;
    };
    flag(kHeuristic, heuristic_);
    flag(kArchives, archives_);
    flag(kContainers, containers_);
    flag(kCryptedBad, cryptedBad_);
    const std::int32_t ms = settings.GetSingleSetting(SettingPath(kTimeout)).GetInt32();
    read_.Keep(SettingPath(kTimeout), ms);
    // Division drops the part below a second: a stored 1500 shows as "1", and 500 as "0".
    // timeoutText_ remembers what was shown, so that OnSave can leave the exact milliseconds alone
    // while the text is the same.
    timeoutText_ = std::to_string(ms / 1000);
    timeout_->setText(timeoutText_);
    suffix_->setText(text(kSuffix));
    body_->SetText(text(kBody));
    // The infected objects' box stands for the incurable action; the curable objects have
    // their own box, with "Cure" (the installation's) among its choices.
    const std::int32_t incurable = settings.GetSingleSetting(SettingPath(kIncurable)).GetInt32();
    const std::int32_t curable = settings.GetSingleSetting(SettingPath(kCurable)).GetInt32();
    read_.Keep(SettingPath(kIncurable), incurable);
    read_.Keep(SettingPath(kCurable), curable);
    // Code and index are remembered as a pair: the index tells whether the user moved the box, and
    // the code is what remains in force if not.
    infectedCode_ = incurable;
    infectedIndex_ = IndexOfCode(infected_, incurable, false);
    infected_->setCurrentIndex(infectedIndex_);
    curableCode_ = curable;
    curableIndex_ = CurableIndexOfCode(curable_, curable);
    curable_->setCurrentIndex(curableIndex_);
    suspiciousCode_ = settings.GetSingleSetting(SettingPath(kSuspicious)).GetInt32();
    read_.Keep(SettingPath(kSuspicious), suspiciousCode_);
    suspiciousIndex_ = IndexOfCode(suspicious_, suspiciousCode_, true);
    suspicious_->setCurrentIndex(suspiciousIndex_);
    for (int i = 0; i < 5; ++i) {
      const std::int32_t classCode = settings.GetSingleSetting(SettingPath(kClassPaths[i])).GetInt32();
      read_.Keep(SettingPath(kClassPaths[i]), classCode);
      // Only code 8 shows as unchecked. Several other codes share the checked state, so the state
      // is remembered to let OnSave keep the precise code of a box that was not switched.
      classChecked_[i] = classCode != 8;
      classes_[i]->setChecked(classChecked_[i]);
    }
  } catch (const std::exception& e) {
    // The first read that throws ends the whole load, and the controls not yet reached keep their
    // initial state. This flag makes OnSave refuse, even if it is called despite the disabled
    // button.
    loadFailed_ = true;
    TracePageError(kSource, __LINE__, e.what());
    status_->setText(Wt::WString::tr("Settings could not be read").arg(PageErrorText(e.what())));
    // A failed read alone leaves the session open; it is ended only when the connection itself has
    // gone.
    if (conn_ && !IsConnected()) OnConnectionLost();
  }
  if (loadFailed_) {
    // Saving now would write the controls' first values over the unread ones.
    status_->show();
    save_->disable();
  }
}

// Works in three stages: check the input, turn the lists' positions into codes, then write what
// changed. After each written group the remembered values move forward, so a second save compares
// with the state just stored.
void ScanningWidget::OnSave() {
  CTraceScope scope(kSource, __LINE__, u"ADMIN_WC::ScanningWidget::OnSave");
  if (loadFailed_ || IsReadOnly() || !CanWrite()) return;
  // Every field is checked before the first write.
  std::int32_t ms = 0;
  const std::string timeout = timeout_->text().toUTF8();
  // A stored time-out the field shows unchanged is kept, also one the field would refuse.
  if (timeout != timeoutText_ && !ReadTimeoutSeconds(timeout, &ms)) {
    // Refreshes the note beside the field, while the status line reports that the save as a whole
    // was refused. Nothing has been written at this point.
    CheckTimeout();
    ShowSaveRefused(status_, Wt::WString::tr("Invalid timeout").arg(timeout));
    return;
  }
  // A box left on the item it showed keeps the stored code, also one of no item.
  const bool infectedChanged = infected_->currentIndex() != infectedIndex_;
  const bool curableChanged = curable_->currentIndex() != curableIndex_;
  const bool suspiciousChanged = suspicious_->currentIndex() != suspiciousIndex_;
  // The position is translated only if the box was moved. Going from "Move to quarantine" to index
  // 2 in the infected objects' list gives kArchive, that is 9.
  const std::int32_t infected = infectedChanged ? InfectedCode(infected_->currentIndex()) : infectedCode_;
  const std::int32_t curable = curableChanged ? CurableCode(curable_->currentIndex()) : curableCode_;
  const std::int32_t suspicious = suspiciousChanged ? SuspiciousCode(suspicious_->currentIndex()) : suspiciousCode_;
  CAppSettings settings = Settings();
  try {
    // Only what differs from the load is written: an untouched value keeps its attributes.
    auto flag = [&](const char* sub, bool on) { WriteIfChanged(settings, read_, SettingPath(sub), on); };
    auto text = [&](const char* sub, const std::string& t) { WriteIfChanged(settings, read_, SettingPath(sub), t); };
    auto code = [&](const char* sub, std::int32_t v) { WriteIfChanged(settings, read_, SettingPath(sub), v); };
    flag(kHeuristic, heuristic_->isChecked());
    flag(kArchives, archives_->isChecked());
    flag(kContainers, containers_->isChecked());
    // ms was filled only if the text differs from the loaded one; otherwise it is still 0. The
    // write must therefore stay under the same condition as the check above.
    if (timeout != timeoutText_) {
      code(kTimeout, ms);
      timeoutText_ = timeout;
    }
    text(kSuffix, suffix_->text().toUTF8());
    text(kBody, body_->GetText().toUTF8());
    if (infectedChanged) {
      code(kIncurable, infected);
      // Moved forward only after the write call returned. If that call throws, the old pair stays
      // and the next save sees the box as changed again.
      infectedIndex_ = infected_->currentIndex();
      infectedCode_ = infected;
    }
    if (curableChanged) {
      code(kCurable, curable);
      curableIndex_ = curable_->currentIndex();
      curableCode_ = curable;
    }
    if (suspiciousChanged) {
      code(kSuspicious, suspicious);
      suspiciousIndex_ = suspicious_->currentIndex();
      suspiciousCode_ = suspicious;
    }
    // An action changed to "Save in archive" turns the crypted archives' switch off.
    const bool toArchive = (infectedChanged && infected == kArchive) || (curableChanged && curable == kArchive) ||
                           (suspiciousChanged && suspicious == kArchive);
    // Only a change made in this save counts. If the archive action was stored before and its list
    // was not touched, the check box decides.
    flag(kCryptedBad, toArchive ? false : cryptedBad_->isChecked());
    for (int i = 0; i < 5; ++i) {
      // Skipping an unswitched box preserves its stored code: a class stored as 3 shows as checked
      // and stays 3. Switching it off writes 8, and switching it on again later writes 1.
      if (classes_[i]->isChecked() == classChecked_[i]) continue;
      code(kClassPaths[i], classes_[i]->isChecked() ? 1 : 8);
      classChecked_[i] = classes_[i]->isChecked();
    }
    // Only a save that wrote everything leaves the page unedited.
    if (ShowSaveResult(status_, read_)) ResetChanged();
  } catch (const std::exception& e) {
    // Settings written before the exception stay written, and ResetChanged is not reached, so the
    // page still counts as edited.
    TracePageError(kSource, __LINE__, e.what());
    ShowSaveRefused(status_, Wt::WString::tr("Settings could not be saved").arg(PageErrorText(e.what())));
    // A connection that closed meanwhile ends the session, as the client's own calls do.
    if (conn_ && !IsConnected()) OnConnectionLost();
  }
}

}  // namespace ADMIN_WC
