/*
 * Shows trace records in a Wt table, lets the user edit the filters that choose them, and writes
 * stored traces to an HTML page. Live records enter through the feed's Push on any thread, wait in
 * a bounded queue, and reach the view in batches when the posted Drain runs in the bound session.
 * The view then filters each record and inserts it at the top, dropping the oldest row when full.
 * The two dialogs share one set of filter lists and delete themselves after closing. The
 * stored-trace page is written to a temporary file first and served from it on request.
 */
#include "explorer/traces.h"

#include <Wt/WApplication.h>
#include <Wt/WServer.h>
#include <Wt/WString.h>
#include <Wt/WValidator.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "explorer/display.h"

namespace QVN {
namespace WC {

// ---------------------------------------------------------------- filter

bool TraceFilterImpl::MatchLevel(const TraceRecord& r) const {
  // An empty set means no restriction, so a filter with nothing in it lets every level through.
  return levels_.empty() || levels_.count(r.level) > 0;
}

bool TraceFilterImpl::MatchInstance(const TraceRecord& r) const {
  return instances_.empty() || instances_.count(r.instance) > 0;
}

// One hit is enough: with "disk" and "net" in the list, a record holding either passes. The search
// is a case-sensitive substring match, and an empty list passes all records.
bool TraceFilterImpl::MatchContents(const TraceRecord& r) const {
  if (contents_.empty()) return true;
  for (const std::string& t : contents_)
    if (r.text.find(t) != std::string::npos) return true;
  return false;
}

// The reverse of MatchContents: a single hit rejects the record. An empty list runs no loop turn
// and so rejects nothing.
bool TraceFilterImpl::MatchNonContents(const TraceRecord& r) const {
  for (const std::string& t : noncontents_)
    if (r.text.find(t) != std::string::npos) return false;
  return true;
}

// The four criteria are joined with "and", while the entries within one criterion are
// alternatives. The first parameter, which callers fill with the host name, has no influence on
// the result.
bool TraceFilterImpl::Match(const std::string&, const TraceRecord& record) {
  return MatchLevel(record) && MatchInstance(record) && MatchContents(record) && MatchNonContents(record);
}

// ---------------------------------------------------------------- view

namespace {
// The instance column holds a name such as "VexlorIncidentsRegistrator_1.0" whole, the
// level column "Information".
const int kWidths[] = {16, 165, 110, 230, 95, 380};
// Index c here, in kWidths and in the cells built by Insert is the same column, so the three must
// change together, along with the loops that run to 6. Column 5 starts at its listed header width
// and is then widened by Widen.
const char* const kHeaders[] = {"", "Time", "Host", "Instance", "LogLevel", "Text"};

// PlainText keeps Wt from reading markup in a trace as XHTML; the characters appear as they are.
Wt::WText* cellText(const std::string& text, Wt::WContainerWidget* parent) {
  return new Wt::WText(Wt::WString::fromUTF8(text), Wt::PlainText, parent);
}
}  // namespace

TracesView::TracesView(TraceFilter* filter, Wt::WContainerWidget* parent)
    : Wt::WContainerWidget(parent), filter_(filter) {
  addStyleClass("wc-traces");
  // Each cell keeps its column's width and cuts what does not fit (its tooltip holds the
  // whole text), so that no column runs over the next.
  if (Wt::WApplication* app = Wt::WApplication::instance())
    app->styleSheet().addRule(".wc-traces-header > *, .wc-traces-row > *",
                              "flex: none; box-sizing: border-box; overflow: hidden; text-overflow: ellipsis; "
                              "white-space: nowrap; padding-right: 4px;");
  SetupColumns();
  contextMenu().connect(this, [this](const Wt::WMouseEvent& e) { OnMouseWentUp(e); });
}

TracesView::~TracesView() = default;

// clear() deletes the child widgets, rows included, so rows_ must be emptied with it or it would
// keep dangling pointers. Header and body are separate containers, which lets Insert place rows at
// index 0 of the body without counting the header.
void TracesView::SetupColumns() {
  clear();
  rows_.clear();
  header_ = new Wt::WContainerWidget(this);
  header_->setFlow(Wt::Horizontal);
  header_->addStyleClass("wc-traces-header");
  for (int c = 0; c < 6; ++c) {
    Wt::WText* h = cellText(kHeaders[c], header_);
    h->resize(std::to_string(kWidths[c]) + "px", "");
  }
  body_ = new Wt::WContainerWidget(this);
  body_->addStyleClass("wc-traces-body");
}

// Returns a cell without a parent; the caller has to add it to a row, which then owns it. The
// handlers capture plain pointers to the two children, which is sound because the connections are
// bound to the cell that owns both. Exactly one of the children is visible at a time, and a double
// click switches to the field.
Wt::WContainerWidget* TracesView::MakeTextCell(const std::string& text) {
  // The text, and a read-only field with the same text for selecting and copying.
  auto* cell = new Wt::WContainerWidget();
  Wt::WText* shown = cellText(text, cell);
  auto* edit = new Wt::WLineEdit(Wt::WString::fromUTF8(text), cell);
  edit->setReadOnly(true);
  edit->resize(std::to_string(text.size() + 2) + "em", "");
  edit->hide();
  shown->doubleClicked().connect(cell, [shown, edit](const Wt::WMouseEvent&) {
    edit->show();
    shown->hide();
    edit->setFocus();
  });
  // Moving the focus away (or Escape) shows the plain text again.
  edit->blurred().connect(cell, [shown, edit]() {
    edit->hide();
    shown->show();
  });
  edit->escapePressed().connect(cell, [shown, edit]() {
    edit->hide();
    shown->show();
  });
  edit->enterPressed().connect(cell, [shown, edit]() {
    edit->hide();
    shown->show();
  });
  return cell;
}

void TracesView::AddTrace(const TraceRecord& record, std::int32_t offsetHours, const std::string& hostName) {
  if (filter_ && !filter_->Match(hostName, record)) return;
  Insert(record, offsetHours, hostName);
}

// Takes items oldest first, since each Insert puts its row on top. Filtering comes before the cut,
// so rejected records do not use up places. For example, if the maximum were 100 and 130 items
// passed, from would be 30: items 30 to 129 become rows, and the first 30 only take part in the
// width. This spares building widgets that the same call would delete again.
void TracesView::AddTraces(const std::vector<const TraceItem*>& items) {
  // Of what passes the filter only the newest rows can stay in the table.
  std::vector<const TraceItem*> shown;
  for (const TraceItem* i : items)
    if (!filter_ || filter_->Match(i->host, i->record)) shown.push_back(i);
  std::size_t from = shown.size() > std::size_t(kMaximumRows) ? shown.size() - kMaximumRows : 0;
  for (std::size_t k = from; k < shown.size(); ++k) Insert(shown[k]->record, shown[k]->offsetHours, shown[k]->host);
  // The widest text counts every record shown, also those pushed out at once.
  for (std::size_t k = 0; k < from; ++k) Widen(shown[k]->record.text.size());
}

// The width only grows, at 7 pixels per byte of UTF-8 text: a longest text of 100 bytes gives 700
// pixels. Shorter texts return early and leave the header alone.
void TracesView::Widen(std::size_t textBytes) {
  if (textBytes <= widestText_) return;
  widestText_ = textBytes;
  textWidth_ = static_cast<int>(7 * widestText_);
  if (auto* h = header_->widget(5)) h->resize(std::to_string(textWidth_) + "px", "");
}

void TracesView::Insert(const TraceRecord& record, std::int32_t offsetHours, const std::string& hostName) {
  // The offset is widened to 64 bits before the multiplication, so it cannot overflow. An offset
  // of 3 adds 10800 seconds. A result below zero is shown as an empty time.
  const std::int64_t shown = record.time + std::int64_t(offsetHours) * 3600;
  const std::string time = shown < 0 ? std::string() : TimeText(shown, true);
  // rows_ runs from newest at the front to oldest at the back, so the back is what goes. Deleting
  // the widget also takes it out of the body; the pointer must leave rows_ in the same step.
  if (static_cast<int>(rows_.size()) >= kMaximumRows) {
    delete rows_.back();
    rows_.pop_back();
  }
  // Must come before the cells are sized below, because the text cell of this row takes its width
  // from textWidth_.
  Widen(record.text.size());
  auto* row = new Wt::WContainerWidget();
  row->setFlow(Wt::Horizontal);
  row->addStyleClass("wc-traces-row");
  const std::string& icon = LogLevelIcon(record.level);
  // A level without an icon still gets an empty cell, otherwise the other columns of the row would
  // shift one to the left.
  Wt::WWidget* first = icon.empty() ? static_cast<Wt::WWidget*>(cellText("", row))
                                    : static_cast<Wt::WWidget*>(new Wt::WImage(icon, row));
  const std::string texts[] = {time, hostName, record.instance, LogLevelName(record.level)};
  std::vector<Wt::WWidget*> cells{first};
  for (const std::string& t : texts) {
    Wt::WText* cell = cellText(t, row);
    cell->setToolTip(Wt::WString::fromUTF8(t));  // what a narrow column cuts
    cells.push_back(cell);
  }
  Wt::WContainerWidget* text = MakeTextCell(record.text);
  row->addWidget(text);
  cells.push_back(text);
  // Relies on cells holding exactly six entries: the icon, the four short texts and the message,
  // in column order.
  for (int c = 0; c < 6; ++c) cells[c]->resize(std::to_string(c == 5 ? textWidth_ : kWidths[c]) + "px", "");
  // Index 0 in the body matches push_front below; both orders must agree for the eviction above to
  // remove the bottom row.
  body_->insertWidget(0, row);
  rows_.push_front(row);
}

// Deletes the row widgets but keeps the header and the width reached so far.
void TracesView::Clear() {
  for (Wt::WContainerWidget* r : rows_) delete r;
  rows_.clear();
}

void TracesView::OnMouseWentUp(const Wt::WMouseEvent& e) {
  if (!menu_) {
    menu_ = new Wt::WPopupMenu(this);  // kept for the next right click, deleted with the view
    menu_->addItem("Clear");
  }
  // The menu's callback runs later, when the user has chosen or dismissed it. The token tells
  // whether the view still exists by then, and it has to be checked before any member is touched.
  // A dismissed menu gives a null item.
  std::weak_ptr<void> alive = lifeToken();
  menu_->exec(e, [this, alive](Wt::WMenuItem* chosen) {
    if (alive.expired()) return;
    if (chosen && chosen->text().toUTF8() == "Clear") Clear();
  });
}

// ---------------------------------------------------------------- feed

TraceFeed::TraceFeed(TracesView* view, std::size_t capacity)
    : view_(view), viewAlive_(view->lifeToken()), capacity_(capacity ? capacity : 1) {}

// Stops delivery to the view. A Drain that is already posted may still run; it then finds view_
// null and returns.
void TraceFeed::Detach() {
  std::lock_guard<std::mutex> g(mutex_);
  view_ = nullptr;
  queue_.clear();
}

// Names the session that Push posts to. Until this has been called the id is empty, and Push
// discards what it is given and counts it as dropped.
void TraceFeed::Bind(const std::string& sessionId) {
  std::lock_guard<std::mutex> g(mutex_);
  sessionId_ = sessionId;
}

// Queues the items and makes sure that one Drain is on its way. The feed must be owned by a
// shared_ptr, because shared_from_this is used below.
void TraceFeed::Push(std::vector<Item> items) {
  bool post = false;
  std::string session;
  {
    std::lock_guard<std::mutex> g(mutex_);
    session = sessionId_;
    for (Item& i : items) {
      // A full queue loses its oldest item, not the new one. With capacity 3, three items waiting
      // and two pushed, the two oldest go and dropped_ rises by 2. The constructor turns a
      // capacity of 0 into 1, so there is an item to pop here.
      if (queue_.size() >= capacity_) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(std::move(i));
    }
    // scheduled_ is set while a Drain is pending, so a burst of pushes leads to a single post.
    // Drain or drop resets it; if neither did, nothing would be posted again.
    if (!scheduled_ && !queue_.empty()) scheduled_ = post = true;
  }
  if (!post) return;
  Wt::WServer* server = Wt::WServer::instance();
  // A weak pointer, so that a pending post does not keep the feed alive.
  std::weak_ptr<TraceFeed> self = shared_from_this();
  auto drop = [self]() {
    // The session has ended: nothing will show these.
    if (auto f = self.lock()) {
      std::lock_guard<std::mutex> g(f->mutex_);
      f->dropped_ += f->queue_.size();
      f->queue_.clear();
      f->scheduled_ = false;
    }
  };
  if (!server || session.empty()) {
    // drop locks mutex_ itself, which is why it is called only after the block above has released
    // it; the mutex is not recursive.
    drop();
    return;
  }
  // Runs Drain within the session, where its widgets may be changed. If the session no longer
  // exists, Wt calls drop instead.
  server->post(session, [self]() {
    if (auto f = self.lock()) f->Drain();
  }, drop);
}

void TraceFeed::Drain() {
  std::deque<Item> items;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Swapping keeps the lock short: the widgets are built without it, so Push need not wait for
    // them. scheduled_ is reset under the same lock, so an item pushed after the swap causes a new
    // post and cannot be left behind.
    items.swap(queue_);
    scheduled_ = false;
  }
  if (!view_ || viewAlive_.expired()) return;
  // The batch points into items, which is local and stays unchanged until AddTraces returns.
  std::vector<const Item*> batch;
  for (const Item& i : items) batch.push_back(&i);
  view_->AddTraces(batch);
}

std::size_t TraceFeed::dropped() const {
  std::lock_guard<std::mutex> g(mutex_);
  return dropped_;
}

}  // namespace WC
}  // namespace QVN

