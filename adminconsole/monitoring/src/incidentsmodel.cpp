#include "adminconsole/monitoring/incidentsmodel.h"

#include <climits>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "adminconsole/monitoring/incidentparser.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"monitoring/incidentsmodel.cpp";

std::string Utf8(const std::u16string& s) {
  return QVN::StringHelpers::ConvertToNarrow(s, QVN::StringHelpers::GetUtf8Locale());
}
std::u16string Wide(const std::string& s) {
  return QVN::StringHelpers::ConvertToWide(s, QVN::StringHelpers::GetUtf8Locale());
}

Wt::WStandardItem* Cell(const boost::any& v) {
  auto* item = new Wt::WStandardItem();
  item->setData(v, Wt::EditRole);
  return item;
}

}  // namespace

IncidentsWidgetModel::IncidentsWidgetModel(const MSSettingsClient& client)
    : BackgroundTableModel(client, kTimeText) {
  delete table_;
  table_ = shown_ = CreateTable();
  proxy_->setSourceModel(shown_);
  // The newest incident first (of one second, the one that came last); a page built later
  // keeps the order the administrator chose.
  static_cast<TimeTextProxyModel*>(proxy_)->SetArrivalOrderForTies(true);
  proxy_->sort(kTime, Wt::DescendingOrder);
  SetNotify();
}

Wt::WStandardItemModel* IncidentsWidgetModel::CreateTable() {
  auto* t = new Wt::WStandardItemModel();
  t->insertColumns(0, kColumns);
  static const char* const kCaptions[] = {"Datetime", "Name", "Source", "Destination", "Threat", "Action", "Protocol", "Profile"};
  for (int c = 0; c < 8; ++c) t->setHeaderData(c, Wt::Horizontal, boost::any(Wt::WString::tr(kCaptions[c])));
  return t;
}

namespace {

// The threat of an incident in the session's language where the scanning service wrote
// one of its own words in English: "Filtered Object" (alone or before the matched filter's
// name), and "URL filtered : CATEGORY" with the
// category named as the Office control page names it. Any other threat is shown as written.
Wt::WString ShownThreat(const std::string& threat) {
  static const std::map<std::string, const char*> kCategories = {
      {"Malware", "Known infection sources"}, {"Scam and fraud", "Not recommended sites"},
      {"Adult content", "Adult content"},     {"Violence", "Violence"},
      {"Weapons", "Weapons"},                 {"Gambling", "Gambling"},
      {"Online games", "OnlineGames"},        {"Piracy", "Piracy"},
      {"Drugs", "Drugs"},                     {"Obscene language", "Obscene language"},
      {"Chats", "Chats"},                     {"Terrorism", "Terrorism"},
      {"E-mail", "E-Mail"},                   {"Social networks", "Social networks"},
      {"User white list", "White list"},      {"User black list", "Black list"},
      {"User trust list", "Trust list"}};
  if (threat == "Filtered Object") return Wt::WString::tr("Filtered Object");
  // "Filtered Object : NAME": the content filter that matched, named as on the Filtering page.
  const std::string filtered = "Filtered Object : ";
  if (threat.compare(0, filtered.size(), filtered) == 0)
    return Wt::WString::tr("Filtered Object threat").arg(Wt::WString::fromUTF8(threat.substr(filtered.size())));
  const std::string url = "URL filtered : ";
  if (threat.compare(0, url.size(), url) == 0) {
    auto it = kCategories.find(threat.substr(url.size()));
    if (it != kCategories.end()) return Wt::WString::tr("URL filtered threat").arg(Wt::WString::tr(it->second));
  }
  return Wt::WString::fromUTF8(threat);
}

}  // namespace

void IncidentsWidgetModel::AddRow(Wt::WStandardItemModel* table, std::uint64_t t, const std::string& text) {
  IncidentsMessageParser parser(Wide(text));
  std::vector<Wt::WStandardItem*> row;
  row.push_back(Cell(boost::any(t)));
  row.push_back(Cell(boost::any(Wt::WString::fromUTF8(Utf8(parser.GetName())))));
  row.push_back(Cell(boost::any(Wt::WString::fromUTF8(Utf8(parser.GetSource())))));
  row.push_back(Cell(boost::any(Wt::WString::fromUTF8(Utf8(parser.GetDestination())))));
  row.push_back(Cell(boost::any(ShownThreat(Utf8(parser.GetThreat())))));
  // The action's words are the console's own: shown in the session's language.
  row.push_back(Cell(boost::any(Wt::WString::tr(Utf8(parser.GetAction())))));
  for (const std::u16string& v : {parser.GetProtocol(), parser.GetProfile()})
    row.push_back(Cell(boost::any(Wt::WString::fromUTF8(Utf8(v)))));
  row.push_back(Cell(boost::any(Wt::WString::fromUTF8(FormatTableTime(static_cast<std::int64_t>(t))))));
  table->appendRow(row);
}

