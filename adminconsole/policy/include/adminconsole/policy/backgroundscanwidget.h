// The background-scanning schedule of the mail-server edition: whether the mail
// server's background scanning is switched on, and a read-only list of the triggers of
// the scheduled task that starts it, one line each. Both read the machine that runs the
// console.
#pragma once

#include <Wt/WFormWidgets.h>
#include <Wt/WWidget.h>

#include <string>
#include <vector>

namespace ADMIN_WC {

extern const char16_t kBackgroundScanTaskName[];
// Below HKEY_LOCAL_MACHINE.
extern const char16_t kBackgroundScanKey[];

// True only when "Enabled" and "BackgroundScanning" of the mail server's virus-scanning
// key are both DWORDs of 1; false for a key that does not open for reading, a value that
// is missing, of another type or another value.
bool IsBackgroundScanningEnabled();

// The lines of the task's triggers in trigger order: the older scheduler's own texts
// (disabled triggers too) or, for a task only the newer scheduler knows, a line composed
// from each enabled trigger. When the reading stopped, the lines read before stay and
// error holds the trace text: the failed code in signed decimal, or "Unknown fatal error!".
struct BackgroundScanSchedule {
  std::vector<std::string> lines;  // UTF-8
  std::u16string error;
};
BackgroundScanSchedule ReadBackgroundScanSchedule();

class BackgroundScanWidget : public Wt::WContainerWidget {
 public:
  BackgroundScanWidget();
  ~BackgroundScanWidget() override;

  // Adds the schedule's lines to the list; an error is traced. Called once, by the
  // constructor.
  void FillData();
  Wt::WSelectionBox* triggerList() const { return list_; }

 private:
  Wt::WSelectionBox* list_;
};

}  // namespace ADMIN_WC
