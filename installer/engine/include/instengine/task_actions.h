// The hourly task that runs the installed updater's post-update ("updsvc.sh" of the
// store's folder), and its removal together with the other product's task.
#pragma once

#include "instengine/action.h"

namespace setup {

extern const char kUpdaterTaskName[];       // "Vexlor For QRS Update Task"
extern const char kOtherUpdaterTaskName[];  // "Vexlor For Exchange Update Task"

// Writes the task for folder/updsvc.sh and runs it once now; false (logged) when refused.
bool CreateUpdaterTask(const wstr& folder);
void DeleteTask(const std::string& name);

class AddUpdaterTaskAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class AddUpdaterTaskAction"; }
};

}  // namespace setup
