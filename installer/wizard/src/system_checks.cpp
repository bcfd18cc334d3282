#include "instwizard/system_checks.h"

#include "instengine/exchange_actions.h"
#include "instengine/factory.h"
#include "instengine/payload_record.h"
#include "instengine/start_actions.h"
#include "instutils/localizer.h"
#include "instutils/log.h"
#include "instutils/setup_utils.h"
#include "instutils/system.h"
#include "instutils/trusted_mutex.h"
#include "instwizard/gui_interface.h"
#include "registry/registry.h"
#include "win/messages.h"

namespace setup {
namespace {

constexpr unsigned kOkOnly = 0;

wstr Setting(PluginData* c, const char16_t* key) { return c->settings().Get(key).AsString(); }

}  // namespace

int DisableRunningDistribCopiesFunction::Action() {
  ScopeTracer t(scope, u"DisableRunningDistribCopiesFunction::Action()");
  if (!IsInstallationAlreadyRunning()) {
    Log(scope, LOG_INFO, u"Another installation is not present.");
    return t.SetResult(Completed);
  }
  Log(scope, LOG_ERROR, u"Another installation is already running.");
  if (!ParamUtils::IsSilent(*context)) {
    wstr text;
    if (!context->localizer || !context->localizer->Translate(u"ALREADY_RUNNING_DIALOG_TEXT", &text)) text.clear();
    ShowMessageBoxText(nullptr, text, Setting(context, u"productName"), kOkOnly);
  }
  return t.SetResult(CanceledBySetup);
}

int AdminPrivilegesCheckFunction::Action() {
  ScopeTracer t(scope, u"AdminPrivilegesCheckFunction::Action()");
  if (IsUserAdmin()) {
    Log(scope, LOG_INFO, u"Member of the Administrators local group");
    return t.SetResult(Completed);
  }
  Log(scope, LOG_ERROR, u"Not a member of the Administrators local group.");
  if (PluginGUIInterface* gui = GetGUI()) gui->ShowAdminPrivError();
  return t.SetResult(Failed);
}

bool IsWorkstationVersionSupported(const OSVERSIONINFOEXW& v) {
  SYSTEM_INFO_LITE si;
  if (TryGetNativeSystemInfo(&si) && v.dwMajorVersion == 5 && v.dwMinorVersion == 2 &&
      v.wProductType == VER_NT_WORKSTATION && si.wProcessorArchitecture == 9)
    return false;
  if (v.dwMajorVersion == 5 && (v.dwMinorVersion == 1 || v.dwMinorVersion == 2)) return v.wServicePackMajor >= 2;
  return v.dwMajorVersion >= 6;
}

bool IsServerVersionSupported(const OSVERSIONINFOEXW& v) {
  if (GetSystemArchitecture() == u"x64") return v.dwMajorVersion >= 6;
  return v.dwMajorVersion >= 6 || (v.dwMajorVersion == 5 && v.dwMinorVersion >= 2 && v.wServicePackMajor >= 1);
}

bool IsWindowsVersionSupported() {
  const wstr scope = kScopeModuleFunction;
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExW(&v)) {
    Log(scope, LOG_ERROR, u"GetVersionEx failed.");
    Log(scope, LOG_ERROR, vxl::SystemMessage(GetLastError()));
    return false;
  }
  Log(scope, LOG_INFO, u"OS Version: " + GetOsName(v));
  Log(scope, LOG_INFO, u"OS Bitness: " + GetSystemArchitecture());
  Log(scope, LOG_INFO, u"Service Pack: " + Utf8ToWide(std::to_string(v.wServicePackMajor) + "." +
                                                      std::to_string(v.wServicePackMinor)));
  if (v.wProductType == VER_NT_WORKSTATION) {
    Log(scope, LOG_INFO, u"osvi.wProductType == VER_NT_WORKSTATION");
    return IsWorkstationVersionSupported(v);
  }
  Log(scope, LOG_INFO, u"osvi.wProductType != VER_NT_WORKSTATION");
  return IsServerVersionSupported(v);
}

int OsRequirementsCheckFunction::Action() {
  ScopeTracer t(scope, u"OsRequirementsCheckFunction::Action()");
  if (IsWindowsVersionSupported()) return t.SetResult(Completed);
  Log(scope, LOG_ERROR, u"Not supported Windows version.");
  if (PluginGUIInterface* gui = GetGUI()) gui->ShowIncompatibleOsError();
  return t.SetResult(Failed);
}

int CheckWindowsBitnessFunction::Action() {
  ScopeTracer t(scope, u"CheckWindowsBitnessFunction::Action()");
  if (CheckISADistribBitness(context->settings())) return t.SetResult(Completed);
  Log(scope, LOG_ERROR, u"Uncompatible OS for this distrib.");
  if (PluginGUIInterface* gui = GetGUI()) gui->ShowWrongOsBitnessError();
  return t.SetResult(Failed);
}

