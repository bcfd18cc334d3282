// The actions on a host that also runs the product family's mail-server plug-in: its
// information store service stopped and started, its two transport agents disabled and
// enabled through the server's management shell. Without the shell the agent action
// fails not critically and sets the shell fail flag.
#pragma once

#include "instengine/action.h"

namespace setup {

bool FindExchangeSetup(wstr* version, wstr* folder);
wstr GetPathToExchange(PluginData* context);
// The first of the two transport services that exists, held for the process once found.
wstr GetTransportServiceName();
bool IsFrontEndTransport();

struct ExchangeShellScript {
  wstr path;
  bool oldShell = false;
};
ExchangeShellScript FindExchangeShellScript(PluginData* context);
wstr BuildExchangeShellCommands(const ExchangeShellScript& script);
wstr BuildExchangeShellPrefix(PluginData* context, const ExchangeShellScript& script, bool keep_open);
// The shell's whole argument text for enabling (or disabling) the agents.
wstr BuildTransportAgentArguments(PluginData* context, bool enable);

// The product settings key of the setting "productName" and the shell fail flag in it.
wstr GetProductSettingsKey(PluginData* context);
bool SetPowerShellFailFlag(PluginData* context);
bool ResetPowerShellFailFlag(PluginData* context);
bool CheckPowerShellFailFlag(PluginData* context);

class StartMSExchangeISServiceAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class StartMSExchangeISServiceAction"; }
};

class DisableEnableTransportAgentAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class DisableEnableTransportAgentAction"; }
};

class DisableEnableTransportAgentCondition : public ExecutionCondition {
 public:
  using ExecutionCondition::ExecutionCondition;
  bool CheckInstall() override { return true; }
  bool CheckRemove() override { return CheckInstall(); }
  wstr ClassName() const override { return u"class DisableEnableTransportAgentCondition"; }
};

}  // namespace setup
