// The quarantine page: the quarantined objects of this machine in a sortable, filtered
// table; on pages that may change settings a right click offers Restore (one object, sent
// to the browser once) and Delete (after a question).
#pragma once

#include <Wt/WResource.h>

#include <mutex>

#include "adminconsole/monitoring/quarantinemodel.h"
#include "adminconsole/monitoring/windowpage.h"

namespace ADMIN_WC {

// Sends the restored copy of this page's last restore once, then removes it.
class DownloadResource : public Wt::WResource {
 public:
  DownloadResource() = default;
  ~DownloadResource() override;
  // The copy to send next (a file of the restore folder) and the name it is saved under.
  void SetFile(const std::string& path, const std::string& name);
  void handleRequest(const Wt::Http::Request& request, Wt::Http::Response& response) override;

 private:
  std::mutex lock_;
  std::string path_;
};

class QuarantineWidget : public WindowTablePage {
 public:
  QuarantineWidget(const NodeData& node, QuarantineWidgetModel* model, bool readOnly);
  // The resource goes first: a copy not fetched is removed with it.
  ~QuarantineWidget() override;

  void OnItemMouseEvent(const Wt::WModelIndex& index, const Wt::WMouseEvent& event);
  void OnRestore(const std::string& id, const std::string& fileName);
  void OnDelete(const std::vector<std::string>& ids);
  // The questions before them: Restore says what it does with the object and that it is
  // infected; Delete names the objects it removes.
  void AskRestore(const std::string& id, const std::string& fileName, const std::string& threat);
  void AskDelete(const std::vector<std::string>& ids, const std::vector<std::string>& names);

  // The restore folder: "restore" beside the document root.
  static std::string RestoreFolder();
  // Removes what earlier runs left in the restore folder.
  static void RemoveLeftovers();

 private:
  QuarantineWidgetModel* quarantine_;
  DownloadResource* resource_;
  Wt::WPopupMenu* menu_ = nullptr;
  Wt::WDialog* question_ = nullptr;  // the open question of Restore or Delete
};

}  // namespace ADMIN_WC
