/*
 * Reads the triggers of one named Windows scheduled task and shows them as lines in a list; a
 * separate function tells from two registry values whether background scanning is on. The widget's
 * constructor builds the list and calls FillData, which receives a BackgroundScanSchedule carrying
 * lines and an error text. ReadBackgroundScanSchedule asks the older COM task scheduler first and
 * turns to ReadNewer when that one cannot activate the task. A caught failure becomes the error
 * text, which goes to the page trace, while lines collected before it are still shown.
 */
#include "adminconsole/policy/backgroundscanwidget.h"

#include <Wt/WLayout.h>

#include <exception>
#include <memory>

#include "adminconsole/policy/consolehelpers.h"
#include "adminconsole/policy/triggertext.h"
#include "com/activation.h"
#include "pagetrace.h"
#include "registry/registry.h"
#include "support/hrx.h"
#include "support/trace.h"
#include "com/bstr.h"
#include "tasks/comscheduler.h"
#include "tasks/scheduler.h"
#include "win/utf8.h"

namespace ADMIN_WC {

const char16_t kBackgroundScanTaskName[] = u"Vexlor For Exchange Start Background Scanning Task";
const char16_t kBackgroundScanKey[] = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";

namespace {

const char16_t kSource[] = u"adminconsole/policy/backgroundscanwidget.cpp";

// True only for a REG_DWORD of exactly four bytes: a four-byte REG_BINARY value is read by the
// call yet refused by the type check. The buffer may have been written even when the result is
// false, so test the result before using the value.
bool ReadDword(HKEY key, const char16_t* name, DWORD* value) {
  DWORD type = 0, bytes = sizeof(*value);
  return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) == ERROR_SUCCESS &&
         type == REG_DWORD && bytes == sizeof(*value);
}

using namespace vxl::tasks;

// The newer scheduler's enabled triggers, each as one composed line.
void ReadNewer(std::vector<std::string>* lines) {
  // Each step needs the object from the one before: service, connection, root folder, task,
  // definition, triggers. Lines are appended as the triggers are read, so an exception part-way
  // leaves the earlier ones in the caller's vector.
  HRX hr;
  std::unique_ptr<ITaskService> service;
  hr = CreateTaskService(&service);
  hr = service->Connect();
  std::unique_ptr<ITaskFolder> folder;
  hr = service->GetFolder(u"\\", &folder);
  std::unique_ptr<IRegisteredTask> task;
  hr = folder->GetTask(kBackgroundScanTaskName, &task);
  std::unique_ptr<ITaskDefinition> definition;
  hr = task->get_Definition(&definition);
  std::unique_ptr<ITriggerCollection> triggers;
  hr = definition->get_Triggers(&triggers);
  LONG count = 0;
  hr = triggers->get_Count(&count);
  // This collection counts from 1: with a count of 3 the items are 1, 2 and 3. The older
  // scheduler's triggers are counted from 0.
  for (LONG i = 1; i <= count; ++i) {
    std::unique_ptr<ITrigger> trigger;
    hr = triggers->get_Item(i, &trigger);
    VARIANT_BOOL enabled = 0;
    hr = trigger->get_Enabled(&enabled);
    if (!enabled) continue;
    TriggerFields fields;
    hr = trigger->get_StartBoundary(&fields.start_boundary);
    std::unique_ptr<IRepetitionPattern> repetition;
    hr = trigger->get_Repetition(&repetition);
    hr = repetition->get_Interval(&fields.repetition_interval);
    if (fields.repetition_interval) hr = repetition->get_Duration(&fields.repetition_duration);
    TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_EVENT;
    // Not checked: a type that cannot be read is kind 0, which has no text of its own.
    if (FAILED(trigger->get_Type(&type))) type = TASK_TRIGGER_EVENT;
    fields.kind = type;
    VARIANT_BOOL flag = 0;
    switch (type) {
      case TASK_TRIGGER_DAILY:
        // The getter below belongs to one kind of trigger, so the trigger is queried for that kind
        // first; the other cases follow the same order.
        hr = trigger->QueryInterface(type);
        hr = trigger->get_DaysInterval(&fields.days_interval);
        break;
      case TASK_TRIGGER_WEEKLY:
        hr = trigger->QueryInterface(type);
        hr = trigger->get_DaysOfWeek(&fields.days_of_week);
        hr = trigger->get_WeeksInterval(&fields.weeks_interval);
        break;
      case TASK_TRIGGER_MONTHLY:
        hr = trigger->QueryInterface(type);
        hr = trigger->get_DaysOfMonth(&fields.days_of_month);
        hr = trigger->get_RunOnLastDayOfMonth(&flag);
        fields.run_on_last_day_of_month = flag != 0;
        hr = trigger->get_MonthsOfYear(&fields.months_of_year);
        break;
      case TASK_TRIGGER_MONTHLYDOW:
        hr = trigger->QueryInterface(type);
        hr = trigger->get_WeeksOfMonth(&fields.weeks_of_month);
        // A value from 0 to 15 uses just the four low bits, for example 5 for bits 0 and 2. From
        // 16 on, the last-week flag is not asked for and the field keeps its initial value.
        if (fields.weeks_of_month < 16) {
          hr = trigger->get_RunOnLastWeekOfMonth(&flag);
          fields.run_on_last_week_of_month = flag != 0;
        }
        hr = trigger->get_DaysOfWeek(&fields.days_of_week);
        hr = trigger->get_MonthsOfYear(&fields.months_of_year);
        break;
      default:
        break;
    }
    lines->push_back(TriggerToText(fields));
  }
}

}  // namespace

