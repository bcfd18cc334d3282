#include "instengine/default_settings.h"

#include <cstdlib>

#include "instutils/paths.h"
#include "instutils/setup_utils.h"

namespace setup {

const wstr kDefaultStorePassword = u"kqzpt";

void SetDefaultInstallSettings(InstallSettings& s) {
  const wstr product = u"Vexlor for ROR eda ZAR";
  const char* password = std::getenv("VXL_SETUP_STORE_PASSWORD");
  s.Set(u"prevInstalldir", u"");
  s.Set(u"productGUID", u"{91AF32B2-7F51-46C5-B15E-1FD9EE7F1D3D}");
  s.Set(u"productName", product);
  s.Set(u"shortProductName", u"vexlor-isa");
  s.Set(u"setupVersion", GetModuleFileVersion());
  s.Set(u"distribVersion", u"10.0.0.00000");
  s.Set(u"logname", u"dor-ivo");
  s.Set(u"upgradeCode", u"{C9D84AC1-3D06-4011-B849-6A81DBB2F2C7}");
  s.Set(u"installDirFolderName", product);
  s.Set(u"kvdInstallDirFolderName", u"Vexlor KVD for QRS");
  s.Set(u"installdir", GetPathToInstallDir(false, product, s));
  s.Set(u"zone", u"isa-and-tmg-zone");
  s.Set(u"zoneVersion", u"90");
  s.Set(u"zoneRevision", u"9");
  for (const char16_t* key : {u"isInstallPlugin", u"isAnotherPlugins", u"isInstallExchPlg", u"isInstallSPPlg"})
    s.Set(key, u"no");
  for (const char16_t* key : {u"isTransportChecked", u"isVsApiChecked", u"isOutgoingMessagesChecked",
                              u"isProactiveScanChecked", u"isBackgroundScanChecked"})
    s.Set(key, u"yes");
  s.Set(u"isNoExitChecked", u"no");
  s.Set(u"isSaveSettingsChecked", u"yes");
  s.Set(u"isOldSettingsExist", u"no");
  s.Set(u"applyExistingSettings", u"yes");
  s.Set(u"kvddbUsername", u"root");
  s.Set(param::KVDDB_PASSWORD, password && *password ? Utf8ToWide(password) : kDefaultStorePassword);
  s.Set(u"compatibilityProductId", u"isa_11");
}

void SetDefaultInstallSettings(PluginData& data) {
  data.AddSecretParam(param::KVDDB_PASSWORD);
  SetDefaultInstallSettings(data.settings());
}

}  // namespace setup
