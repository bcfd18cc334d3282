/*
 * Shows the product and virus base versions and lets the user start the update task and check on
 * it. The constructor builds the widgets, lays them out, fills them from the settings and then
 * asks the scheduler for the task's state. One link serves both actions: the idle flag, guarded by
 * the mutex, decides whether a click in OnStart starts the task or calls CheckUpdateTask. What
 * CheckUpdateTask returns becomes the new idle value, and both methods change the widgets only
 * under Wt's update lock.
 */
#include "adminconsole/monitoring/versionwidget.h"

#include <Wt/WDialog.h>
#include <Wt/WLayout.h>

#include <stdexcept>

#include "adminconsole/monitoring/scheduledtask.h"
#include "adminconsole/monitoring/statpaths.h"
#include "adminconsole/monitoring/versioninfo.h"
#include "com/activation.h"
#include "support/hrx.h"
#include "support/singleton.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"monitoring/versionwidget.cpp";
const char kRebootKeyPath[] = "/Application Settings/VersionControl/PathToRebootRegKey";
const char kVersionInfoPath[] = "/Application Statistics/Variables/FullVersionInfo";
// The literal does not fit a signed 32-bit value, hence the cast; as an HRESULT it is negative.
constexpr HRESULT kTaskNotFound = static_cast<HRESULT>(0x80070002u);

std::u16string Wide(const std::string& s) {
  return QVN::StringHelpers::ConvertToWide(s, QVN::StringHelpers::GetUtf8Locale());
}
void TraceErrorText(const std::string& text) {
  // The level is tested first so that the text is not converted when it would not be logged.
  if (IsLogLevelEnabled0()) WriteLog0(kFile, __LINE__, Wide(text));
}
void TraceInfoText(const std::string& text) {
  if (IsLogLevelEnabled2()) WriteLog2(kFile, __LINE__, Wide(text));
}

// The variable must begin with a slash of its own, since none is put between it and the
// application name.
std::string SettingPath(const char* variable) { return std::string("/") + kScanServiceApp + variable; }

// COM for the length of one handler; released only when it was taken.
struct ComScope {
  HRESULT hr = CoInitialize(nullptr);
  ~ComScope() {
    // CoInitialize also succeeds, with S_FALSE, when the thread already has COM, and that call
    // needs its CoUninitialize too. A failed call must not be balanced, or it would undo someone
    // else's initialization.
    if (hr >= 0) CoUninitialize();
  }
};

}  // namespace

VersionWidget::VersionWidget(const MSSettingsClient& client, bool readOnly)
    : ViewWidget(readOnly), MSSettingsClient(client), app(Wt::WApplication::instance()) {
  setStyleClass("version");
  // The page is for everyone to read; a read-only page hides its update task instead.
  enable();
  productPanel = new CollapsiblePanel(Wt::WString::tr("Product Information"));
  basesPanel = new CollapsiblePanel(Wt::WString::tr("Virus Bases"));
  taskPanel = new CollapsiblePanel(Wt::WString::tr("Update task"));
  // Six labels go to the product panel and two to the bases panel, the same split as in
  // VersionRows. CreateLayout and FillData index both vectors by that split, so a new row means
  // changing all of them.
  for (int i = 0; i < 8; ++i) {
    auto* value = new Wt::WText(Wt::WString(), Wt::PlainText);
    value->setStyleClass("version-value");
    (i < 6 ? productValues : baseValues).push_back(value);
  }
  basesList = new Wt::WSelectionBox();
  statusLabel = new Wt::WText(Wt::WString(), Wt::PlainText);
  statusLabel->setStyleClass("task-status");
  actionLink = new Wt::WText(Wt::WString::tr("Start"), Wt::PlainText);
  rebootNotice = new Wt::WText(Wt::WString::tr("Reboot requires for component updating"), Wt::PlainText);
  actionLink->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnStart(); });
  CreateLayout();
  // This has to run before CheckUpdateTask, which needs the rebootKeyPath loaded here.
  FillData();
  // Server push must be on for triggerUpdate to reach the browser outside a normal request.
  if (app) app->enableUpdates(true);
  // CheckUpdateTask does not take the mutex itself; its callers hold it while they store the
  // result in idle.
  std::lock_guard<std::mutex> g(lock);
  idle = CheckUpdateTask();
}

