/*
 * Reads the list of quarantined objects and turns it into the table behind the quarantine page.
 * Run fetches the whole list through the one CQuarantineProxy, keeps the objects whose shifted
 * time lies in the chosen window, up to the row limit, and hands the new table to FinishRead. Rows
 * are added in short batches between BeginBatch and EndBatch, so a read can be stopped between
 * them. The proxy puts its quarantine calls behind one mutex and traces failures instead of
 * passing them on.
 */
#include "adminconsole/monitoring/quarantinemodel.h"

#include <stdexcept>
#include <vector>

#include "adminconsole/monitoring/quarantinerestore.h"
#include "adminconsole/monitoring/statpaths.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"monitoring/quarantinemodel.cpp";

Wt::WStandardItem* Cell(const boost::any& v) {
  auto* item = new Wt::WStandardItem();
  item->setData(v, Wt::EditRole);
  return item;
}

Wt::WString Text(const std::string& s) { return Wt::WString::fromUTF8(s); }

// Runs a quarantine call; what it throws is traced as the model's error.
template <class F>
void TracingFailures(F call) {
  try {
    call();
  } catch (const QVN::CCommonEx& e) {
    TraceModelError(e.Text());
  } catch (const std::exception& e) {
    TraceModelError(e.what());
  } catch (...) {
    TraceModelError("Unknown fatal error!");
  }
}

}  // namespace

// If no quarantiner is given, the calls below do nothing: the list stays as it was and a restore
// returns false.
CQuarantineProxy::CQuarantineProxy() : quarantiner_(GetQuarantiner()) {
  if (quarantiner_) quarantiner_->SetApplication(VexlorScan_app_console);
}

CQuarantineProxy& CQuarantineProxy::Instance() {
  static CQuarantineProxy proxy;  // made once, also under concurrent first calls
  return proxy;
}

void CQuarantineProxy::GetQuarantinedList(QVN::QuarantinedList& list) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::CQuarantineProxy::GetQuarantinedList");
  std::lock_guard<std::mutex> g(lock_);
  TracingFailures([&] {
    if (quarantiner_) quarantiner_->GetQuarantinedList(list);
  });
}

bool CQuarantineProxy::GetQuarantined(const std::string& id, const std::string& dir, std::string* path) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::CQuarantineProxy::GetQuarantined");
  std::lock_guard<std::mutex> g(lock_);
  try {
    if (!quarantiner_) return false;
    std::string error;
    if (RestoreQuarantined(*quarantiner_, id, dir, *path, error)) return true;
    TraceModelError("The quarantined object " + id + " was not restored: " + error);
  } catch (const std::exception& e) {
    TraceModelError(e.what());
  } catch (...) {
    TraceModelError("Unknown fatal error!");
  }
  return false;
}

void CQuarantineProxy::DeleteItem(const std::string& id) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::CQuarantineProxy::DeleteItem");
  std::lock_guard<std::mutex> g(lock_);
  TracingFailures([&] {
    if (quarantiner_) quarantiner_->DeleteItem(id);
  });
}

// The base's table is replaced by one with this page's columns; both pointers must name it, and it
// becomes the proxy's source before the sort is set.
QuarantineWidgetModel::QuarantineWidgetModel(const MSSettingsClient& client) : BackgroundTableModel(client, kTimeText) {
  delete table_;
  table_ = shown_ = CreateTable();
  proxy_->setSourceModel(shown_);
  // The newest object first, by its stored time; a page built later keeps the order the
  // administrator chose.
  proxy_->sort(kTime, Wt::DescendingOrder);
}

Wt::WStandardItemModel* QuarantineWidgetModel::CreateTable() {
  auto* t = new Wt::WStandardItemModel();
  t->insertColumns(0, kColumns);
  static const char* const kCaptions[] = {"Datetime", "Name", "Source", "Destination", "Threat", "Size", "Protocol"};
  for (int c = 0; c < 7; ++c) t->setHeaderData(c, Wt::Horizontal, boost::any(Wt::WString::tr(kCaptions[c])));
  return t;
}

