#include "instengine/module_functions.h"

#include "instengine/factory.h"
#include "instutils/log.h"

namespace setup {

const wstr kScopeModuleFunction = u"MODULE_FUNCTION";

wstr ModuleFunction::GetName() {
  if (name.empty()) name = NameFromClassName(ClassName());
  return name;
}

ModuleFunctionList::~ModuleFunctionList() { ClearModuleFunctions(this); }

bool BuildModuleFunctions(ModuleFunctionList* list) {
  static const struct {
    const char16_t* function;
    const char16_t* condition;
  } kList[] = {
      {u"DisableRunningDistribCopiesFunction", u"AlwaysCondition"},
      {u"CompatibilityProductsCheckFunction", u"AlwaysCondition"},
      {u"CheckKVDQRSFunction", u"AlwaysCondition"},
      {u"AdminPrivilegesCheckFunction", u"AlwaysCondition"},
      {u"OsRequirementsCheckFunction", u"InstallOnlyCondition"},
      {u"CheckWindowsBitnessFunction", u"InstallOnlyCondition"},
      {u"FindBigProductFunction", u"AlwaysCondition"},
      {u"FreeSpaceCheckFunction", u"InstallOnlyCondition"},
      {u"CheckOldSettingsFunction", u"CheckOldSettingsCondition"},
      {u"CompareRepoTimestampFunction", u"AlwaysCondition"},
      {u"MaintenanceModeCheckFunction", u"NotCondition<InstallOnlyCondition>"},
      {u"PowerShellFailAttentionFunction", u"NotCondition<InstallOnlyCondition>"},
  };
  ClearModuleFunctions(list);
  auto& factory = ClassFactory::Instance();
  for (const auto& row : kList) {
    auto function = factory.MakeFunction(row.function, list->context);
    auto condition = factory.MakeCondition(row.condition, list->context);
    if (!function || !condition) {
      Log(kScopePreInstall, LOG_ERROR,
          u"No constructor for the class " + wstr(function ? row.condition : row.function) + u".");
      ClearModuleFunctions(list);
      return false;
    }
    list->pairs.emplace_back(std::move(function), std::move(condition));
  }
  list->built = true;
  return true;
}

int RunModuleFunctions(ModuleFunctionList* list) {
  if (!list->built && !list->pairs.empty()) return 1;
  for (auto& pair : list->pairs) {
    const wstr name = pair.first->GetName();
    Log(kScopePreInstall, LOG_INFO, name + u" module function starting...");
    int result = pair.second->InstallTest() ? pair.first->Action() : NotCalled;
    switch (result) {
      case Completed: Log(kScopePreInstall, LOG_INFO, name + u" module function completed."); break;
      case Failed: Log(kScopePreInstall, LOG_ERROR, name + u" module function failed."); return 1;
      case FailedNotCritical:
        Log(kScopePreInstall, LOG_WARNING, name + u" module function failed (not critical).");
        break;
      case CanceledBySetup:
        Log(kScopePreInstall, LOG_INFO, name + u" module function canceled the installation (by setup).");
        return 2;
      case CanceledByUser:
        Log(kScopePreInstall, LOG_INFO, name + u" module function canceled the installation (by user).");
        return 3;
      case NotCalled: Log(kScopePreInstall, LOG_INFO, name + u" module function not called."); break;
      default:
        Log(kScopePreInstall, LOG_WARNING, name + u" module function return code = " + IntToString(result));
    }
  }
  return 0;
}

void ClearModuleFunctions(ModuleFunctionList* list) {
  for (auto& pair : list->pairs) {
    pair.first.reset();
    pair.second.reset();
  }
  list->pairs.clear();
  list->built = false;
}

}  // namespace setup
