// A host's table that its page shows and a background read refills. The read runs on the
// console's queue thread, builds a fresh table in batches of ten rows between checks of its
// state, and publishes the table at its end; the page then switches its filter view to it
// in one step. The model outlives the pages: a page built later shows the same table and
// filter. States: 0 idle, 1 reading, 2 cancelling, 3 shut down.
#pragma once

#include <Wt/WSortFilterProxyModel.h>
#include <Wt/WStandardItemModel.h>
#include <Wt/WFormWidgets.h>
#include <Wt/WTableView.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "adminconsole/console.h"
#include "adminconsole/widgets.h"

namespace ADMIN_WC {

// "*" becomes ".*" and "?" becomes ".{1}"; everything else is copied unchanged.
std::string MaskToRegExp(const std::string& mask);
// ".*" becomes "*", then ".{1}" becomes "?".
std::string RegExpToMask(const std::string& pattern);
// Seconds since 1970 (as the wall clock of the store's host) as "dd.MM.yyyy hh:mm:ss".
std::string FormatTableTime(std::int64_t seconds);

// A filter view whose column 0 shows the text of another column of the same row (the
// formatted time); sorting and filtering read the source's values.
class TimeTextProxyModel : public Wt::WSortFilterProxyModel {
 public:
  explicit TimeTextProxyModel(int textColumn) : textColumn_(textColumn) {}
  boost::any data(const Wt::WModelIndex& index, int role = Wt::DisplayRole) const override;
  // Rows of the same second in column 0 count in the order they joined the table (a later
  // row is the newer one), so that the newest comes first in a descending order.
  void SetArrivalOrderForTies(bool on) { arrivalTies_ = on; }

 protected:
  bool lessThan(const Wt::WModelIndex& lhs, const Wt::WModelIndex& rhs) const override;

 private:
  int textColumn_;
  bool arrivalTies_ = false;
};

// The four texts of a page's window fields, as the administrator wrote them.
struct WindowTexts {
  std::string beginDate, beginTime, endDate, endTime;
};

class BackgroundTableModel : public ISAConsole::ConsoleTask, public MSSettingsClient, public PageModel {
 public:
  enum State { kIdle = 0, kReading = 1, kCancelling = 2, kShutDown = 3 };

  BackgroundTableModel(const MSSettingsClient& client, int timeTextColumn);
  ~BackgroundTableModel() override;

  // Queues a read of the window when idle; otherwise nothing changes.
  void StartRead(std::int64_t begin, std::int64_t end);
  void CancelTask();
  virtual void Shutdown();
  bool IsRunning() const;
  bool IsCancelling() const;
  std::int32_t GetState() const;
  // The window a page last read when it was one the administrator chose (a page opened
  // later shows and reads it again); null forgets it, so that pages open on their default
  // window, which moves on with the day.
  // Today by the wall clock of the store's host, the clock of the window's times (the
  // console's own date may be another day for hours).
  Wt::WDate HostToday();
  void KeepWindow(const WindowTexts* chosen);
  bool KeptWindow(WindowTexts* chosen) const;

  // Emitted in the session's event handling after every read that was not shut down.
  Wt::Signal<>& GetDoneSignal() { return done_; }
  Wt::WSortFilterProxyModel* GetProxyModel() const { return proxy_; }
  // Shows the newest table in the filter view (the one shown before is freed) and applies
  // the stored filter to it.
  void UpdateProxySource();
  virtual void ApplyFilter(std::int32_t column, const std::string& pattern, bool active);
  void ReapplyFilter();
  bool IsFilterActive() const;
  std::int32_t GetFilterColumn() const;
  std::string GetFilterPattern() const;

  // The shown rows (after sorting and filtering) and their display texts.
  int GetRowCount() const;
  int GetColumnCount() const;
  std::string GetData(int row, int column) const;

  void ShutdownModel() override { Shutdown(); }
  void ReleaseModel() override { Release(); }

  // The rows one read may show: "RowMaxNumber", at least 100.
  static std::uint32_t RowLimit();

 protected:
  // The read's end: a new table (or null) becomes the newest unless the model was shut
  // down, the state returns to idle and the done signal is posted to the session.
  void FinishRead(Wt::WStandardItemModel* table, const char* completedTrace);
  // Called by FinishRead with the state lock held exclusively, just before a read's table
  // becomes the newest: what the read could not see yet may join it there.
  virtual void CompleteRead(Wt::WStandardItemModel* /*table*/) {}
  // Between batches: true to go on; false when cancelled (state 2) or shut down (3).
  // While it returns true the state lock is held shared until EndBatch.
  bool BeginBatch(std::int32_t* state);
  void EndBatch();
  void SetFilterOnView(std::int32_t column, const std::string& pattern, bool active);

  Wt::WApplication* app_;
  ISAConsole* console_;
  std::string sessionId_;
  mutable std::shared_mutex stateLock_;
  std::mutex upgrade_;  // one upgradable holder at a time
  std::int32_t state_ = kIdle;
  bool windowKept_ = false;
  WindowTexts keptWindow_;
  std::int64_t begin_ = 0;
  std::int64_t end_ = INT64_MAX;
  Wt::WStandardItemModel* table_;          // the newest complete table
  Wt::WStandardItemModel* shown_;          // the filter view's source
  Wt::Signal<> done_;
  Wt::WSortFilterProxyModel* proxy_;
  mutable std::shared_mutex filterLock_;
  bool filterActive_ = false;
  std::int32_t filterColumn_ = 0;
  std::string filterPattern_;
};

void TraceModelDebug(const std::string& text);
void TraceModelError(const std::string& text);

}  // namespace ADMIN_WC
