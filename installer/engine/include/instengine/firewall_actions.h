// The actions on the firewall the product plugs into: the install-time tool that makes
// the updater's URL set and cache rule, and the stop and start of the firewall service
// around the change of the filters it loads.
#pragma once

#include "instengine/action.h"

namespace setup {

class fwtoolAction : public InstallAction {
 public:
  explicit fwtoolAction(PluginData* context);
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class fwtoolAction"; }

  wstr program = u"fwtool";
  wstr installArgument;  // the updater's configuration folder, in double quotes
};

class StartISAFirewallAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class StartISAFirewallAction"; }
};

class StopISAFirewallAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class StopISAFirewallAction"; }
};

}  // namespace setup