// ---------------------------------------------------------------- filter lists and dialogs

namespace QVN {
namespace WC {

namespace {

// A group box: its title as a label, the field and "Add", a label and the list and "Remove".
Wt::WSelectionBox* ListGroup(Wt::WContainerWidget* parent, const std::string& title, const std::string& addedLabel,
                             Wt::WWidget* field, std::function<std::string()> take) {
  auto* box = new Wt::WGroupBox(title, parent);
  new Wt::WText(title, Wt::PlainText, box);
  auto* r1 = new Wt::WContainerWidget(box);
  r1->setFlow(Wt::Horizontal);
  r1->addWidget(field);
  auto* add = new Wt::WPushButton("Add", r1);
  new Wt::WText(addedLabel, Wt::PlainText, box);
  auto* r3 = new Wt::WContainerWidget(box);
  r3->setFlow(Wt::Horizontal);
  auto* list = new Wt::WSelectionBox(r3);
  list->setVerticalSize(10);
  // An empty list has hardly a width of its own: the row would squeeze it to a line.
  list->resize("160px", "");
  auto* remove = new Wt::WPushButton("Remove", r3);
  // The take callback reads the current text of whatever field the group has, so combo boxes and
  // line edits share this code. Empty texts and ones already in the list are ignored.
  add->clicked().connect(list, [list, take]() {
    const std::string t = take();
    if (!t.empty() && list->findText(Wt::WString::fromUTF8(t)) < 0) list->addItem(Wt::WString::fromUTF8(t));
  });
  remove->clicked().connect(list, [list]() {
    // currentIndex() is -1 when nothing is selected, and then there is nothing to remove.
    if (list->currentIndex() >= 0) list->removeItem(list->currentIndex());
  });
  return list;
}

}  // namespace

FilterLists::FilterLists(Wt::WContainerWidget* parent, const std::set<std::string>& instanceNames) {
  auto* row = new Wt::WContainerWidget(parent);
  row->setFlow(Wt::Horizontal);
  levelBox = new Wt::WComboBox();
  // The lists hold level names, not numbers. The dialogs turn them back with LogLevelFromName, so
  // that function has to know each name LogLevelName gives for these values.
  for (int l : {-2, -1, 0, 1, 2, 3, -3}) levelBox->addItem(LogLevelName(l));
  Wt::WComboBox* lb = levelBox;
  // The callback captures the combo box itself and not this, so it does not depend on where the
  // FilterLists object lives.
  levels = ListGroup(row, "Log level:", "Added log levels:", lb, [lb]() { return lb->currentText().toUTF8(); });
  auto* ib = new Wt::WComboBox();
  for (const std::string& n : instanceNames) ib->addItem(Wt::WString::fromUTF8(n));
  instances = ListGroup(row, "Instances:", "Added instances:", ib, [ib]() { return ib->currentText().toUTF8(); });
  auto* ce = new Wt::WLineEdit();
  contents = ListGroup(row, "Contents:", "Added contents:", ce, [ce]() { return ce->text().toUTF8(); });
  auto* ne = new Wt::WLineEdit();
  noncontents = ListGroup(row, "NonContents:", "Added noncontents:", ne, [ne]() { return ne->text().toUTF8(); });
}

std::vector<std::string> FilterLists::Items(Wt::WSelectionBox* box) {
  std::vector<std::string> out;
  for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i).toUTF8());
  return out;
}

