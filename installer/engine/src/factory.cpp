#include "instengine/factory.h"

#include "instengine/compatibility_check.h"
#include "instengine/dll_actions.h"
#include "instengine/exchange_actions.h"
#include "instengine/service_actions.h"
#include "instengine/shortcut_actions.h"
#include "instengine/start_actions.h"
#include "instengine/task_actions.h"
#include "instengine/firewall_actions.h"
#include "instengine/module_functions.h"
#include "instengine/payload_checks.h"
#include "instengine/payload_actions.h"
#include "instengine/payload_record.h"
#include "instengine/updater_actions.h"

namespace setup {

ClassFactory& ClassFactory::Instance() {
  static ClassFactory factory;
  return factory;
}

ClassFactory::ClassFactory() {
  RegisterCondition<AlwaysCondition>(u"AlwaysCondition");
  RegisterCondition<InstallOnlyCondition>(u"InstallOnlyCondition");
  RegisterCondition<InstallOrRemoveCondition>(u"InstallOrRemoveCondition");
  RegisterCondition<RunUpdaterCondition>(u"RunUpdaterCondition");
  RegisterCondition<RemoveOldKvdDbCondition>(u"RemoveOldKvdDbCondition");
  RegisterCondition<CheckOldSettingsCondition>(u"CheckOldSettingsCondition");
  RegisterCondition<InvertCondition<RunUpdaterCondition>>(u"InvertCondition<RunUpdaterCondition>");
  RegisterCondition<InvertCondition<InstallOrRemoveCondition>>(u"InvertCondition<InstallOrRemoveCondition>");
  RegisterCondition<InvertCondition<InstallOnlyCondition>>(u"InvertCondition<InstallOnlyCondition>");
  RegisterCondition<NotCondition<InstallOnlyCondition>>(u"NotCondition<InstallOnlyCondition>");
  RegisterAction<RunUpdaterAction>(u"RunUpdaterAction");
  RegisterAction<UnpackKVDQRSStuffAction>(u"UnpackKVDQRSStuffAction");
  RegisterAction<UnpackPluginStuffAction>(u"UnpackPluginStuffAction");
  RegisterAction<UnpackRepoAction>(u"UnpackRepoAction");
  RegisterAction<ExtractUpdaterAction>(u"ExtractUpdaterAction");
  RegisterAction<WriteRegistrySettingsForKVDQRSAction>(u"WriteRegistrySettingsForKVDQRSAction");
  RegisterAction<RegisterKVDQRSDLLAction>(u"RegisterKVDQRSDLLAction");
  RegisterAction<RegisterPluginDLLAction>(u"RegisterPluginDLLAction");
  RegisterAction<fwtoolAction>(u"fwtoolAction");
  RegisterAction<RegisterKVDQRSServicesAction>(u"RegisterKVDQRSServicesAction");
  RegisterAction<RemoveOldKvdDbAction>(u"RemoveOldKvdDbAction");
  RegisterAction<SetVXLSettingsAction>(u"SetVXLSettingsAction");
  RegisterAction<AddUpdaterTaskAction>(u"AddUpdaterTaskAction");
  RegisterAction<StartMSExchangeISServiceAction>(u"StartMSExchangeISServiceAction");
  RegisterAction<DisableEnableTransportAgentAction>(u"DisableEnableTransportAgentAction");
  RegisterCondition<DisableEnableTransportAgentCondition>(u"DisableEnableTransportAgentCondition");
  RegisterAction<CreateAdminConsoleShortcutAction>(u"CreateAdminConsoleShortcutAction");
  RegisterAction<CreateWebInterfaceShortcutAction>(u"CreateWebInterfaceShortcutAction");
  RegisterAction<CreateQuarantineShortcutAction>(u"CreateQuarantineShortcutAction");
  RegisterAction<StartKVDServiceAction>(u"StartKVDServiceAction");
  RegisterAction<StartKVDWCServiceAction>(u"StartKVDWCServiceAction");
  RegisterAction<StartSSMServiceAction>(u"StartSSMServiceAction");
  RegisterAction<StartComponentsHostServiceAction>(u"StartComponentsHostServiceAction");
  RegisterAction<StartScanningServiceAction>(u"StartScanningServiceAction");
  RegisterAction<StartRequestsQueueServiceAction>(u"StartRequestsQueueServiceAction");
  RegisterAction<StartISAFirewallAction>(u"StartISAFirewallAction");
  RegisterAction<StopISAFirewallAction>(u"StopISAFirewallAction");
  RegisterFunction(u"CompatibilityProductsCheckFunction", [](PluginData* c) {
    return std::unique_ptr<ModuleFunction>(new CompatibilityProductsCheckFunction(c));
  });
  RegisterFunction(u"FreeSpaceCheckFunction",
                   [](PluginData* c) { return std::unique_ptr<ModuleFunction>(new FreeSpaceCheckFunction(c)); });
}

void ClassFactory::RegisterAction(const wstr& name, ActionMaker make) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_.actions[name] = std::move(make);
}

void ClassFactory::RegisterCondition(const wstr& name, ConditionMaker make) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_.conditions[name] = std::move(make);
}

void ClassFactory::RegisterFunction(const wstr& name, FunctionMaker make) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_.functions[name] = std::move(make);
}

namespace {
template <typename M>
auto Make(std::mutex& mutex, const M& map, const wstr& name, PluginData* context)
    -> decltype(map.begin()->second(context)) {
  typename M::mapped_type make;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(name);
    if (it == map.end() || !it->second) return nullptr;
    make = it->second;
  }
  return make(context);
}
}  // namespace

std::unique_ptr<InstallAction> ClassFactory::MakeAction(const wstr& name, PluginData* context) const {
  return Make(mutex_, table_.actions, name, context);
}
std::unique_ptr<ExecutionCondition> ClassFactory::MakeCondition(const wstr& name, PluginData* context) const {
  return Make(mutex_, table_.conditions, name, context);
}
std::unique_ptr<ModuleFunction> ClassFactory::MakeFunction(const wstr& name, PluginData* context) const {
  return Make(mutex_, table_.functions, name, context);
}

ClassFactory::Table ClassFactory::Save() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_;
}

void ClassFactory::Restore(Table table) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_ = std::move(table);
}

}  // namespace setup
