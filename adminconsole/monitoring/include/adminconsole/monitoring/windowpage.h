// The controls that the incidents and quarantine pages share: a window of two dates and
// times with Refresh, a filter by one column with a mask and Apply, and the table.
#pragma once

#include <Wt/WFormWidgets.h>
#include <Wt/WValidator.h>

#include <cstdint>
#include <string>
#include <vector>

#include "adminconsole/monitoring/tablemodel.h"

namespace ADMIN_WC {

class WindowTablePage : public ViewWidget {
 public:
  // columnKeys: the filter selector's entries (index 0 filters the time text column).
  WindowTablePage(BackgroundTableModel* model, bool readOnly, std::vector<std::string> columnKeys, int timeTextColumn);

  void OnRefresh();
  void OnApplyFilter();
  void OnModelDone();
  int ComboIndexToColumn(int index) const { return index == 0 ? timeTextColumn_ : index; }
  int ColumnToComboIndex(int column) const { return column == timeTextColumn_ ? 0 : column; }

 protected:
  // Builds the layout with extra buttons after Refresh (row 0, from column 9 on).
  void CreateLayout(const std::vector<Wt::WWidget*>& extraButtons);
  // After the layout: the model's filter and read state shown on the page.
  void ShowModelState();
  // Starts a download of a resource of this session in the browser.
  void StartDownload(const std::string& url);

  BackgroundTableModel* model_;
  Wt::WApplication* app_;
  std::vector<std::string> columnKeys_;
  int timeTextColumn_;
  bool filterActive_ = false;
  Wt::WDatePicker* beginDate_;
  Wt::WLineEdit* beginTime_;
  Wt::WRegExpValidator* beginValidator_;
  Wt::WDatePicker* endDate_;
  Wt::WLineEdit* endTime_;
  Wt::WRegExpValidator* endValidator_;
  Wt::WPushButton* refresh_;
  Wt::WText* fieldNote_;  // why the window's fields were refused
  Wt::WComboBox* filterColumn_;
  Wt::WLineEdit* mask_;
  Wt::WPushButton* apply_;
  TableView* table_;
};

}  // namespace ADMIN_WC