namespace {
// Ok, Cancel and Enter; the continuation deletes the dialog afterwards.
void Buttons(Wt::WDialog* d) {
  auto* buttons = new Wt::WContainerWidget(d->contents());
  buttons->setFlow(Wt::Horizontal);
  auto* ok = new Wt::WPushButton("Ok", buttons);
  auto* cancel = new Wt::WPushButton("Cancel", buttons);
  ok->clicked().connect(d, [d]() { d->accept(); });
  cancel->clicked().connect(d, [d]() { d->reject(); });
  d->enterPressed().connect(d, [d]() { d->accept(); });
}
}  // namespace

// Fills the lists from the filter and writes them back only on Ok. The edits stay in the widgets
// until then, so Cancel leaves the filter as it was.
TraceFilterEditDialog::TraceFilterEditDialog(TraceFilterImpl* filter, const std::set<std::string>& instanceNames,
                                             TraceFilterEditDoneHandler* done, std::weak_ptr<void> guard)
    : Wt::WDialog("Edit trace filter") {
  // Shared, because the completion callback needs the lists after the constructor has returned.
  auto lists = std::make_shared<FilterLists>(contents(), instanceNames);
  for (std::int32_t l : filter->Levels()) lists->levels->addItem(LogLevelName(l));
  for (const std::string& i : filter->Instances()) lists->instances->addItem(Wt::WString::fromUTF8(i));
  for (const std::string& i : filter->Contents()) lists->contents->addItem(Wt::WString::fromUTF8(i));
  for (const std::string& i : filter->NonContents()) lists->noncontents->addItem(Wt::WString::fromUTF8(i));
  Buttons(this);
  lists->levelBox->setFocus();
  Wt::WApplication* a = Wt::WApplication::instance();
  exec([this, a, lists, filter, done, guard](DialogCode code) {
    // The dialog cannot be deleted here, while its own callback is running, so the deletion is
    // posted to run later. It is posted before the guard check, so the dialog goes away even when
    // its opener is gone.
    if (a) a->post([this]() { delete this; }, lifeToken());
    // An expired guard means that filter and done may no longer exist, so neither is used after
    // this.
    if (guard.expired()) return;
    if (code == Accepted) {
      // Each set is cleared before it is refilled, otherwise entries removed in the dialog would
      // stay in the filter.
      filter->Levels().clear();
      for (const std::string& t : FilterLists::Items(lists->levels)) filter->AddLevel(LogLevelFromName(t));
      filter->Instances().clear();
      for (const std::string& t : FilterLists::Items(lists->instances)) filter->AddInstance(t);
      filter->Contents().clear();
      for (const std::string& t : FilterLists::Items(lists->contents)) filter->AddContent(t);
      filter->NonContents().clear();
      for (const std::string& t : FilterLists::Items(lists->noncontents)) filter->AddNonContent(t);
    }
    // Called after Cancel too; the handler is not told which button was used.
    if (done) done->OnTraceFilterEditDone();
  });
}

