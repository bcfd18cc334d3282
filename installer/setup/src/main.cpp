// gwsetup: start-up of the installer. The payload is the program's own file: the
// counters, the archive walker and the updater's path are hooked up, the default
// settings set, and on a host without a firewall service the payload's stand-in is put
// in place. The wizard, which runs the checks and the install module, is not part of
// this program yet: once start-up is done it says so and ends with 1.
#include <sys/stat.h>

#include <cstdio>

#include "instengine/default_settings.h"
#include "instengine/payload_checks.h"
#include "instengine/payload_record.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/setup_utils.h"

int main(int, char**) {
  using namespace setup;
  ::umask(022);
  InitSetupLog();
  PluginData data(&GlobalInstallSettings());
  SetDefaultInstallSettings(data);
  data.settings().Set(param::DISTRIB_PATH, GetModuleFilePath());
  InstallPayloadHooks();
  if (!InstallFirewallStandIn(&data)) {
    std::fprintf(stderr, "gwsetup: the firewall stand-in could not be put in place (see the setup log)\n");
    FinishInstallation(1, &data);
    return 1;
  }
  Log(kScopeSetupUtils, LOG_INFO, u"Start-up complete; the setup wizard is not part of this program.");
  std::fprintf(stderr, "gwsetup: start-up done; the setup wizard is not part of this program yet\n");
  data.CleanTempFiles();
  return 1;
}
