// The pre-install free-space check over the payload's counters, the updater's path per
// run mode, and the start-up hook-ups that hand the payload's counters and the updater's
// path to the updater actions.
#pragma once

#include "instengine/module_functions.h"

namespace setup {

// Mode "install": the updater unpacked into the run's private folder; other modes: the
// installed updater under the common files folder when it is there, else the one in the
// setting "installdir".
wstr GetUpdaterProgramPath(PluginData* context);

// Checks that each file system that receives files has room for them plus 5 MB; on a
// short one the wizard's free-space page is shown and the check fails.
class FreeSpaceCheckFunction : public ModuleFunction {
 public:
  explicit FreeSpaceCheckFunction(PluginData* context) : ModuleFunction(context) {}
  int Action() override;
  wstr ClassName() const override { return u"class FreeSpaceCheckFunction"; }
};

// Registers the payload reader as the archive walker, GetTotalUnpackedSize as the
// updater's size source and GetUpdaterProgramPath as its program path. Start-up calls it
// once, before the checks.
void InstallPayloadHooks();

}  // namespace setup

namespace setup {

// A host without a firewall service gets the payload's stand-in: when the firewall's
// web filter class is not registered, the payload folder "fwhost" is unpacked into
// ROOT/opt/fwhost (a fwhost.conf already there is kept), "fwhost --register" and
// "fwhost --install-service" run and the service "fwsrv" is started. Start-up calls it
// before the checks; removal leaves it. False (with log lines) when a step fails.
bool InstallFirewallStandIn(PluginData* context);

}  // namespace setup