void IncidentsWidgetModel::RemoveOldestRows(Wt::WStandardItemModel* table, int count) {
  for (; count > 0 && table->rowCount() > 0; --count) {
    int oldest = 0;
    std::uint64_t at = UINT64_MAX;
    for (int r = 0; r < table->rowCount(); ++r) {
      const boost::any v = table->data(table->index(r, kTime), Wt::EditRole);
      const std::uint64_t* t = boost::any_cast<std::uint64_t>(&v);
      if (t && *t < at) {
        at = *t;
        oldest = r;
      }
    }
    table->removeRow(oldest);
  }
}

void IncidentsWidgetModel::Run() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::IncidentsWidgetModel::Run");
  Wt::WStandardItemModel* table = nullptr;
  QVN::MS::TraceFilter* filter = nullptr;
  QVN::MS::TraceList* list = nullptr;
  std::vector<std::pair<std::int64_t, std::string>> read;  // local seconds and text, newest first
  std::int64_t d = 0;  // the store host's offset from UTC
  try {
    d = static_cast<std::int64_t>(GetServerTimeOffset()) * 3600;
    filter = CreateFilter();
    if (filter) {
      std::int64_t begin, end;
      {
        std::shared_lock<std::shared_mutex> r(stateLock_);
        begin = begin_;
        end = end_;
      }
      filter->AddInstanceName(kIncidentsApplication);
      filter->AddLogLevel(-2);
      // The window is the store host's wall clock; the store keeps UTC. A time bound of 0
      // is open, so an end before 1970 asks for the first second instead.
      const std::int64_t to = end - d, from = begin - d;
      filter->SetTimeTo(to < 1 ? 1 : static_cast<std::uint64_t>(to));
      filter->SetTimeFrom(from < 0 ? 0 : static_cast<std::uint64_t>(from));
      table = CreateTable();
      const std::uint32_t rc = GetTrace(filter, &list);
      const std::uint32_t total = (rc == 0 && list) ? list->GetCount() : 0;
      // The store's "nothing matched" (2) is an empty answer, not a failed query.
      if (rc == 0 || rc == 2) {
        TraceModelDebug("Incidents model reinit is started: total " + std::to_string(total));
        // The newest of the window up to the row limit: the store lists the records oldest
        // first, so the read takes them from the list's end, and a read that is cancelled
        // has the newest ones. The table gets them in time order at the end.
        const std::uint32_t n = std::min(total, RowLimit());
        read.reserve(n);
        std::uint32_t i = 0;
        while (i < n) {
          std::int32_t state = kReading;
          TraceModelDebug("Reading Incidents items..");
          if (!BeginBatch(&state)) {
            if (state == kShutDown) {
              delete table;
              table = nullptr;
              if (list) list->Release();
              filter->Release();
              return;
            }
            TraceModelDebug("Incidents model reinit is interrupted: read " + std::to_string(i));
            break;
          }
          try {
            for (std::uint32_t j = i; j < std::min(i + 10, n); ++j) {
              QVN::MS::Trace* item = list->GetItem(total - 1 - j);  // a reference of ours
              if (!item) continue;
              const char* text = item->GetText();
              std::string copied = text ? text : "";
              const std::int64_t time = static_cast<std::int64_t>(item->GetTime());
              item->Release();
              read.emplace_back(time + d, std::move(copied));
            }
          } catch (...) {
            EndBatch();
            throw;
          }
          EndBatch();
          i += 10;
          OnBatchRead(std::min(i, n));
        }
      }
    }
  } catch (const std::exception& e) {
    TraceModelError(e.what());
  } catch (...) {
    TraceModelError("Unknown fatal error!");
  }
  if (list) list->Release();
  if (filter) filter->Release();
  try {
    if (table)
      for (auto it = read.rbegin(); it != read.rend(); ++it) AddRow(table, static_cast<std::uint64_t>(it->first), it->second);
  } catch (const std::exception& e) {
    TraceModelError(e.what());
  } catch (...) {
    TraceModelError("Unknown fatal error!");
  }
  lastRead_ = std::move(read);
  lastReadOffset_ = d;
  FinishRead(table, "An incidents list reinit is completed.");
  lastRead_.clear();
}

