// The incidents of a host's store for the incidents page: a background read of one window
// (local seconds of the store's host) and the incidents the store pushes meanwhile.
#pragma once

#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adminconsole/monitoring/tablemodel.h"

namespace ADMIN_WC {

class IncidentsWidgetModel : public BackgroundTableModel {
 public:
  enum Column { kTime = 0, kName, kSource, kDestination, kThreat, kAction, kProtocol, kProfile, kTimeText, kColumns };

  explicit IncidentsWidgetModel(const MSSettingsClient& client);

  void Run() override;
  void Shutdown() override;
  void ApplyFilter(std::int32_t column, const std::string& pattern, bool active) override;
  // One pushed incident (UTC seconds), kept for the next read; added to the table when the
  // page is shown and its local time lies in the window.
  void AddTrace(std::uint64_t time, const std::string& text, bool shown = true);
  void OnPushedTraces(const std::vector<PushedTrace>& records, bool shown) override;

  static Wt::WStandardItemModel* CreateTable();
  // Appends one row: local seconds and the record's stored text.
  static void AddRow(Wt::WStandardItemModel* table, std::uint64_t localTime, const std::string& text);
  // Removes the count oldest rows (the first of one second among equals).
  static void RemoveOldestRows(Wt::WStandardItemModel* table, int count);

 protected:
  // Called on the reading thread after each batch, with no lock held, with the number of
  // records the read has taken from the list so far.
  virtual void OnBatchRead(std::uint32_t /*read*/) {}
  void CompleteRead(Wt::WStandardItemModel* table) override;

 private:
  // The store's offset for pushed records, asked again at most once a minute.
  std::int64_t PushOffset();
  std::int64_t pushOffset_ = 0;
  std::chrono::steady_clock::time_point pushOffsetAt_{};
  bool pushOffsetKnown_ = false;
  // The latest pushed incidents (UTC seconds and text), whether the page was shown or not:
  // the store lists a record some seconds after it pushed it, so a read adds those it did
  // not find. Guarded by the state lock; at most the row limit of them, that came in the last ten minutes.
  struct Pushed {
    std::int64_t arrived;  // the console's clock
    std::int64_t time;     // the record's UTC seconds
    std::string text;
  };
  std::deque<Pushed> recent_;
  // What the running read found (local seconds and text), for CompleteRead.
  std::vector<std::pair<std::int64_t, std::string>> lastRead_;
  std::int64_t lastReadOffset_ = 0;
  // Rows of the last read whose push has not come yet (the store lists a record it
  // accepted before its push reaches the page): that push is not added again.
  std::multiset<std::pair<std::int64_t, std::string>> readNotPushed_;
  std::int64_t readNotPushedOffset_ = 0;
  std::mutex recentMutex_;
  static constexpr std::int64_t kRecentSeconds = 600;
};

}  // namespace ADMIN_WC
