// The quarantine for the quarantine page: one serialized way into the quarantine client of
// this machine, and the table model that lists it in the background.
#pragma once

#include <mutex>
#include <string>

#include "adminconsole/monitoring/tablemodel.h"
#include "quarantineclient/quarantiner.h"

namespace ADMIN_WC {

// The console's only user of the quarantine client: every request under one mutex, under
// the console's application code (10). Failures are traced, never thrown.
class CQuarantineProxy {
 public:
  CQuarantineProxy();
  virtual ~CQuarantineProxy() = default;
  static CQuarantineProxy& Instance();

  void GetQuarantinedList(QVN::QuarantinedList& list);
  // Restores a copy into the restore folder under a random name; true with the path when a
  // regular file now stands there.
  bool GetQuarantined(const std::string& id, const std::string& dir, std::string* path);
  void DeleteItem(const std::string& id);

 private:
  std::mutex lock_;
  QVN::CQuarantiner* quarantiner_;
};

class QuarantineWidgetModel : public BackgroundTableModel {
 public:
  enum Column { kTime = 0, kName, kSource, kDestination, kThreat, kSize, kProtocol, kId, kFileName, kTimeText, kColumns };

  explicit QuarantineWidgetModel(const MSSettingsClient& client);
  void Run() override;

  static Wt::WStandardItemModel* CreateTable();
  static void AddRow(Wt::WStandardItemModel* table, std::int64_t offset, const std::string& id,
                     const QVN::QuarantineItem& item);
  // Column 7 and 8 of a shown row.
  std::string GetItemId(int row) const { return GetData(row, kId); }
  std::string GetItemFileName(int row) const { return GetData(row, kFileName); }

 protected:
  // Called on the reading thread before each batch, with the rows added so far and no
  // lock held; nothing here.
  virtual void BeforeBatch(std::uint32_t rowsRead) { (void)rowsRead; }
};

}  // namespace ADMIN_WC
