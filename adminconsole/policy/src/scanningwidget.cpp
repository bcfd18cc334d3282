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
const char* const kClassPaths[5] = {"/Scanner/ScannerActionsRiskware", "/Scanner/ScannerActionsDialer",
                                    "/Scanner/ScannerActionsHacktool", "/Scanner/ScannerActionsAdware",
                                    "/Scanner/ScannerActionsJoke"};
const char* const kClassKeys[5] = {"Riskware", "Dialers", "Hacktools", "Adware", "Jokes"};

constexpr std::int32_t kQuarantine = 0, kDelete = 1, kSkip = 2, kArchive = 9;

// The list's item of a code; "Save in archive" is added where the edition does not
// offer it but the store holds it, so that the code shows and a save keeps it.
int IndexOfCode(Wt::WComboBox* list, std::int32_t code, bool withSkip) {
  if (code == kDelete) return 1;
  if (withSkip && code == kSkip) return 2;
  if (code == kArchive) {
    const int at = withSkip ? 3 : 2;
    if (list->count() <= at) list->addItem(Wt::WString::tr("Save in archive"));
    return at;
  }
  if (withSkip) return code == kQuarantine ? 0 : 2;
  return 0;
}

std::int32_t InfectedCode(int index) { return index == 1 ? kDelete : index == 2 ? kArchive : kQuarantine; }
std::int32_t SuspiciousCode(int index) {
  return index == 0 ? kQuarantine : index == 1 ? kDelete : index == 3 ? kArchive : kSkip;
}

void ShowError(const Wt::WString& text) { Wt::WMessageBox::show(Wt::WString::tr("Error"), text, Wt::Ok); }

}  // namespace

ScanningWidget::ScanningWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly)
    : ViewWidget(readOnly), MSSettingsClient(client), profile_(ProfileNameFromPath(node.path, "/Scanning")) {
  status_ = new Wt::WText(Wt::WString(), Wt::PlainText);
  status_->addStyleClass("error");
  status_->hide();
  auto box = [this](const char* key) {
    auto* b = new Wt::WCheckBox(Wt::WString::tr(key));
    b->changed().connect(this, [this]() { SetChanged(); });
    return b;
  };
  heuristic_ = box("Enable heuristic");
  archives_ = box("Check archives");
  containers_ = box("Check containers");
  timeout_ = new Wt::WLineEdit();
  timeout_->changed().connect(this, [this]() { SetChanged(); });
  timeout_->setValidator(new Wt::WIntValidator(timeout_));
  cryptedBad_ = box("Treat crypted archives as bad");
  for (int i = 0; i < 5; ++i) classes_[i] = box(kClassKeys[i]);
  infected_ = new Wt::WComboBox();
  infected_->changed().connect(this, [this]() { SetChanged(); });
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

std::string ScanningWidget::SettingPath(const char* subPath) const {
  return "/" + std::string(kApplication) + "/Application Settings/Profiles/" + profile_ + subPath;
}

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
  grid->setColumnStretch(0, 5);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 4);
  grid->setRowStretch(2, 1);
  top->setLayout(grid);
  layout->addWidget(top);

  auto* malware = new Wt::WGroupBox(Wt::WString::tr("Malware"));
  auto* mgrid = new Wt::WGridLayout();
  mgrid->addWidget(classes_[0], 0, 0);
  mgrid->addWidget(classes_[1], 1, 0);
  mgrid->addWidget(classes_[2], 2, 0);
  mgrid->addWidget(classes_[3], 0, 1);
  mgrid->addWidget(classes_[4], 1, 1);
  mgrid->setRowStretch(2, 1);
  malware->setLayout(mgrid);
  layout->addWidget(malware);

  auto* actions = new Wt::WGroupBox(Wt::WString::tr("Actions"));
  auto* abox = new Wt::WHBoxLayout();
  auto column = [&](const char* key, Wt::WComboBox* list) {
    auto* c = new Wt::WContainerWidget();
    c->addWidget(nowrap(key));
    list->resize("200px", "");
    c->addWidget(list);
    abox->addWidget(c);
  };
  column("For infected objects", infected_);
  column("For suspicious objects", suspicious_);
  actions->setLayout(abox);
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

void ScanningWidget::FillActions(Wt::WComboBox* list, bool withSkip) {
  list->addItem(Wt::WString::tr("Move to quarantine"));
  list->addItem(Wt::WString::tr("Delete"));
  if (withSkip) list->addItem(Wt::WString::tr("Skip"));
  if (IsInstalledComponentKey(kExchangeEditionKey)) list->addItem(Wt::WString::tr("Save in archive"));
}

