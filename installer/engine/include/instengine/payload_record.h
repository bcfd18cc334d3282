// The registry record of the store's installation, the firewall lookups (its folder from
// the web filter's class registration, the payload's fit to the system's bitness, the
// firewall service's name) and the last step of every installer run.
#pragma once

#include "instengine/action.h"

namespace setup {

extern const wstr kWebFilterClassKey;  // "CLSID\{4CB7513E-...}\InprocServer32"

class WriteRegistrySettingsForKVDQRSAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class WriteRegistrySettingsForKVDQRSAction"; }
};

bool FindISA(PluginData* context);
bool CheckISADistribBitness(InstallSettings& settings = GlobalInstallSettings());
wstr GetFirewallServiceName();
int FinishInstallation(int result, PluginData* context);

}  // namespace setup
