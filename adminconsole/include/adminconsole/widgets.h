// Widgets the console's pages share: the table with its column chooser, the upload button
// of the pages that import files, and the start page of a profile.
#pragma once

#include <Wt/WAbstractItemDelegate.h>
#include <Wt/WFileUpload.h>
#include <Wt/WTableView.h>

#include <cstdint>
#include <map>
#include <string>

#include "adminconsole/console.h"

namespace ADMIN_WC {

class TableView;

// Header cells that hand their mouse releases to the table.
class HeaderDelegate : public Wt::WItemDelegate {
 public:
  explicit HeaderDelegate(TableView* table);
  Wt::WWidget* update(Wt::WWidget* widget, const Wt::WModelIndex& index, int flags) override;

 private:
  TableView* table;
};

// The table of the list pages: alternating rows, the width shared by the visible columns by
// their weights, and a right click on a header that offers "Select Columns...". Its model is
// a WStandardItemModel or a WSortFilterProxyModel over one.
class TableView : public Wt::WTableView {
 public:
  TableView();
  ~TableView() override;
  // A column without a weight has weight 1; a column's first weight stays.
  void SetColumnWeight(int column, int weight);
  void layoutSizeChanged(int width, int height) override;
  void OnSelectColumns();
  void OnHeaderMouseUp(const Wt::WMouseEvent& event);

 private:
  int lastWidth = 0;
  int lastHeight = 0;
  std::map<int, int> columnWeights;
  HeaderDelegate* headerDelegate;
  Wt::WPopupMenu* menu_ = nullptr;
};

// What a page that imports files does with them.
class UploadHandler {
 public:
  virtual ~UploadHandler() = default;
  // The file lies in the server's spool file (removed with the upload control).
  virtual void OnFileUploaded(const std::string& spoolFileName, const Wt::WString& clientFileName) = 0;
  // The server refused a file of this size.
  virtual void OnFileTooLarge(std::int64_t size) = 0;
};

// A push button over a file upload: choosing a file sends it at once; after each result the
// button takes the next file. Under a disabled parent it does nothing.
class UploadButton : public Wt::WContainerWidget {
 public:
  UploadButton(UploadHandler* handler, const Wt::WString& caption, Wt::WContainerWidget* parent);
  Wt::WPushButton* Button() const { return button; }
  Wt::WFileUpload* Upload() const { return upload; }

 private:
  void Connect();
  void OnUploaded();
  void OnTooLarge(std::int64_t size);
  void Reset();

  UploadHandler* handler;
  Wt::WPushButton* button;
  Wt::WContainerWidget* uploadBox;
  Wt::WFileUpload* upload = nullptr;
  Wt::WFileUpload* retired_ = nullptr;
};

// The start page of a profile: Scanning, Antispam, Office control (firewall edition only)
// and Filtering.
class ProfileLinkList : public LinkList {
 public:
  ProfileLinkList(ViewEventListener* listener, bool readOnly);
};

}  // namespace ADMIN_WC
