#include "instengine/firewall_actions.h"

#include "instengine/setup_helpers.h"
#include "instengine/payload_record.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/system.h"
#include "instwizard/gui_interface.h"

namespace setup {

fwtoolAction::fwtoolAction(PluginData* context)
    : InstallAction(context), installArgument(u"\"" + GetCommonAppDataDir() + u"/Vexlor/Updater/etc\"") {}

ActionResult fwtoolAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"fwtoolAction::Install");
  return RunInstallDirProgram(context, program, u"-i " + installArgument, u"-i " + installArgument, nullptr) ? kCompletedResult
                                                                          : kFailedNotCriticalResult;
}

ActionResult fwtoolAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"fwtoolAction::Uninstall");
  return RunInstallDirProgram(context, program, u"-u", u"-u", nullptr) ? kCompletedResult : kFailedNotCriticalResult;
}

namespace {

// A host without a firewall service (the checks allow a removal then) has nothing to
// start or stop.
bool NoFirewallService(const wstr& name) {
  if (!name.empty()) return false;
  Log(kScopeInstallAction, LOG_WARNING, u"No firewall service on this host: nothing to start or stop.");
  return true;
}

ActionResult StartFirewall() {
  wstr name = GetFirewallServiceName();
  if (NoFirewallService(name)) return kCompletedResult;
  return StartService(name) ? kCompletedResult : kFailedNotCriticalResult;
}

ActionResult StopFirewall() {
  wstr name = GetFirewallServiceName();
  if (NoFirewallService(name)) return kCompletedResult;
  PluginGUIInterface* gui = GetGUI();
  bool canceled = false;
  auto keep_waiting = [&] {
    canceled = canceled || (gui && gui->IsCancelRequested());
    return !canceled;
  };
  if (StopService(keep_waiting, name)) return kCompletedResult;
  if (canceled || (gui && gui->IsCancelRequested())) return kCanceledByUserResult;
  return MakeFailedResult(220, u"Stop " + name + u" service failed.");
}

}  // namespace

ActionResult StartISAFirewallAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"StartISAFirewallAction::Install");
  return StartFirewall();
}

ActionResult StartISAFirewallAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"StartISAFirewallAction::Uninstall");
  return StopFirewall();
}

ActionResult StopISAFirewallAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"StopISAFirewallAction::Install");
  return StopFirewall();
}

ActionResult StopISAFirewallAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"StopISAFirewallAction::Uninstall");
  return StartFirewall();
}

}  // namespace setup