void ScanningWidget::FillData() {
  CTraceScope scope(kSource, __LINE__, u"ADMIN_WC::ScanningWidget::FillData");
  FillActions(infected_, false);
  FillActions(suspicious_, true);
  CAppSettings settings = Settings();
  try {
    heuristic_->setChecked(settings.GetSingleSetting(SettingPath(kHeuristic)).GetBoolean());
    archives_->setChecked(settings.GetSingleSetting(SettingPath(kArchives)).GetBoolean());
    containers_->setChecked(settings.GetSingleSetting(SettingPath(kContainers)).GetBoolean());
    cryptedBad_->setChecked(settings.GetSingleSetting(SettingPath(kCryptedBad)).GetBoolean());
    const std::int32_t ms = settings.GetSingleSetting(SettingPath(kTimeout)).GetInt32();
    timeout_->setText(std::to_string(ms / 1000));
    suffix_->setText(vxl::ToUtf8(settings.GetSingleSetting(SettingPath(kSuffix)).GetString()));
    body_->SetText(vxl::ToUtf8(settings.GetSingleSetting(SettingPath(kBody)).GetString()));
    const std::int32_t incurable = settings.GetSingleSetting(SettingPath(kIncurable)).GetInt32();
    const std::int32_t curable = settings.GetSingleSetting(SettingPath(kCurable)).GetInt32();
    infected_->setCurrentIndex(IndexOfCode(infected_, curable == kDelete ? kDelete : incurable, false));
    suspicious_->setCurrentIndex(
        IndexOfCode(suspicious_, settings.GetSingleSetting(SettingPath(kSuspicious)).GetInt32(), true));
    for (int i = 0; i < 5; ++i)
      classes_[i]->setChecked(settings.GetSingleSetting(SettingPath(kClassPaths[i])).GetInt32() != 8);
  } catch (const std::exception& e) {
    loadFailed_ = true;
    TracePageError(kSource, __LINE__, e.what());
    status_->setText(Wt::WString::tr("Settings could not be read").arg(e.what()));
    if (conn_ && !IsConnected()) OnConnectionLost();
  }
  if (loadFailed_) {
    // Saving now would write the controls' first values over the unread ones.
    status_->show();
    save_->disable();
  }
}

void ScanningWidget::OnSave() {
  CTraceScope scope(kSource, __LINE__, u"ADMIN_WC::ScanningWidget::OnSave");
  if (loadFailed_ || IsReadOnly() || !CanWrite()) return;
  // Every field is checked before the first write.
  std::int32_t ms = 0;
  const std::string timeout = timeout_->text().toUTF8();
  if (!ReadTimeoutSeconds(timeout, &ms)) {
    ShowError(Wt::WString::tr("Invalid timeout").arg(timeout));
    return;
  }
  const std::int32_t infected = InfectedCode(infected_->currentIndex());
  const std::int32_t suspicious = SuspiciousCode(suspicious_->currentIndex());
  CAppSettings settings = Settings();
  try {
    settings.GetSingleSetting(SettingPath(kHeuristic)).SetBoolean(heuristic_->isChecked());
    settings.GetSingleSetting(SettingPath(kArchives)).SetBoolean(archives_->isChecked());
    settings.GetSingleSetting(SettingPath(kContainers)).SetBoolean(containers_->isChecked());
    settings.GetSingleSetting(SettingPath(kTimeout)).SetInt32(ms);
    settings.GetSingleSetting(SettingPath(kSuffix)).SetString(vxl::FromUtf8(suffix_->text().toUTF8()));
    settings.GetSingleSetting(SettingPath(kBody)).SetString(vxl::FromUtf8(body_->GetText().toUTF8()));
    settings.GetSingleSetting(SettingPath(kCurable)).SetInt32(infected);
    settings.GetSingleSetting(SettingPath(kIncurable)).SetInt32(infected);
    settings.GetSingleSetting(SettingPath(kSuspicious)).SetInt32(suspicious);
    settings.GetSingleSetting(SettingPath(kCryptedBad))
        .SetBoolean(infected == kArchive || suspicious == kArchive ? false : cryptedBad_->isChecked());
    for (int i = 0; i < 5; ++i)
      settings.GetSingleSetting(SettingPath(kClassPaths[i])).SetInt32(classes_[i]->isChecked() ? 1 : 8);
    // Only a save that wrote everything leaves the page unedited.
    ResetChanged();
  } catch (const std::exception& e) {
    TracePageError(kSource, __LINE__, e.what());
    ShowError(Wt::WString::tr("Settings could not be saved").arg(e.what()));
    // A connection that closed meanwhile ends the session, as the client's own calls do.
    if (conn_ && !IsConnected()) OnConnectionLost();
  }
}

}  // namespace ADMIN_WC
