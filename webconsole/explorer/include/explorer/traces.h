// Live traces of the explorer: the session's trace filter, the table of the newest records
// and the feed that carries records from the store client's threads into the session.
#pragma once

#include <Wt/WApplication.h>
#include <Wt/WDialog.h>
#include <Wt/WFormWidgets.h>
#include <Wt/WResource.h>
#include <Wt/WWidget.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "confclient/confclient.h"

namespace QVN {
namespace WC {

// The fields of one trace record the explorer shows (the store client's record is not kept).
struct TraceRecord {
  std::int64_t time = 0;  // seconds since 1970, UTC
  std::int32_t level = 0;
  std::string instance;
  std::string text;
};

class TraceFilter {
 public:
  virtual ~TraceFilter() {}
  virtual bool Match(const std::string& hostName, const TraceRecord& record) = 0;
};

// Four lists; an empty one places no condition. Used on the session's thread only.
class TraceFilterImpl : public TraceFilter {
 public:
  bool Match(const std::string& hostName, const TraceRecord& record) override;
  std::set<std::int32_t>& Levels() { return levels_; }
  std::set<std::string>& Instances() { return instances_; }
  std::set<std::string>& Contents() { return contents_; }
  std::set<std::string>& NonContents() { return noncontents_; }
  void AddLevel(std::int32_t level) { levels_.insert(level); }
  void AddInstance(const std::string& name) { instances_.insert(name); }
  void AddContent(const std::string& text) { contents_.insert(text); }
  void AddNonContent(const std::string& text) { noncontents_.insert(text); }

 private:
  bool MatchLevel(const TraceRecord& r) const;
  bool MatchInstance(const TraceRecord& r) const;
  bool MatchContents(const TraceRecord& r) const;
  bool MatchNonContents(const TraceRecord& r) const;
  std::set<std::int32_t> levels_;
  std::set<std::string> instances_, contents_, noncontents_;
};

class TracesView;

// One record as the feed carries it: with its host's offset and display name.
struct TraceItem {
  TraceRecord record;
  std::int32_t offsetHours = 0;
  std::string host;
};

// The newest records that pass the filter, newest first, 100 rows at most. A right click
// offers "Clear"; a double click on a text shows it in a read-only field for copying.
class TracesView : public Wt::WContainerWidget {
 public:
  static const int kMaximumRows = 100;
  TracesView(TraceFilter* filter, Wt::WContainerWidget* parent = nullptr);
  ~TracesView() override;
  // One record of a host (on the session's thread: the feed delivers it there).
  void AddTrace(const TraceRecord& record, std::int32_t offsetHours, const std::string& hostName);
  // Records in arrival order, as one change of the table.
  void AddTraces(const std::vector<const TraceItem*>& items);
  void Clear();
  int RowCount() const { return static_cast<int>(rows_.size()); }
  // Pixels of the text column: 380 until the first record, then 7 per byte of the widest.
  int TextColumnWidth() const { return textWidth_; }

 private:
  void SetupColumns();
  void Insert(const TraceRecord& record, std::int32_t offsetHours, const std::string& hostName);
  void Widen(std::size_t textBytes);
  void OnMouseWentUp(const Wt::WMouseEvent& e);
  Wt::WContainerWidget* MakeTextCell(const std::string& text);
  TraceFilter* filter_;
  Wt::WContainerWidget* header_ = nullptr;
  Wt::WContainerWidget* body_ = nullptr;
  std::deque<Wt::WContainerWidget*> rows_;
  std::size_t widestText_ = 0;
  int textWidth_ = 380;
  Wt::WPopupMenu* menu_ = nullptr;
};

// Carries records from the store client's threads to one session without ever waiting for
// it: a bounded queue (the oldest records go first under a flood) that one posted event of
// the session empties into the view. Records for an ended session are dropped.
class TraceFeed : public std::enable_shared_from_this<TraceFeed> {
 public:
  using Item = TraceItem;
  static const std::size_t kDefaultCapacity = 1000;
  explicit TraceFeed(TracesView* view, std::size_t capacity = kDefaultCapacity);
  // The session the records go to (known once the application is bound to it).
  void Bind(const std::string& sessionId);
  // No more records reach the view (on the session's thread).
  void Detach();
  // Any thread; returns at once.
  void Push(std::vector<Item> items);
  std::size_t dropped() const;

 private:
  void Drain();
  std::string sessionId_;
  TracesView* view_;
  std::weak_ptr<void> viewAlive_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Item> queue_;
  bool scheduled_ = false;
  std::size_t dropped_ = 0;
};

// The four lists of a trace filter as the dialogs edit them: a field, "Add", the added
// entries in a ten-row list and "Remove" (empty and repeated entries are not added).
class FilterLists {
 public:
  FilterLists(Wt::WContainerWidget* parent, const std::set<std::string>& instanceNames);
  Wt::WSelectionBox* levels = nullptr;
  Wt::WSelectionBox* instances = nullptr;
  Wt::WSelectionBox* contents = nullptr;
  Wt::WSelectionBox* noncontents = nullptr;
  Wt::WComboBox* levelBox = nullptr;
  static std::vector<std::string> Items(Wt::WSelectionBox* box);
};

class TraceFilterEditDoneHandler {
 public:
  virtual ~TraceFilterEditDoneHandler() {}
  virtual void OnTraceFilterEditDone() = 0;
};

// "Edit trace filter": the session's live filter; on Ok the four lists replace the filter's.
// The done handler hears of the close once, Ok or not; the dialog deletes itself.
class TraceFilterEditDialog : public Wt::WDialog {
 public:
  TraceFilterEditDialog(TraceFilterImpl* filter, const std::set<std::string>& instanceNames,
                        TraceFilterEditDoneHandler* done, std::weak_ptr<void> guard);
};

class LoadTraceHandler {
 public:
  virtual ~LoadTraceHandler() {}
  virtual void OnLoadTrace(MS::TraceFilter* filter) = 0;
};

// "Load trace filter": begin and end (host time: the host's offset is taken off), levels,
// instances, contents and noncontents into the store's filter; Ok runs the query. The dialog
// holds one reference on the filter and releases it when it closes.
class LoadTraceDialog : public Wt::WDialog {
 public:
  LoadTraceDialog(MS::TraceFilter* filter, const std::set<std::string>& instanceNames, LoadTraceHandler* handler,
                  std::int32_t offsetHours, std::weak_ptr<void> guard);
  // Seconds since 1970 for a date and the three fields' texts as host time, the offset taken
  // off; 0 for an empty or invalid date.
  static std::uint64_t FilterTime(const Wt::WDate& date, const std::string& h, const std::string& m,
                                  const std::string& s, std::int32_t offsetHours);
};

// A page of stored trace records, reached only by the session that loaded it (its own URL
// with a random key); the file goes with the resource.
class TracePage : public Wt::WResource {
 public:
  // Writes the records' page into a new private file of the folder; false when it cannot.
  TracePage(Wt::WObject* parent, const std::string& folder);
  ~TracePage() override;
  bool Write(MS::TraceList* list, const std::string& host, std::int32_t offsetHours);
  std::string pageUrl() const { return url() + "?k=" + key_; }
  const std::string& file() const { return file_; }
  void handleRequest(const Wt::Http::Request& request, Wt::Http::Response& response) override;

 private:
  std::string file_, key_;
};

// The page's bytes for the records (also what the stored-trace benchmark writes).
void WriteTraceHtml(std::ostream& out, MS::TraceList* list, const std::string& host, std::int32_t offsetHours);

}  // namespace WC
}  // namespace QVN
