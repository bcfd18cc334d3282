#include "instengine/task_actions.h"

#include "instengine/payload_actions.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "tasks/tasks.h"

namespace setup {

const char kUpdaterTaskName[] = "Vexlor For QRS Update Task";
const char kOtherUpdaterTaskName[] = "Vexlor For Exchange Update Task";

bool CreateUpdaterTask(const wstr& folder) {
  if (!IsBelowRuntimeRoot(folder)) {
    Log(kScopeInstallAction, LOG_ERROR, u"The task's folder '" + folder + u"' is not below the runtime root.");
    return false;
  }
  std::string program = FsPath(folder) + "/updsvc.sh";
  std::string error;
  if (!vxl::tasks::WriteHourlyTask(kUpdaterTaskName, 40, {program}, &error)) {
    Log(kScopeInstallAction, LOG_ERROR, Utf8ToWide("The update task is not written: " + error));
    return false;
  }
  if (!vxl::tasks::RunDetached({program})) Log(kScopeInstallAction, LOG_WARNING, u"The update task did not run.");
  return true;
}

void DeleteTask(const std::string& name) {
  if (vxl::tasks::TaskExists(name) && vxl::tasks::DeleteTask(name))
    Log(kScopeInstallAction, LOG_INFO, Utf8ToWide(name) + u" was deleted");
}

ActionResult AddUpdaterTaskAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"AddUpdaterTaskAction::Install");
  CreateUpdaterTask(context->settings()[u"installdirKVD"].AsString());
  return kCompletedResult;
}

ActionResult AddUpdaterTaskAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"AddUpdaterTaskAction::Uninstall");
  DeleteTask(kUpdaterTaskName);
  DeleteTask(kOtherUpdaterTaskName);
  return kCompletedResult;
}

}  // namespace setup
