// The counters page of a host: the scanning service's and the request queue's
// statistics for one period and aggregate, refreshed on request, with Clear.
#pragma once

#include <Wt/WDialog.h>

#include <string>
#include <vector>

#include "adminconsole/console.h"
#include "adminconsole/monitoring/panel.h"
#include "adminconsole/monitoring/statpaths.h"

namespace ADMIN_WC {

class StatisticsWidget : public ViewWidget, public MSSettingsClient {
 public:
  StatisticsWidget(const MSSettingsClient& client, bool readOnly);
  ~StatisticsWidget() override;

  void FillData();
  void FillTypeList();
  std::string GetVariableSuffix() const;
  // The period, the type and the three aggregates chosen.
  std::vector<int> Choices() const override;
  void Choose(const std::vector<int>& choices) override;

 private:
  void ShowStoreState(bool unreadable);
  void CreateLayout();
  void OnPeriodChanged();
  void OnSelectionChanged();
  void OnClear();
  StatSelection Selection() const;
  Wt::WText* ValueLabel(const StatVariable& v) const;
  CollapsiblePanel* MakePanel(StatPanel panel, std::vector<Wt::WText*>* values);

  Wt::WComboBox* typeBox;
  Wt::WComboBox* periodBox;
  Wt::WMessageBox* clearQuestion_ = nullptr;  // the open question of Clear
  CollapsiblePanel* loadPanel;
  std::vector<Wt::WText*> loadValues;
  Wt::WComboBox* aggregateBoxes[3];
  CollapsiblePanel* resultPanel;
  std::vector<Wt::WText*> resultValues;
  CollapsiblePanel* actionPanel;
  std::vector<Wt::WText*> actionValues;
  CollapsiblePanel* infectionPanel;
  std::vector<Wt::WText*> infectionValues;
  bool urlCategories = false;
  CollapsiblePanel* urlPanel = nullptr;
  std::vector<Wt::WText*> urlValues;
  Wt::WPushButton* clearButton;
  Wt::WPushButton* refreshButton;
  Wt::WText* status_ = nullptr;  // says when the store does not answer
};

}  // namespace ADMIN_WC