// Turns a date and time of day as the user sees them into seconds without the display offset, the
// reverse of the addition made when a trace is shown. With toDays() 1, time 02:30:05 and offset 3,
// it gives 86400 + 7200 + 1800 + 5 - 10800 = 84605. An invalid date, or a result below zero, gives
// 0.
std::uint64_t LoadTraceDialog::FilterTime(const Wt::WDate& date, const std::string& h, const std::string& m,
                                          const std::string& s, std::int32_t offsetHours) {
  if (!date.isValid()) return 0;
  auto num = [](const std::string& t) {
    char* end = nullptr;
    long v = std::strtol(t.c_str(), &end, 10);
    // Text that is empty or has anything after the number counts as 0, so "7x" is 0 and not 7.
    return t.empty() || *end ? 0L : v;
  };
  long long secs = date.toDays() * 86400LL + num(h) * 3600LL + num(m) * 60LL + num(s) -
                   static_cast<long long>(offsetHours) * 3600LL;
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

LoadTraceDialog::LoadTraceDialog(MS::TraceFilter* filter, const std::set<std::string>& instanceNames,
                                 LoadTraceHandler* handler, std::int32_t offsetHours, std::weak_ptr<void> guard)
    : Wt::WDialog("Load trace filter") {
  struct Time {
    Wt::WSpinBox *h, *m, *s;
    Wt::WDatePicker* date;
  };
  auto times = std::make_shared<std::vector<Time>>();
  auto* top = new Wt::WContainerWidget(contents());
  top->setFlow(Wt::Horizontal);
  // The order matters: entry 0 of times becomes the lower bound and entry 1 the upper one when the
  // dialog is accepted.
  for (const char* title : {"Begin time:", "End time:"}) {
    auto* box = new Wt::WGroupBox(title, top);
    Time t{};
    auto field = [box](const char* label, int max) {
      auto* r = new Wt::WContainerWidget(box);
      r->setFlow(Wt::Horizontal);
      new Wt::WText(label, Wt::PlainText, r);
      auto* sb = new Wt::WSpinBox(r);
      sb->setRange(0, max);
      return sb;
    };
    t.h = field("Hours:", 23);
    t.m = field("Minutes:", 59);
    t.s = field("Seconds:", 59);
    auto* r = new Wt::WContainerWidget(box);
    r->setFlow(Wt::Horizontal);
    new Wt::WText("Date:", Wt::PlainText, r);
    t.date = new Wt::WDatePicker(r);
    t.date->setFormat(DateFormat);
    // Requires two digits, a dot, two digits, a dot and four digits over the whole text.
    t.date->lineEdit()->setValidator(new Wt::WRegExpValidator("\\A\\d\\d\\.\\d\\d\\.\\d\\d\\d\\d\\Z"));
    times->push_back(t);
  }
  auto lists = std::make_shared<FilterLists>(contents(), instanceNames);
  Buttons(this);
  Wt::WApplication* a = Wt::WApplication::instance();
  exec([this, a, lists, times, filter, handler, offsetHours, guard](DialogCode code) {
    if (a) a->post([this]() { delete this; }, lifeToken());
    // Unlike the edit dialog, this one does not return early on an expired guard, because the
    // filter must still be released below.
    if (code == Accepted && !guard.expired()) {
      std::uint64_t t[2];
      for (int i = 0; i < 2; ++i) {
        const Time& x = (*times)[i];
        // With no date the bound is 0, and the hours, minutes and seconds entered beside it are
        // ignored.
        t[i] = x.date->lineEdit()->text().toUTF8().empty()
                   ? 0
                   : FilterTime(x.date->date(), x.h->text().toUTF8(), x.m->text().toUTF8(), x.s->text().toUTF8(),
                                offsetHours);
      }
      filter->SetTimeFrom(t[0]);
      filter->SetTimeTo(t[1]);
      for (const std::string& n : FilterLists::Items(lists->instances)) filter->AddInstanceName(n.c_str());
      for (const std::string& n : FilterLists::Items(lists->levels)) filter->AddLogLevel(LogLevelFromName(n));
      for (const std::string& n : FilterLists::Items(lists->contents)) filter->AddIncludedText(n.c_str());
      for (const std::string& n : FilterLists::Items(lists->noncontents)) filter->AddExcludedText(n.c_str());
      handler->OnLoadTrace(filter);
    }
    // The dialog gives up its reference on every path: Ok, Cancel and expired guard. A handler
    // that keeps the filter beyond OnLoadTrace needs a reference of its own.
    filter->Release();
  });
}

// ---------------------------------------------------------------- stored-trace page

void WriteTraceHtml(std::ostream& out, MS::TraceList* list, const std::string& host, std::int32_t offsetHours) {
  // The console's icon, so that the browser asks for no other.
  out << "<html><head><link rel=\"icon\" href=\"/icons/shield.ico\"><table border='1' cellpadding='0'><tr><td>NUM</td><td>TIME</td><td>HOST</td><td>INSTANCE</td>"
         "<td>LOGLEVEL</td><td>MESSAGE</td></tr>";
  // A null list is treated as an empty one and yields a table with only the heading row.
  const std::uint32_t n = list ? list->GetCount() : 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    MS::Trace* t = list->GetItem(i);
    // A null entry is skipped, but the number in the first column is the position in the list, so
    // the numbering then shows a gap.
    if (!t) continue;
    const std::int64_t shown = static_cast<std::int64_t>(t->GetTime()) + std::int64_t(offsetHours) * 3600;
    // An incident reads as its fields, not as the tags it is stored with.
    std::string message = t->GetText() ? t->GetText() : "";
    std::string incident;
    // Only level -2 is tried as an incident. If IncidentText returns false, the stored text is
    // kept as it is.
    if (t->GetLogLevel() == -2 && IncidentText(message, &incident)) message.swap(incident);
    out << "<tr><td>" << i << "</td><td>" << (shown < 0 ? std::string() : TimeText(shown, false)) << "</td><td>"
        << Wt::htmlEscape(host) << "</td><td>" << Wt::htmlEscape(t->GetInstanceName() ? t->GetInstanceName() : "") << "</td><td>"
        << Wt::htmlEscape(LogLevelName(t->GetLogLevel())) << "</td><td>" << Wt::htmlEscape(message)
        << "</td></tr>";
    // GetItem hands over a reference, which is given back once the row is written.
    t->Release();
  }
  out << "</table></head></html>";
}

