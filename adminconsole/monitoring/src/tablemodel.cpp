/*
 * Reads a table on a worker thread while a page goes on showing the previous one, with sorting and
 * filtering done by a proxy model. StartRead posts the model to the console's queue, the worker
 * brackets its work with BeginBatch and EndBatch, and FinishRead stores the new table and posts a
 * done event to the session. UpdateProxySource then puts the new table on view and deletes the old
 * one. stateLock_ guards the state and the table pointers, filterLock_ the remembered filter;
 * where both are needed, stateLock_ is taken first.
 */
#include "adminconsole/monitoring/tablemodel.h"

#include <Wt/WServer.h>

#include <ctime>

#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {
const char16_t kFile[] = u"monitoring/tablemodel.cpp";
}

void TraceModelDebug(const std::string& text) {
  if (IsLogLevelEnabled3())
    WriteLog3(kFile, __LINE__, QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale()));
}

void TraceModelError(const std::string& text) {
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__, QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale()));
}

// Turns a mask into a pattern, for example "a?b*" into "a.{1}b.*". RegExpToMask does the reverse.
std::string MaskToRegExp(const std::string& mask) {
  std::string out;
  for (char c : mask) {
    if (c == '*')
      out += ".*";
    else if (c == '?')
      out += ".{1}";
    else
      out += c;
  }
  return out;
}

std::string RegExpToMask(const std::string& pattern) {
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement is not scanned again.
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
  };
  return replace(replace(pattern, ".*", "*"), ".{1}", "?");
}

// The time is shown in UTC without any offset: 0 gives "01.01.1970 00:00:00". A value that cannot
// be converted gives an empty text.
std::string FormatTableTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return std::string();
  char buf[80];  // room for any int in each field
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

boost::any TimeTextProxyModel::data(const Wt::WModelIndex& index, int role) const {
  // Column 0 shows the text of another column, while sorting still compares the values column 0
  // itself holds in the source. Thus dates can sort by time and not by the letters of their text.
  if (index.isValid() && index.column() == 0) {
    const Wt::WModelIndex text = this->index(index.row(), textColumn_, index.parent());
    if (text.isValid()) return Wt::WSortFilterProxyModel::data(text, role);
  }
  return Wt::WSortFilterProxyModel::data(index, role);
}

bool TimeTextProxyModel::lessThan(const Wt::WModelIndex& lhs, const Wt::WModelIndex& rhs) const {
  if (Wt::WSortFilterProxyModel::lessThan(lhs, rhs)) return true;
  // Equal values in column 0 are ordered by source row. The reversed comparison proves the tie;
  // without it a larger value in an earlier row would count as less, and the order would
  // contradict itself.
  return arrivalTies_ && lhs.column() == 0 && lhs.row() < rhs.row() && !Wt::WSortFilterProxyModel::lessThan(rhs, lhs);
}

BackgroundTableModel::BackgroundTableModel(const MSSettingsClient& client, int timeTextColumn)
    : MSSettingsClient(client), app_(Wt::WApplication::instance()) {
  console_ = dynamic_cast<ISAConsole*>(app_);
  // Without an application the session id stays empty and FinishRead posts nothing; without a
  // console StartRead does nothing.
  if (app_) sessionId_ = app_->sessionId();
  table_ = new Wt::WStandardItemModel();
  shown_ = table_;
  auto* proxy = new TimeTextProxyModel(timeTextColumn);
  proxy_ = proxy;
  proxy_->setSourceModel(shown_);
  proxy_->setDynamicSortFilter(true);
  proxy_->setFilterKeyColumn(0);
  proxy_->setFilterRole(Wt::DisplayRole);
  proxy_->setFilterFlags(Wt::MatchCaseInsensitive);
}

BackgroundTableModel::~BackgroundTableModel() {
  // The holder releases its reference after the page (and its view) went.
  delete proxy_;
  if (shown_ != table_) delete shown_;
  delete table_;
}

void BackgroundTableModel::StartRead(std::int64_t begin, std::int64_t end) {
  std::lock_guard<std::mutex> upgradable(upgrade_);
  {
    std::shared_lock<std::shared_mutex> r(stateLock_);
    if (state_ != kIdle) return;
  }
  std::unique_lock<std::shared_mutex> w(stateLock_);
  // The state is tested again because it may have changed, for instance by Shutdown, between the
  // release of the shared lock and this one.
  if (state_ != kIdle || !console_) return;
  state_ = kReading;
  end_ = end;
  begin_ = begin;
  // Taken before posting, since the worker may run at once. The exclusive lock is still held, so
  // BeginBatch waits until the state and the range are settled.
  AddRef();
  if (console_->PostTask(this) != 0) {
    // The queue has stopped: no read comes.
    state_ = kIdle;
    Release();
    return;
  }
}

Wt::WDate BackgroundTableModel::HostToday() {
  const std::int64_t local =
      static_cast<std::int64_t>(std::time(nullptr)) + static_cast<std::int64_t>(GetServerTimeOffset()) * 3600;
  // Division rounds towards zero, so a negative remainder needs one day less: -1 second belongs to
  // day -1, not to day 0.
  return Wt::WDate::fromDays(local / 86400 - (local % 86400 < 0 ? 1 : 0));
}

void BackgroundTableModel::KeepWindow(const WindowTexts* chosen) {
  std::unique_lock<std::shared_mutex> w(stateLock_);
  windowKept_ = chosen != nullptr;
  keptWindow_ = chosen ? *chosen : WindowTexts();
}

