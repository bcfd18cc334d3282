// The host's notification templates: one text with macros and one switch per type.
#pragma once
#include <Wt/WFormWidgets.h>
#include <Wt/WWidget.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "adminconsole/console.h"
#include "adminconsole/policy/pagesupport.h"
#include "adminconsole/policy/macros.h"
#include "adminconsole/policy/macroswidget.h"

namespace ADMIN_WC {

class NotificationsWidget : public ViewWidget, public MSSettingsClient {
 public:
  struct Template {
    bool enabled = false;
    std::string text;  // UTF-8
    std::int32_t mask = 0;
  };

  // office: whether the firewall edition's key is installed (its type is listed then).
  NotificationsWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly, bool office);
  ~NotificationsWidget() override;

  const std::map<std::string, Template>& templates() const { return table_; }
  const std::string& currentType() const { return current_; }

 private:
  void FillData();
  void OnSave();
  void Write();
  void BuildLayout();
  void OnTypeChanged();
  void OnEnableClicked();

  Wt::WComboBox* combo_;
  Wt::WCheckBox* enable_;
  Wt::WGroupBox* textGroup_;
  MacrosWidget* macros_;
  Wt::WPushButton* save_;
  Wt::WText* status_;
  std::map<std::string, Template> table_;
  std::vector<std::string> keys_;  // the type keys in the combo box's order
  std::string current_;
  bool office_;
  LoadedValues read_;  // the values as loaded: a save writes only those that changed
  bool loaded_ = false;
  Wt::WMessageBox* question_ = nullptr;
};

}  // namespace ADMIN_WC
