#include "instengine/action.h"

#include "instutils/log.h"
#include "instutils/paths.h"

namespace setup {

const wstr kScopeInstallAction = u"INSTALL_ACTION";

const ActionResult kCompletedResult{Completed, 0, wstr()};
const ActionResult kFailedNotCriticalResult{FailedNotCritical, 0, wstr()};
const ActionResult kCanceledByUserResult{CanceledByUser, 0, wstr()};
const ActionResult kNotCalledResult{NotCalled, 0, wstr()};

ActionResult MakeFailedResult(int error_code, const wstr& error_text) {
  SetSetupError(error_code, error_text);
  return ActionResult{Failed, error_code, error_text};
}

wstr NameFromClassName(const wstr& class_name) {
  size_t blank = class_name.find(u' ');
  return blank == wstr::npos ? class_name : class_name.substr(blank + 1);
}

wstr InstallAction::GetName() {
  if (name.empty()) name = NameFromClassName(ClassName());
  return name;
}

ActionResult InstallAction::Execute(ExecutionCondition* condition) {
  ActionResult result = kCompletedResult;
  bool remove = ParamUtils::IsRemoveMode(*context);
  if (condition->InstallTest() && !remove) {
    Log(scope, LOG_INFO, GetName() + u" execution started.");
    result = Install();
    if (result.status == Completed) state = 1;
    Log(scope, LOG_INFO, GetName() + u" execution complete.");
    return result;
  }
  if (condition->RemoveTest() && remove) {
    Log(scope, LOG_INFO, GetName() + u" execution started.");
    result = Uninstall();
    if (result.status == Completed) state = 2;
    Log(scope, LOG_INFO, GetName() + u" execution complete.");
    return result;
  }
  state = 0;
  return kNotCalledResult;
}

ActionResult InstallAction::Rollback() {
  Log(scope, LOG_INFO, GetName() + u" rollback started.");
  ActionResult result = kCompletedResult;
  if (state == 1) result = Uninstall();
  else if (state == 2) result = Install();
  Log(scope, LOG_INFO, GetName() + u" rollback complete.");
  return result;
}

bool ExecutionCondition::InstallTest() {
  if (installResult == -1 || evaluateEachTime) installResult = CheckInstall() ? 1 : 0;
  return installResult == 1;
}

bool ExecutionCondition::RemoveTest() {
  if (removeResult == -1 || evaluateEachTime) removeResult = CheckRemove() ? 1 : 0;
  return removeResult == 1;
}

bool AlwaysCondition::CheckInstall() { return true; }
bool AlwaysCondition::CheckRemove() { return true; }

bool InstallOnlyCondition::CheckInstall() { return ParamUtils::IsInstallMode(*context); }
bool InstallOnlyCondition::CheckRemove() { return false; }

bool InstallOrRemoveCondition::CheckInstall() {
  return ParamUtils::IsInstallMode(*context) || ParamUtils::IsRemoveMode(*context);
}
bool InstallOrRemoveCondition::CheckRemove() { return true; }

bool RunUpdaterCondition::CheckInstall() {
  return !ParamUtils::IsChangeMode(*context) && !ParamUtils::IsSwitchMode(*context);
}
bool RunUpdaterCondition::CheckRemove() { return true; }

bool RemoveOldKvdDbCondition::CheckInstall() {
  auto& s = context->settings();
  return s[u"isOldSettingsExist"] == u"yes" && s[u"applyExistingSettings"] == u"no";
}
bool RemoveOldKvdDbCondition::CheckRemove() { return false; }

bool CheckOldSettingsCondition::CheckInstall() {
  auto mode = context->settings()[param::INST_MODE];
  return mode == u"install" || mode == u"maintenance";
}
bool CheckOldSettingsCondition::CheckRemove() { return false; }

}  // namespace setup