bool BackgroundTableModel::KeptWindow(WindowTexts* chosen) const {
  std::shared_lock<std::shared_mutex> r(stateLock_);
  // The output is left untouched when no window is kept.
  if (windowKept_ && chosen) *chosen = keptWindow_;
  return windowKept_;
}

void BackgroundTableModel::CancelTask() {
  std::unique_lock<std::shared_mutex> w(stateLock_);
  if (state_ == kReading) state_ = kCancelling;
}

void BackgroundTableModel::Shutdown() {
  std::unique_lock<std::shared_mutex> w(stateLock_);
  // This state is final: StartRead needs kIdle, CancelTask needs kReading, and FinishRead returns
  // early.
  state_ = kShutDown;
}

bool BackgroundTableModel::IsRunning() const {
  std::shared_lock<std::shared_mutex> r(stateLock_);
  return state_ == kReading;
}

bool BackgroundTableModel::IsCancelling() const {
  std::shared_lock<std::shared_mutex> r(stateLock_);
  return state_ == kCancelling || state_ == kShutDown;
}

std::int32_t BackgroundTableModel::GetState() const {
  std::shared_lock<std::shared_mutex> r(stateLock_);
  return state_;
}

// On true the shared lock stays held until EndBatch, so cancelling, shutdown and a change of
// tables wait for the batch. On false nothing is held and EndBatch must not be called.
bool BackgroundTableModel::BeginBatch(std::int32_t* state) {
  stateLock_.lock_shared();
  *state = state_;
  if (state_ == kReading) return true;
  stateLock_.unlock_shared();
  return false;
}

void BackgroundTableModel::EndBatch() { stateLock_.unlock_shared(); }

// Takes over the table; null keeps the present one but still sends the done event. Call it after
// EndBatch, because it needs the same lock exclusively.
void BackgroundTableModel::FinishRead(Wt::WStandardItemModel* table, const char* completedTrace) {
  {
    std::unique_lock<std::shared_mutex> w(stateLock_);
    if (state_ == kShutDown) {
      delete table;
      return;
    }
    if (state_ != kIdle) {
      TraceModelDebug(completedTrace);
      state_ = kIdle;
    }
    if (table) {
      CompleteRead(table);
      // A newest table the view never took over goes now.
      if (table_ != shown_) delete table_;
      table_ = table;
    }
  }
  // The done notification runs as an event of the session: the page's handler changes
  // widgets there, never on this thread.
  Wt::WServer* server = Wt::WServer::instance();
  if (!server || sessionId_.empty()) return;
  // Keeps the model alive until the event has run. If the session is gone, Wt calls the second
  // function instead, so the reference is released either way.
  AddRef();
  server->post(sessionId_, [this]() {
    if (GetState() != kShutDown) done_.emit();
    Release();
  }, [this]() { Release(); });
}

void BackgroundTableModel::UpdateProxySource() {
  std::unique_lock<std::shared_mutex> w(stateLock_);
  if (shown_ != table_) {
    Wt::WStandardItemModel* old = shown_;
    shown_ = table_;
    // The proxy must move to the new table before the old one is deleted.
    proxy_->setSourceModel(shown_);
    delete old;
  }
  ReapplyFilter();
}

void BackgroundTableModel::SetFilterOnView(std::int32_t column, const std::string& pattern, bool active) {
  if (active) {
    proxy_->setFilterKeyColumn(column);
    proxy_->setFilterRegExp(Wt::WString::fromUTF8(pattern));
  } else {
    // This pattern matches every text, so all rows pass.
    proxy_->setFilterRegExp(Wt::WString(".*"));
  }
}

void BackgroundTableModel::ApplyFilter(std::int32_t column, const std::string& pattern, bool active) {
  std::unique_lock<std::shared_mutex> w(filterLock_);
  SetFilterOnView(column, pattern, active);
  // Switching the filter off keeps the last column and pattern for the getters.
  if (active) {
    filterColumn_ = column;
    filterPattern_ = pattern;
  }
  filterActive_ = active;
}

void BackgroundTableModel::ReapplyFilter() {
  std::shared_lock<std::shared_mutex> r(filterLock_);
  SetFilterOnView(filterColumn_, filterPattern_, filterActive_);
}

bool BackgroundTableModel::IsFilterActive() const {
  std::shared_lock<std::shared_mutex> r(filterLock_);
  return filterActive_;
}

std::int32_t BackgroundTableModel::GetFilterColumn() const {
  std::shared_lock<std::shared_mutex> r(filterLock_);
  return filterColumn_;
}

std::string BackgroundTableModel::GetFilterPattern() const {
  std::shared_lock<std::shared_mutex> r(filterLock_);
  return filterPattern_;
}

int BackgroundTableModel::GetRowCount() const { return proxy_->rowCount(); }
int BackgroundTableModel::GetColumnCount() const { return proxy_->columnCount(); }

// The row counts within the sorted and filtered view, not within the table that was read.
std::string BackgroundTableModel::GetData(int row, int column) const {
  return Wt::asString(proxy_->data(proxy_->index(row, column), Wt::DisplayRole)).toUTF8();
}

std::uint32_t BackgroundTableModel::RowLimit() {
  const std::int32_t configured = CMBSettingsClient::Instance().GetRowMaxNumber();
  const std::uint32_t limit = static_cast<std::uint32_t>(configured);
  // The limit is at least 100: a setting of 50 gives 100, and 5000 stays 5000.
  return limit < 100 ? 100 : limit;
}

}  // namespace ADMIN_WC