void VersionWidget::CreateLayout() {
  auto* page = new Wt::WVBoxLayout();
  const auto& rows = VersionRows();

  auto* product = new Wt::WContainerWidget();
  auto* productGrid = new Wt::WGridLayout();
  for (int r = 0; r < 6; ++r) {
    auto* caption = new Wt::WText(Wt::WString::tr(rows[r].caption), Wt::PlainText);
    caption->setStyleClass("nowrap");
    productGrid->addWidget(caption, r, 0);
    productGrid->addWidget(productValues[r], r, 1);
  }
  productGrid->setColumnStretch(1, 1);
  product->setLayout(productGrid);
  productPanel->setCentralWidget(product);
  page->addWidget(productPanel, 0);

  auto* bases = new Wt::WContainerWidget();
  auto* basesGrid = new Wt::WGridLayout();
  for (int r = 0; r < 2; ++r) {
    // The bases rows follow the six product rows, so grid row 0 takes entry 6 and grid row 1 entry
    // 7.
    auto* caption = new Wt::WText(Wt::WString::tr(rows[6 + r].caption), Wt::PlainText);
    caption->setStyleClass("nowrap");
    basesGrid->addWidget(caption, r, 0);
    basesGrid->addWidget(baseValues[r], r, 1);
  }
  basesList->setVerticalSize(10);
  // The list spans both columns under the two value rows, and its row takes the spare height of
  // the grid.
  basesGrid->addWidget(basesList, 2, 0, 1, 2);
  basesGrid->setColumnStretch(1, 1);
  basesGrid->setRowStretch(2, 1);
  bases->setLayout(basesGrid);
  basesPanel->setCentralWidget(bases);
  page->addWidget(basesPanel, 0);

  auto* task = new Wt::WContainerWidget();
  rebootNotice->setStyleClass("reboot-notice");
  // Hidden until CheckUpdateTask finds a reboot pending.
  rebootNotice->hide();
  task->addWidget(rebootNotice);
  auto* taskRows = new Wt::WContainerWidget(task);
  auto* taskGrid = new Wt::WGridLayout();
  taskGrid->addWidget(new Wt::WText(Wt::WString::tr("Action:"), Wt::PlainText), 0, 0);
  taskGrid->addWidget(actionLink, 0, 1);
  taskGrid->addWidget(new Wt::WText(Wt::WString::tr("Exit code:"), Wt::PlainText), 1, 0);
  taskGrid->addWidget(statusLabel, 1, 1);
  taskGrid->setColumnStretch(1, 1);
  taskRows->setLayout(taskGrid);
  actionLink->setStyleClass("link-enabled");
  taskPanel->setCentralWidget(task);
  if (IsReadOnly()) taskPanel->hide();
  page->addWidget(taskPanel, 0);

  // The stretch takes the height left over, so the panels keep their own size at the top of the
  // page.
  page->addStretch(1);
  setLayout(page);
}

// Loads the reboot key path, then the version report, and spreads the report over the labels and
// the list. If either setting cannot be read, the labels stay blank. Exceptions end here, so the
// constructor still goes on to the task check.
void VersionWidget::FillData() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::VersionWidget::FillData");
  try {
    if (!GetSetting(SettingPath(kRebootKeyPath), &rebootKeyPath)) return;
    std::string text;
    if (!GetSetting(SettingPath(kVersionInfoPath), &text)) return;
    VersionInfoParser parser(text);
    const auto& rows = VersionRows();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // Rows 0 to 5 are product values; rows 6 and 7 become base values 0 and 1.
      Wt::WText* label = r < 6 ? productValues[r] : baseValues[r - 6];
      label->setText(Wt::WString::fromUTF8(parser.GetValue(rows[r].prefix, rows[r].terminator)));
    }
    for (const std::string& item : SplitBasesList(parser.GetBasesList()))
      basesList->addItem(Wt::WString::fromUTF8(item));
  } catch (const std::exception& e) {
    TraceErrorText(e.what());
    Wt::WMessageBox::show(Wt::WString::tr("Error"), Wt::WString::tr("VersionWidgetError"), Wt::Ok);
  } catch (...) {
    TraceErrorText("Unknown fatal error!");
  }
}

