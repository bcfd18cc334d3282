#include "explorer/traces.h"

#include <Wt/WServer.h>

#include "explorer/display.h"

namespace QVN {
namespace WC {

// ---------------------------------------------------------------- filter

bool TraceFilterImpl::MatchLevel(const TraceRecord& r) const {
  return levels_.empty() || levels_.count(r.level) > 0;
}

bool TraceFilterImpl::MatchInstance(const TraceRecord& r) const {
  return instances_.empty() || instances_.count(r.instance) > 0;
}

bool TraceFilterImpl::MatchContents(const TraceRecord& r) const {
  if (contents_.empty()) return true;
  for (const std::string& t : contents_)
    if (r.text.find(t) != std::string::npos) return true;
  return false;
}

bool TraceFilterImpl::MatchNonContents(const TraceRecord& r) const {
  for (const std::string& t : noncontents_)
    if (r.text.find(t) != std::string::npos) return false;
  return true;
}

bool TraceFilterImpl::Match(const std::string&, const TraceRecord& record) {
  return MatchLevel(record) && MatchInstance(record) && MatchContents(record) && MatchNonContents(record);
}

// ---------------------------------------------------------------- view

namespace {
const int kWidths[] = {16, 165, 110, 125, 75, 380};
const char* const kHeaders[] = {"", "Time", "Host", "Instance", "LogLevel", "Text"};

Wt::WText* cellText(const std::string& text, Wt::WContainerWidget* parent) {
  return new Wt::WText(Wt::WString::fromUTF8(text), Wt::PlainText, parent);
}
}  // namespace

TracesView::TracesView(TraceFilter* filter, Wt::WContainerWidget* parent)
    : Wt::WContainerWidget(parent), filter_(filter) {
  addStyleClass("wc-traces");
  SetupColumns();
  contextMenu().connect(this, [this](const Wt::WMouseEvent& e) { OnMouseWentUp(e); });
}

TracesView::~TracesView() = default;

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

void TracesView::Widen(std::size_t textBytes) {
  if (textBytes <= widestText_) return;
  widestText_ = textBytes;
  textWidth_ = static_cast<int>(7 * widestText_);
  if (auto* h = header_->widget(5)) h->resize(std::to_string(textWidth_) + "px", "");
}

void TracesView::Insert(const TraceRecord& record, std::int32_t offsetHours, const std::string& hostName) {
  const std::int64_t shown = record.time + std::int64_t(offsetHours) * 3600;
  const std::string time = shown < 0 ? std::string() : TimeText(shown, true);
  if (static_cast<int>(rows_.size()) >= kMaximumRows) {
    delete rows_.back();
    rows_.pop_back();
  }
  Widen(record.text.size());
  auto* row = new Wt::WContainerWidget();
  row->setFlow(Wt::Horizontal);
  row->addStyleClass("wc-traces-row");
  const std::string& icon = LogLevelIcon(record.level);
  Wt::WWidget* first = icon.empty() ? static_cast<Wt::WWidget*>(cellText("", row))
                                    : static_cast<Wt::WWidget*>(new Wt::WImage(icon, row));
  const std::string texts[] = {time, hostName, record.instance, LogLevelName(record.level)};
  std::vector<Wt::WWidget*> cells{first};
  for (const std::string& t : texts) cells.push_back(cellText(t, row));
  Wt::WContainerWidget* text = MakeTextCell(record.text);
  row->addWidget(text);
  cells.push_back(text);
  for (int c = 0; c < 6; ++c) cells[c]->resize(std::to_string(c == 5 ? textWidth_ : kWidths[c]) + "px", "");
  body_->insertWidget(0, row);
  rows_.push_front(row);
}

void TracesView::Clear() {
  for (Wt::WContainerWidget* r : rows_) delete r;
  rows_.clear();
}

void TracesView::OnMouseWentUp(const Wt::WMouseEvent& e) {
  if (!menu_) {
    menu_ = new Wt::WPopupMenu(this);  // kept for the next right click, deleted with the view
    menu_->addItem("Clear");
  }
  std::weak_ptr<void> alive = lifeToken();
  menu_->exec(e, [this, alive](Wt::WMenuItem* chosen) {
    if (alive.expired()) return;
    if (chosen && chosen->text().toUTF8() == "Clear") Clear();
  });
}

// ---------------------------------------------------------------- feed

TraceFeed::TraceFeed(TracesView* view, std::size_t capacity)
    : view_(view), viewAlive_(view->lifeToken()), capacity_(capacity ? capacity : 1) {}

void TraceFeed::Detach() {
  std::lock_guard<std::mutex> g(mutex_);
  view_ = nullptr;
  queue_.clear();
}

void TraceFeed::Bind(const std::string& sessionId) {
  std::lock_guard<std::mutex> g(mutex_);
  sessionId_ = sessionId;
}

void TraceFeed::Push(std::vector<Item> items) {
  bool post = false;
  std::string session;
  {
    std::lock_guard<std::mutex> g(mutex_);
    session = sessionId_;
    for (Item& i : items) {
      if (queue_.size() >= capacity_) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(std::move(i));
    }
    if (!scheduled_ && !queue_.empty()) scheduled_ = post = true;
  }
  if (!post) return;
  Wt::WServer* server = Wt::WServer::instance();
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
    drop();
    return;
  }
  server->post(session, [self]() {
    if (auto f = self.lock()) f->Drain();
  }, drop);
}

void TraceFeed::Drain() {
  std::deque<Item> items;
  {
    std::lock_guard<std::mutex> g(mutex_);
    items.swap(queue_);
    scheduled_ = false;
  }
  if (!view_ || viewAlive_.expired()) return;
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