void IncidentsWidgetModel::Shutdown() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::IncidentsWidgetModel::Shutdown");
  if (!IsFilterActive()) RemoveNotify();
  BackgroundTableModel::Shutdown();
}

void IncidentsWidgetModel::ApplyFilter(std::int32_t column, const std::string& pattern, bool active) {
  // No pushes while a filter is on: a pushed row would bypass what the user asked for.
  if (active)
    RemoveNotify();
  else
    SetNotify();
  BackgroundTableModel::ApplyFilter(column, pattern, active);
}

std::int64_t IncidentsWidgetModel::PushOffset() {
  const auto now = std::chrono::steady_clock::now();
  if (!pushOffsetKnown_ || now - pushOffsetAt_ >= std::chrono::minutes(1)) {
    pushOffset_ = static_cast<std::int64_t>(GetServerTimeOffset()) * 3600;
    pushOffsetAt_ = now;
    pushOffsetKnown_ = true;
  }
  return pushOffset_;
}

void IncidentsWidgetModel::AddTrace(std::uint64_t time, const std::string& text, bool shown) {
  const std::int64_t t = static_cast<std::int64_t>(time) + PushOffset();
  Wt::WApplication::UpdateLock update(app_);
  if (!update) return;
  {
    // Kept and added in one hold of the lock: a read that ends meanwhile either finds it
    // kept (and adds it to its table) or is the table it is added to.
    std::shared_lock<std::shared_mutex> r(stateLock_);
    if (state_ == kShutDown) return;
    bool listed = false;
    {
      std::lock_guard<std::mutex> g(recentMutex_);
      const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
      recent_.push_back(Pushed{now, static_cast<std::int64_t>(time), text});
      while (!recent_.empty() && (recent_.size() > RowLimit() || recent_.front().arrived < now - kRecentSeconds))
        recent_.pop_front();
      auto it = readNotPushed_.find({static_cast<std::int64_t>(time) + readNotPushedOffset_, text});
      if (it != readNotPushed_.end()) {
        readNotPushed_.erase(it);
        listed = true;
      }
    }
    if (listed || !shown || t < begin_ || t > end_) return;
    // At the row limit the oldest row makes room for the newest: the table stays bounded
    // and shows what just happened.
    const int limit = static_cast<int>(RowLimit());
    if (table_->rowCount() >= limit) RemoveOldestRows(table_, table_->rowCount() - limit + 1);
    AddRow(table_, static_cast<std::uint64_t>(t), text);
  }
  if (app_) app_->triggerUpdate();
}

void IncidentsWidgetModel::CompleteRead(Wt::WStandardItemModel* table) {
  std::multiset<std::pair<std::int64_t, std::string>> found(lastRead_.begin(), lastRead_.end());
  std::vector<std::pair<std::int64_t, std::string>> missing;
  {
    std::lock_guard<std::mutex> g(recentMutex_);
    for (const auto& r : recent_) {
      const std::int64_t t = r.time + lastReadOffset_;
      if (t < begin_ || t > end_) continue;
      auto it = found.find({t, r.text});
      if (it != found.end())
        found.erase(it);
      else
        missing.emplace_back(t, r.text);
    }
  }
  for (const auto& m : missing) AddRow(table, static_cast<std::uint64_t>(m.first), m.second);
  {
    std::lock_guard<std::mutex> g(recentMutex_);
    readNotPushed_ = std::move(found);
    readNotPushedOffset_ = lastReadOffset_;
  }
  const int limit = static_cast<int>(RowLimit());
  if (table->rowCount() > limit) RemoveOldestRows(table, table->rowCount() - limit);
}

void IncidentsWidgetModel::OnPushedTraces(const std::vector<PushedTrace>& records, bool shown) {
  if (IsFilterActive()) return;
  for (const PushedTrace& r : records) AddTrace(r.time, r.text, shown);
}

}  // namespace ADMIN_WC
