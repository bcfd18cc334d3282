// The versions page of a host: the components' versions and the virus bases from the
// scanning service's version report, and the update task of this machine.
#pragma once

#include <Wt/WFormWidgets.h>

#include <mutex>
#include <string>
#include <vector>

#include "adminconsole/console.h"
#include "adminconsole/monitoring/panel.h"

namespace ADMIN_WC {

class VersionWidget : public ViewWidget, public MSSettingsClient {
 public:
  VersionWidget(const MSSettingsClient& client, bool readOnly);

  void FillData();
  // True when the task has finished and its result is shown; false while it runs or
  // when the page could not be updated.
  bool CheckUpdateTask();
  void OnStart();

 private:
  void CreateLayout();

  CollapsiblePanel* productPanel;
  CollapsiblePanel* basesPanel;
  CollapsiblePanel* taskPanel;
  std::vector<Wt::WText*> productValues;  // six rows
  std::vector<Wt::WText*> baseValues;     // records, last update
  Wt::WSelectionBox* basesList;
  Wt::WText* statusLabel;
  Wt::WText* actionLink;
  Wt::WText* rebootNotice;
  Wt::WApplication* app;
  std::string rebootKeyPath;
  std::mutex lock;
  bool idle = true;
};

}  // namespace ADMIN_WC
