#include "instengine/payload_record.h"

#include <sys/stat.h>

#include "instengine/payload_unpacker.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/registry.h"
#include "instutils/setup_utils.h"
#include "instutils/system.h"

namespace setup {

const wstr kWebFilterClassKey = u"CLSID\\{4CB7513E-220E-4C20-815A-B67BAA295FF4}\\InprocServer32";

namespace {

const wstr kKvdProduct = u"Vexlor KVD for QRS";

wstr KvdBase() { return hardcore::SETUP_REGISTRY_BRANCH + u"\\" + kKvdProduct; }

}  // namespace

ActionResult WriteRegistrySettingsForKVDQRSAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"WriteRegistrySettingsForKVDQRSAction::Install");
  wstr key = KvdBase() + u"\\Settings";
  bool expand = !IsWow64();
  auto& s = context->settings();
  if (RegistrySetValue(HKEY_LOCAL_MACHINE, key, u"Installdir", s[u"installdirKVD"].AsString(), expand, false) != 0)
    return MakeFailedResult(0, wstr());
  if (RegistrySetValue(HKEY_LOCAL_MACHINE, key, u"DistribVersion", s[u"distribVersion"].AsString(), expand, false) !=
      0)
    return kFailedNotCriticalResult;
  return kCompletedResult;
}

ActionResult WriteRegistrySettingsForKVDQRSAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"WriteRegistrySettingsForKVDQRSAction::Uninstall");
  bool view32 = !IsWow64();
  if (!RegistryIsKeyExist(HKEY_LOCAL_MACHINE, KvdBase(), view32)) return kCompletedResult;
  if (RegistryDeleteKey(KvdBase() + u"\\Settings", view32) != 0) return kFailedNotCriticalResult;
  if (RegistryDeleteKey(KvdBase(), view32) != 0) return kFailedNotCriticalResult;
  return kCompletedResult;
}

bool FindISA(PluginData* context) {
  ScopeTracer t(kScopeSetupUtils, u"FindISA");
  wstr text;
  LONG rc = RegistryGetValue(HKEY_CLASSES_ROOT, kWebFilterClassKey, wstr(), &text, false);
  wstr folder;
  if (rc == 0) {
    size_t cut = text.find_last_of(u"\\/");
    folder = cut == wstr::npos ? text : text.substr(0, cut);
  }
  if (rc == 0 && !folder.empty()) {
    Log(kScopeSetupUtils, LOG_INFO, u"Filter path is: " + folder);
    auto& s = context->settings();
    s.Set(u"webHttpFilterPath", folder);
    s.Set(param::INSTALL_DIR, folder + u"/" + s[param::INSTALL_DIR_FOLDER].AsString());
    return t.SetResult(true);
  }
  Log(kScopeSetupUtils, LOG_INFO, u"Can not get filter path. Error code: " + FormatErrorMessage(rc));
  return t.SetResult(false);
}

bool CheckISADistribBitness(InstallSettings& settings) {
  ScopeTracer t(kScopeSetupUtils, u"CheckISADistribBitness()");
  wstr distribution = settings[param::DISTRIB_PATH].AsString();
  struct stat st;
  if (distribution.empty() || ::stat(FsPath(distribution).c_str(), &st) != 0) {
    Log(kScopeSetupUtils, LOG_INFO, u"distrib by path '" + distribution + u"' not exist.");
    return t.SetResult(false);
  }
  wstr arch = GetSystemArchitecture() == u"x64" ? u"x64" : u"x86";
  if (Unpacker::OverlayContainsEntry(distribution, u"isa-stuff/VexlorISA" + arch + u"/libwebgate.so"))
    return t.SetResult(true);
  Log(kScopeSetupUtils, LOG_ERROR, u"Uncompatible OS for this distrib.");
  return t.SetResult(false);
}

wstr GetFirewallServiceName() {
  static wstr remembered;
  static const wstr candidates[] = {u"fwsrv"};
  if (remembered.empty()) {
    for (const wstr& c : candidates) {
      if (IsServiceExist(c)) {
        remembered = c;
        break;
      }
    }
  }
  return remembered;
}

int FinishInstallation(int result, PluginData* context) {
  context->CleanTempFiles();
  context->CleanRegistryKeys();
  context->DumpInstallSettings();
  LogInstallationResult(context->settings()[param::PRODUCT_NAME].AsString(), result);
  if (context->settings()[param::REBOOT].AsString() == u"yes") {
    if (RebootWindows())
      Log(kScopeSetupUtils, LOG_INFO, u"RebootWindows success.");
    else
      Log(kScopeSetupUtils, LOG_WARNING, u"RebootWindows failed.");
  }
  return 0;
}

}  // namespace setup
