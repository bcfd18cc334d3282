// The scanning page of a profile (node kind 3, "Profiles/NAME/Scanning"): how the
// scanning service checks objects and what it does with what it finds.
#pragma once

#include <Wt/WFormWidgets.h>
#include <Wt/WWidget.h>

#include <string>

#include "adminconsole/console.h"
#include "adminconsole/policy/filterstore.h"
#include "adminconsole/policy/pagesupport.h"

namespace ADMIN_WC {

class MacrosWidget;

class ScanningWidget : public ViewWidget, public MSSettingsClient {
 public:
  ScanningWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly);
  ~ScanningWidget() override;

  void FillData();
  void OnSave();

  const std::string& ProfileName() const { return profile_; }
  std::string SettingPath(const char* subPath) const;
  bool LoadFailed() const { return loadFailed_; }
  Wt::WComboBox* infected() const { return infected_; }
  Wt::WComboBox* suspicious() const { return suspicious_; }
  Wt::WComboBox* curable() const { return curable_; }
  Wt::WLineEdit* timeout() const { return timeout_; }

 private:
  void BuildLayout();
  void CheckTimeout();
  // "Move to quarantine", "Delete", with skip "Skip", and "Save in archive" where the
  // mail-server edition is installed.
  void FillActions(Wt::WComboBox* list, bool withSkip);
  CAppSettings Settings() const;

  std::string profile_;
  Wt::WText* status_;
  Wt::WCheckBox* heuristic_;
  Wt::WCheckBox* archives_;
  Wt::WCheckBox* containers_;
  Wt::WCheckBox* cryptedBad_;
  Wt::WLineEdit* timeout_;
  Wt::WText* timeoutNote_;  // why the typed time-out is refused
  Wt::WCheckBox* classes_[5];
  Wt::WComboBox* infected_;
  Wt::WComboBox* curable_;
  Wt::WComboBox* suspicious_;
  Wt::WLineEdit* suffix_;
  MacrosWidget* body_;
  Wt::WPushButton* save_;
  // What the load showed: a save writes only the settings whose control the user changed.
  LoadedValues read_;
  int infectedIndex_ = -1, curableIndex_ = -1, suspiciousIndex_ = -1;
  std::int32_t infectedCode_ = 0, curableCode_ = 0, suspiciousCode_ = 0;  // the codes the boxes showed
  bool classChecked_[5] = {};
  std::string timeoutText_;
  bool loadFailed_ = false;
};

}  // namespace ADMIN_WC
