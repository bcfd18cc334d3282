#include "instengine/exchange_actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "instengine/setup_helpers.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/registry.h"
#include "instutils/system.h"

namespace setup {

namespace {

std::mutex g_transport_lock;
wstr g_transport;

bool Exists(const wstr& path) {
  struct stat st;
  return ::stat(FsPath(path).c_str(), &st) == 0;
}

const wstr kAntiSpam = u"Vexlor AntiSpam Agent", kAntiVirus = u"Vexlor AntiVirus Agent";

}  // namespace

bool FindExchangeSetup(wstr* version, wstr* folder) {
  static const struct {
    const char16_t *key, *value, *name;
  } kRows[] = {
      {u"SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup", u"MsiInstallPath", u"Exchange2013"},
      {u"SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup", u"MsiInstallPath", u"Exchange2010"},
      {u"SOFTWARE\\Microsoft\\Exchange\\v8.0\\Setup", u"MsiInstallPath", u"Exchange2007"},
      {u"SOFTWARE\\Microsoft\\Exchange\\Setup", u"Services", u"Exchange2003"},
  };
  for (size_t i = 0; i < 4; ++i) {
    wstr text;
    if (!RegistryIsValueExist(kRows[i].key, kRows[i].value, false) ||
        RegistryGetValue(HKEY_LOCAL_MACHINE, kRows[i].key, kRows[i].value, &text, false) != 0)
      continue;
    if (i < 3 && text.size() > 3 && (text.back() == u'\\' || text.back() == u'/')) text.pop_back();
    *version = kRows[i].name;
    *folder = text;
    return true;
  }
  return false;
}

wstr GetPathToExchange(PluginData* context) {
  ScopeTracer t(kScopeInstallAction, u"GetPathToExchange");
  wstr set = context->settings()[u"exchangeInstallPath"].AsString();
  if (!set.empty()) return set;
  wstr version, folder;
  return FindExchangeSetup(&version, &folder) ? folder : wstr();
}

wstr GetTransportServiceName() {
  std::lock_guard<std::mutex> lock(g_transport_lock);
  if (g_transport.empty())
    for (const wstr name : {u"MSExchangeTransport", u"MSExchangeFrontEndTransport"})
      if (IsServiceExist(name)) {
        g_transport = name;
        break;
      }
  return g_transport;
}

bool IsFrontEndTransport() { return GetTransportServiceName() == u"MSExchangeFrontEndTransport"; }

ExchangeShellScript FindExchangeShellScript(PluginData* context) {
  ExchangeShellScript s;
  wstr base = GetPathToExchange(context);
  s.path = base + u"/bin/RemoteExchange.ps1";
  if (!Exists(s.path)) {
    s.path = base + u"/bin/Exchange.ps1";
    s.oldShell = true;
  }
  return s;
}

wstr BuildExchangeShellCommands(const ExchangeShellScript& script) {
  wstr out;
  if (IsFrontEndTransport()) out += u"Add-PSSnapin Microsoft.Exchange.Management.PowerShell.SnapIn; ";
  if (!script.oldShell) out += u"Connect-ExchangeServer -auto; ";
  return out;
}

wstr BuildExchangeShellPrefix(PluginData* context, const ExchangeShellScript& script, bool keep_open) {
  wstr text;
  if (script.oldShell) text = u"-PSConsoleFile \"" + GetPathToExchange(context) + u"/bin/exshell.psc1\" ";
  if (keep_open) text += u"-noexit ";
  return text + u"-command \"&{. '" + script.path + u"'; " + BuildExchangeShellCommands(script);
}

wstr BuildTransportAgentArguments(PluginData* context, bool enable) {
  bool keep_open = context->settings()[u"isNoExitChecked"] == u"yes";
  const wstr verb = enable ? u"Enable-TransportAgent '" : u"Disable-Transportagent '";
  wstr text = BuildExchangeShellPrefix(context, FindExchangeShellScript(context), keep_open);
  text += verb + kAntiSpam + u"'; ";
  if (!IsFrontEndTransport()) text += verb + kAntiVirus + u"'; ";
  return text + u"}\"";
}

wstr GetProductSettingsKey(PluginData* context) {
  return kSetupRegistryBranch + u"\\" + context->settings()[param::PRODUCT_NAME].AsString() + u"\\Settings";
}

bool SetPowerShellFailFlag(PluginData* context) {
  return RegistrySetPowerShellFailFlag(GetProductSettingsKey(context)) == 0;
}

bool ResetPowerShellFailFlag(PluginData* context) {
  return RegistryDeleteValue(GetProductSettingsKey(context), u"powershell_fail_flag", false) == 0;
}

bool CheckPowerShellFailFlag(PluginData* context) {
  return RegistryIsValueExist(GetProductSettingsKey(context), u"powershell_fail_flag", false);
}

namespace {

// The server's shell: "powershell" of the system folder; nothing runs without it.
ActionResult RunAgents(PluginData* context, bool enable) {
  wstr shell = GetSystemDir() + u"/powershell";
  wstr args = BuildTransportAgentArguments(context, enable);
  uint32_t code = 0;
  bool ran = ::access(FsPath(shell).c_str(), X_OK) == 0 &&
             (ExecuteWithExitCode(shell, args, args, &code) || code != 0);
  if (ran) {
    ResetPowerShellFailFlag(context);
    return kCompletedResult;
  }
  Log(kScopeInstallAction, LOG_ERROR, u"PowerShellExec failed.");
  SetPowerShellFailFlag(context);
  return kFailedNotCriticalResult;
}

ActionResult NetInformationStore(PluginData* context, const wstr& verb) {
  wstr net = context->settings()[u"installdirKVD"].AsString() + u"/net";
  uint32_t code = 0;
  bool ran = Exists(net) && (ExecuteWithExitCode(net, verb + u" \"MSExchangeIS\"", verb + u" \"MSExchangeIS\"", &code) ||
                             code != 0);
  return ran ? kCompletedResult : kFailedNotCriticalResult;
}

}  // namespace

ActionResult DisableEnableTransportAgentAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"DisableEnableTransportAgentAction::Install");
  return RunAgents(context, true);
}

ActionResult DisableEnableTransportAgentAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"DisableEnableTransportAgentAction::Uninstall");
  return RunAgents(context, false);
}

ActionResult StartMSExchangeISServiceAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"StartMSExchangeISServiceAction::Install");
  return NetInformationStore(context, u"start");
}

ActionResult StartMSExchangeISServiceAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"StartMSExchangeISServiceAction::Uninstall");
  return NetInformationStore(context, u"stop");
}

}  // namespace setup