int FindBigProductFunction::Action() {
  ScopeTracer t(scope, u"FindISAFunction::Action()");
  if (FindISA(context)) return t.SetResult(Completed);
  Log(scope, LOG_ERROR, wstr(u"ISA") + u" not found.");
  if (ParamUtils::IsInstallMode(*context)) {
    if (PluginGUIInterface* gui = GetGUI()) gui->ShowIsaNotFoundError();
    return t.SetResult(Failed);
  }
  return t.SetResult(Completed);
}

bool ReadInstalledDistribVersion(const wstr& product_name, wstr* version) {
  const wstr key = u"SOFTWARE\\Vexlor\\Setup\\" + product_name + u"\\Settings";
  HKEY h = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h);
  DWORD type = 0, size = 0;
  if (rc == ERROR_SUCCESS) rc = RegQueryValueExW(h, u"distribVersion", nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND || rc == 2) {
    if (h) RegCloseKey(h);
    Log(kScopeModuleFunction, LOG_INFO, wstr(u"distribVersion") + u" does not exists for " + product_name);
    return false;
  }
  std::vector<BYTE> data(size + 2, 0);
  if (rc == ERROR_SUCCESS) rc = RegQueryValueExW(h, u"distribVersion", nullptr, &type, data.data(), &size);
  if (h) RegCloseKey(h);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    Log(kScopeModuleFunction, LOG_ERROR, vxl::SystemMessage(rc != ERROR_SUCCESS ? static_cast<DWORD>(rc) : 13));
    return false;
  }
  version->clear();
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (!c) break;
    version->push_back(c);
  }
  return true;
}

bool IsSharepointProduct(PluginData* c) { return Setting(c, u"productName") == u"Vexlor for Microsoft Sharepoint"; }
bool IsExchangeProduct(PluginData* c) { return Setting(c, u"productName") == u"Vexlor for Microsoft Exchange"; }

bool RemoveOldVersion(PluginData* context, const wstr& product_guid) {
  ScopeTracer t(kScopeModuleFunction, u"RemoveOldVersion");
  PluginGUIInterface* gui = GetGUI();
  if (!gui || !gui->ShowOldSetupVersionError()) return t.SetResult(false);
  RemoveWithUninstallString(product_guid, false);
  ScheduleStartSetupAfterReboot(Setting(context, u"distribpath"));
  return t.SetResult(true);
}

int MaintenanceModeCheckFunction::Action() {
  ScopeTracer t(scope, u"MaintenanceModeCheckFunction::Action()");
  wstr installed;
  if (!ReadInstalledDistribVersion(Setting(context, u"productName"), &installed)) {
    Log(scope, LOG_WARNING, u"Cannot get installed distrib version.");
    return t.SetResult(Completed);
  }
  Log(scope, LOG_INFO, u"found distrib version: " + installed);
  wstr current = Setting(context, u"distribVersion");
  if (Setting(context, u"isInstallKVD") == u"yes" && !ParamUtils::IsRemoveMode(*context)) {
    context->settings().Set(param::INST_MODE, u"install");
    return t.SetResult(Completed);
  }
  if (installed.size() == 10) {
    installed.insert(6, u"0");
    Log(scope, LOG_INFO, u"fixed found distrib version: " + installed);
  }
  Log(scope, LOG_INFO, u"current distrib version: " + current);
  int cmp = current.compare(installed);
  if (cmp == 0) {
    Log(scope, LOG_INFO, u"Distrib versions are equal.");
    return t.SetResult(Completed);
  }
  if (cmp < 0) {
    Log(scope, LOG_INFO, u"Newer version is installed.");
    if (PluginGUIInterface* gui = GetGUI()) gui->ShowNewVersionFoundError();
    return t.SetResult(CanceledBySetup);
  }
  Log(scope, LOG_INFO, u"Older version is installed.");
  return t.SetResult(RemoveOldVersion(context, Setting(context, u"productGUID")) ? CanceledByUser : CanceledBySetup);
}

int PowerShellFailAttentionFunction::Action() {
  ScopeTracer t(scope, u"PowerShellFailAttentionFunction::Action()");
  if (CheckPowerShellFailFlag(context))
    if (PluginGUIInterface* gui = GetGUI()) gui->ShowPowerShellFailAttention();
  return t.SetResult(Completed);
}

void RegisterSystemChecks() {
  auto& f = ClassFactory::Instance();
#define VXL_REGISTER(Name) \
  f.RegisterFunction(u"" #Name, [](PluginData* c) { return std::unique_ptr<ModuleFunction>(new Name(c)); });
  VXL_REGISTER(DisableRunningDistribCopiesFunction)
  VXL_REGISTER(AdminPrivilegesCheckFunction)
  VXL_REGISTER(OsRequirementsCheckFunction)
  VXL_REGISTER(CheckWindowsBitnessFunction)
  VXL_REGISTER(FindBigProductFunction)
  VXL_REGISTER(MaintenanceModeCheckFunction)
  VXL_REGISTER(PowerShellFailAttentionFunction)
#undef VXL_REGISTER
}

}  // namespace setup