// Reads the last run time, running state and exit code of the update task, lets
// DecideUpdateTaskView turn them into texts, and shows these. The result tells the caller whether
// the next click may start the task again.
bool VersionWidget::CheckUpdateTask() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::VersionWidget::CheckUpdateTask");
  Wt::WApplication::UpdateLock update(app);
  // Without the update lock no widget may be touched. The false result leaves the page not idle,
  // so the next click checks again instead of starting.
  if (!update) return false;
  // COM has to be up before the scheduler calls below and stay up until the last of them is done.
  ComScope com;
  const std::u16string& name = CMBSettingsClient::Instance().GetUpdateTaskName();
  CScheduledTask& task = tvk::singleton<CScheduledTask>::instance();
  const SYSTEMTIME time = task.GetLastRunTime(name.c_str());
  const bool running = task.GetStatus(name.c_str());
  HRESULT readError = 0;
  const std::uint32_t exitCode = task.GetExitCode(name.c_str(), &readError);
  // The key is this machine's, whichever host the page shows.
  const bool reboot = RebootPending(rebootKeyPath);
  if (reboot) rebootNotice->show();
  const UpdateTaskView view = DecideUpdateTaskView(running, exitCode, time, reboot, readError);
  actionLink->setText(Wt::WString::tr(view.link));
  Wt::WString status = Wt::WString::tr(view.status);
  // The comparison uses the message key, not the translated text, so it works in any language.
  // "Running" takes no argument, "Failed" takes two and any other status one; arg fills the
  // placeholders in the order of the calls.
  if (std::string(view.status) != "Running") status.arg(view.arg1);
  if (std::string(view.status) == "Failed") status.arg(view.arg2);
  statusLabel->setText(status);
  if (view.disableLink) {
    actionLink->setStyleClass("link-disabled");
    actionLink->disable();
  }
  if (app) app->triggerUpdate();
  return view.finished;
}

// Starts the task when the page is idle, otherwise refreshes its state. An error code is only
// noted in the handler and reported at the end, when the mutex has been released by leaving the
// try block.
void VersionWidget::OnStart() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::VersionWidget::OnStart");
  // A forged click on a read-only page's hidden panel starts nothing.
  if (IsReadOnly()) return;
  HRESULT failed = 0;
  try {
    std::lock_guard<std::mutex> g(lock);
    if (idle) {
      ComScope com;
      const std::u16string& name = CMBSettingsClient::Instance().GetUpdateTaskName();
      tvk::singleton<CScheduledTask>::instance().Start(name.c_str());
      TraceInfoText("Update Task is running..");
      // Set only after Start has returned: if it throws, idle stays true and the next click tries
      // to start again.
      idle = false;
      Wt::WApplication::UpdateLock update(app);
      if (update) {
        actionLink->setText(Wt::WString::tr("Check"));
        statusLabel->setText(Wt::WString::tr("Running"));
        if (app) app->triggerUpdate();
      }
    } else {
      idle = CheckUpdateTask();
    }
  } catch (HRXEx& e) {
    failed = e.Code();
  } catch (...) {
    TraceErrorText("Unknown fatal error!");
    return;
  }
  if (failed == 0) return;
  // The log gets words for this one code and a signed decimal for others, while the page shows
  // hex: 0x80070005 is logged as -2147024891 and shown as 80070005.
  if (failed == kTaskNotFound)
    TraceErrorText("The system cannot find the task specified!");
  else
    TraceErrorText(std::to_string(static_cast<std::int32_t>(failed)));
  Wt::WApplication::UpdateLock update(app);
  if (update) {
    // "Failed" has two placeholders; the empty second argument keeps the unused one from showing
    // up in the text.
    statusLabel->setText(Wt::WString::tr("Failed").arg(TaskStartErrorText(static_cast<std::int32_t>(failed))).arg(""));
    if (app) app->triggerUpdate();
  }
}

}  // namespace ADMIN_WC