// The cells must be pushed in the order of the columns CreateTable makes. The parts come in
// another order: 0 is the name, 1 the threat, 2 the source, 3 the destination and 4 the protocol.
void QuarantineWidgetModel::AddRow(Wt::WStandardItemModel* table, std::int64_t offset, const std::string& id,
                                   const QVN::QuarantineItem& item) {
  std::vector<std::string> details(item.Parts.begin(), item.Parts.end());
  // Makes parts 0 to 4 present: an item with two parts gets three empty ones, which show as
  // Unresolved.
  details.resize(std::max<std::size_t>(details.size(), 5));
  auto orUnresolved = [](const std::string& v) { return v.empty() ? std::string("Unresolved") : v; };
  const std::int64_t t = static_cast<std::int64_t>(item.Time) + offset;
  std::vector<Wt::WStandardItem*> row;
  // The cell is unsigned, so a time shifted below zero is stored as 0: 3600 with an offset of
  // -7200 gives -3600, then 0.
  row.push_back(Cell(boost::any(static_cast<std::uint64_t>(t < 0 ? 0 : t))));
  row.push_back(Cell(boost::any(Text(details[0].empty() ? std::string("Unresolved name") : details[0]))));
  row.push_back(Cell(boost::any(Text(orUnresolved(details[2])))));
  row.push_back(Cell(boost::any(Text(orUnresolved(details[3])))));
  row.push_back(Cell(boost::any(Text(orUnresolved(details[1])))));
  row.push_back(Cell(boost::any(Text(ToDecimalText(item.Extra)))));
  row.push_back(Cell(boost::any(Text(orUnresolved(details[4])))));
  row.push_back(Cell(boost::any(Text(id))));
  row.push_back(Cell(boost::any(
      Text(QVN::StringHelpers::ConvertToNarrow(item.FileName, QVN::StringHelpers::GetUtf8Locale())))));
  row.push_back(Cell(boost::any(Text(FormatTableTime(t)))));
  table->appendRow(row);
}

void QuarantineWidgetModel::Run() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::QuarantineWidgetModel::Run");
  Wt::WStandardItemModel* table = nullptr;
  try {
    QVN::QuarantinedList list;
    CQuarantineProxy::Instance().GetQuarantinedList(list);
    table = CreateTable();
    const std::uint32_t total = static_cast<std::uint32_t>(list.size());
    if (total != 0) {
      TraceModelDebug("Quarantine model reinit is started: total " + std::to_string(total));
      const std::uint32_t limit = RowLimit();
      // Hours to seconds: an offset of 3 adds 10800. The window is compared with times shifted
      // this way.
      const std::int64_t offset = static_cast<std::int64_t>(GetServerTimeOffset()) * 3600;
      std::int64_t begin, end;
      {
        // Copied once under the lock, so a window changed during the read does not split this
        // table between two windows.
        std::shared_lock<std::shared_mutex> r(stateLock_);
        begin = begin_;
        end = end_;
      }
      std::uint32_t added = 0;
      auto it = list.begin();
      while (it != list.end() && added < limit) {
        TraceModelDebug("Reading Quarantine items..");
        BeforeBatch(added);
        std::int32_t state = kReading;
        // On shutdown the table is dropped and FinishRead is not called; on any other refusal the
        // rows read so far are still handed over.
        if (!BeginBatch(&state)) {
          if (state == kShutDown) {
            delete table;
            return;
          }
          TraceModelDebug("Quarantine model reinit is interrupted: read " + std::to_string(added));
          break;
        }
        try {
          // Ten rows a batch; objects outside the window are passed over.
          for (int n = 0; n < 10 && it != list.end() && added < limit; ++it) {
            const std::int64_t t = static_cast<std::int64_t>(it->second.Time) + offset;
            // Both bounds belong to the window. A skipped object counts towards neither the batch
            // nor the limit.
            if (t < begin || t > end) continue;
            AddRow(table, offset, it->first, it->second);
            ++added;
            ++n;
          }
        } catch (...) {
          // Closes the batch before the error leaves, so that a batch once begun is also ended.
          EndBatch();
          throw;
        }
        EndBatch();
      }
    }
  } catch (const QVN::CCommonEx& e) {
    TraceModelError(e.Text());
  } catch (const std::exception& e) {
    TraceModelError(e.what());
  } catch (...) {
    TraceModelError("Unknown fatal error!");
  }
  // Also reached after an error, with the rows read until then, or with null if no table had been
  // made.
  FinishRead(table, "Quarantine model reinit is completed.");
}

}  // namespace ADMIN_WC