TracePage::TracePage(Wt::WObject* parent, const std::string& folder) : Wt::WResource(parent) {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  // Each turn takes four random bits as one hex digit, so the key has 32 digits. handleRequest
  // demands it in the parameter k.
  for (int i = 0; i < 32; ++i) key_ += hex[rd() & 15];
  std::string tmpl = folder + "/traces-XXXXXX";
  // mkstemp replaces the six X characters in place, so it needs a writable, zero-terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd >= 0) {
    ::close(fd);
    // Only the name is kept, as Write and handleRequest open the file themselves. If creation
    // failed, file_ stays empty and Write returns false.
    file_ = name.data();
  }
}

TracePage::~TracePage() {
  // Has to come first: Wt waits here for requests still being handled, which read file_ and key_,
  // before the members are destroyed.
  beingDeleted();
  if (!file_.empty()) ::unlink(file_.c_str());
}

// Replaces the content of an earlier call. True means that the whole page was produced and flushed
// without a stream error; the caller should offer the page only then.
bool TracePage::Write(MS::TraceList* list, const std::string& host, std::int32_t offsetHours) {
  if (file_.empty()) return false;
  std::ofstream out(file_, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  // A page cut short by an error is no page: the caller says so instead of opening it.
  try {
    WriteTraceHtml(out, list, host, offsetHours);
  } catch (...) {
    return false;
  }
  // Flushing before the check brings out errors, such as a full disk, that buffered output would
  // otherwise hide until the stream closes.
  out.flush();
  return static_cast<bool>(out);
}

void TracePage::handleRequest(const Wt::Http::Request& request, Wt::Http::Response& response) {
  const std::string* k = request.getParameter("k");
  // A missing key and a wrong one get the same 404 answer.
  if (!k || *k != key_) {
    response.setStatus(404);
    response.setMimeType("text/plain; charset=utf-8");
    response.out() << "Not Found\n";
    return;
  }
  response.setMimeType("text/html; charset=utf-8");
  std::ifstream in(file_, std::ios::binary);
  response.out() << in.rdbuf();
}

}  // namespace WC
}  // namespace QVN
