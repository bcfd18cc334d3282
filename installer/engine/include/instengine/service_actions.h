// Registration of the product's six programs as services (the store, the web console and
// the start/stop manager through their service shells, the components host, the
// requests queue and the scanning service as COM local servers), and the removal of an
// old store database whose settings the user does not take over.
#pragma once

#include <functional>
#include <vector>

#include "instengine/action.h"

namespace setup {

struct ServiceRegistrationStep {
  std::function<bool()> install;
  std::function<bool()> uninstall;
};

// The six steps in their order (programs from the setting "installdirKVD").
std::vector<ServiceRegistrationStep> BuildServiceRegistrationSteps(PluginData* context);

class RegisterKVDQRSServicesAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class RegisterKVDQRSServicesAction"; }
};

// The old database "pathToOldSettings"/kvddb is renamed to "<epoch>_removed_kvddb"
// beside it (no link followed), and the store's secret "kvdsecret" with it to
// "<epoch>_removed_kvdsecret"; Uninstall (the rollback) puts both back.
class RemoveOldKvdDbAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class RemoveOldKvdDbAction"; }

 private:
  std::string moved_from_, moved_to_;
  std::string secret_from_, secret_to_;
};

}  // namespace setup