bool IsBackgroundScanningEnabled() {
  HKEY key = nullptr;
  // Reading is all this needs: an account that may only read the key sees the switches too.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBackgroundScanKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD enabled = 0, background = 0;
  // Both values must be exactly 1; a missing value, another type or a 2 counts as off. The chain
  // stops at the first failure, and control still reaches RegCloseKey.
  bool on = ReadDword(key, u"Enabled", &enabled) && enabled == 1 && ReadDword(key, u"BackgroundScanning", &background) &&
            background == 1;
  RegCloseKey(key);
  return on;
}

BackgroundScanSchedule ReadBackgroundScanSchedule() {
  BackgroundScanSchedule out;
  // Kept until the end: S_FALSE also counts as success and needs its own CoUninitialize, while a
  // failure such as RPC_E_CHANGED_MODE must not be balanced by one.
  const HRESULT init = CoInitialize(nullptr);
  try {
    HRX hr;
    // The COM pointers live inside the try block, so they are released before CoUninitialize runs
    // below, whether the block ends normally or by an exception.
    vxl::com::ComPtr<::ITaskScheduler> scheduler;
    hr = CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler,
                          scheduler.PutVoid());
    vxl::com::ComPtr<IUnknown> found;
    // Not checked: a task the older scheduler does not know is read from the newer one.
    if (SUCCEEDED(scheduler->Activate(kBackgroundScanTaskName, IID_ITask, found.Put()))) {
      vxl::com::ComPtr<::ITask> task;
      // Detach gives up the reference held by found and Attach takes it over. The static_cast
      // relies on Activate having been asked for IID_ITask.
      task.Attach(static_cast<::ITask*>(found.Detach()));
      WORD count = 0;
      hr = task->GetTriggerCount(&count);
      for (WORD i = 0; i < count; ++i) {
        LPWSTR text = nullptr;
        hr = task->GetTriggerString(i, &text);
        // A null text is replaced first, because building a u16string from a null pointer is
        // undefined.
        const std::u16string line(text ? text : u"");
        SysFreeString(text);
        out.lines.push_back(vxl::ToUtf8(line));
      }
    } else {
      ReadNewer(&out.lines);
    }
  } catch (const HRXEx& e) {
    AppendTraceText(out.error, static_cast<int>(e.Code()));
  } catch (...) {
    out.error = u"Unknown fatal error!";
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return out;
}

BackgroundScanWidget::BackgroundScanWidget() {
  list_ = new Wt::WSelectionBox();
  list_->setSelectionMode(Wt::ExtendedSelection);
  auto* grid = new Wt::WGridLayout();
  grid->addWidget(list_, 2, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(2, 1);
  setLayout(grid);
  // Comes last because FillData adds its items to list_.
  FillData();
}

BackgroundScanWidget::~BackgroundScanWidget() = default;

void BackgroundScanWidget::FillData() {
  CTraceScope scope(kSource, __LINE__, u"ADMIN_WC::BackgroundScanWidget::FillData");
  BackgroundScanSchedule schedule = ReadBackgroundScanSchedule();
  for (const std::string& line : schedule.lines) list_->addItem(Wt::WString::fromUTF8(line));
  if (!schedule.error.empty()) TracePageError(kSource, __LINE__, vxl::ToUtf8(schedule.error));
}

}  // namespace ADMIN_WC
