#include <sys/stat.h>

#include "instengine/payload_checks.h"
#include "instengine/payload_record.h"
#include "instengine/payload_unpacker.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/system.h"
#include "win/runtime_root.h"

namespace setup {

namespace {

bool RunFwhost(const std::string& program, const std::string& option) {
  pid_t pid = SpawnArgv({program, option});
  int rc = pid < 0 ? -1 : WaitChild(pid);
  Log(kScopeSetupUtils, rc == 0 ? LOG_INFO : LOG_ERROR,
      Utf8ToWide(program + " " + option + " exit code: " + std::to_string(rc)));
  return rc == 0;
}

}  // namespace

bool InstallFirewallStandIn(PluginData* context) {
  ScopeTracer t(kScopeSetupUtils, u"InstallFirewallStandIn");
  if (FindISA(context)) return t.SetResult(true);
  const std::string folder = vxl::RootPath("opt/fwhost");
  const std::string config = folder + "/fwhost.conf";
  struct stat st;
  const bool keep_config = ::lstat(config.c_str(), &st) == 0;
  wstr distribution = context->settings()[param::DISTRIB_PATH].AsString();
  Log(kScopeSetupUtils, LOG_INFO, u"Firewall stand-in from '" + distribution + u"' to '" + Utf8ToWide(folder) + u"'");
  try {
    Unpacker::OverlayZipUnpacker zip(distribution);
    zip.UnpackFolder(
        "fwhost", Utf8ToWide(folder), nullptr,
        [keep_config](const std::string& name) { return !(keep_config && name == "fwhost/fwhost.conf"); });
  } catch (const std::exception& e) {
    Log(kScopeSetupUtils, LOG_ERROR, Utf8ToWide(e.what()));
    return t.SetResult(false);
  }
  const std::string program = folder + "/fwhost";
  if (!RunFwhost(program, "--register") || !RunFwhost(program, "--install-service")) return t.SetResult(false);
  if (!StartService(u"fwsrv")) {
    Log(kScopeSetupUtils, LOG_ERROR, u"The service fwsrv did not start.");
    return t.SetResult(false);
  }
  return t.SetResult(FindISA(context));
}

}  // namespace setup
