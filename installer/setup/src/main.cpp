// gwsetup: start-up of the installer. The payload is the program's own file: the
// counters, the archive walker and the updater's path are hooked up, the settings filled
// with their defaults and the command line ("/instMode", "/distribpath", "/lang"); a command
// line that is refused gets the parameters help on stderr and in the log and ends the run
// with 1. On a host without a firewall service the payload's stand-in is put in place. The
// pre-install checks run next; the run ends with their result (1 a check failed, 2 canceled
// by setup, 3 by the user). The wizard window, which asks the user and runs the install
// module, is not part of this program yet: when every check passes it says so and ends with 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "instengine/default_settings.h"
#include "instengine/module_functions.h"
#include "instengine/payload_checks.h"
#include "instengine/payload_record.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/setup_utils.h"
#include "instwizard/localizer.h"
#include "instwizard/product_detection.h"
#include "instwizard/product_state.h"
#include "instwizard/system_checks.h"
#include "win/runtime_root.h"

namespace {

// The self-protection device, held open for the run when it is there (nothing else uses it).
struct DeviceHold {
  int fd = ::open(vxl::RootPath("run/vexlor/dev/ZUVOZURE").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ~DeviceHold() {
    if (fd >= 0) ::close(fd);
  }
};

// The parameters help: the vocabulary's text, every "<br/>" a line break.
void ShowParamsHelp(const setup::PluginSetupLocalizer& localizer) {
  using namespace setup;
  wstr caption, text;
  if (!localizer.TranslateForMessageBox(u"PARAMS_HELP_DIALOG_TITLE", &caption)) caption = u"Setup parameters";
  if (!localizer.TranslateForMessageBox(u"PARAMS_HELP_DIALOG_TEXT", &text)) text.clear();
  Log(u"MAIN", LOG_WARNING, caption + u": " + text);
  std::fprintf(stderr, "%s\n%s\n", WideToUtf8(caption).c_str(), WideToUtf8(text).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace setup;
  ::umask(022);
  InitSetupLog();
  DeviceHold device;
  Log(u"MAIN", LOG_INFO, wstr(37, u'='));
  Log(u"MAIN", LOG_INFO, u"Started on " + GetCurrentDateString(u"-"));
  PluginData data(&GlobalInstallSettings());
  data.AddLanguageResource(u"ru", 143);
  data.AddLanguageResource(u"en", 134);
  data.settings().SetDefaults();
  SetDefaultInstallSettings(data);
  data.settings().Set(param::DISTRIB_PATH, GetModuleFilePath());  // a "/distribpath" replaces it
  wstr command_line;
  bool accepted = CommandLineFromArgv(argc, argv, &command_line);
  data.settings().Set(param::CMD_PARAMS, command_line);
  for (const wstr& key : {param::INST_MODE, param::DISTRIB_PATH, param::LANG}) data.AddKnownParam(key);
  data.AddSecretParam(param::KVDDB_PASSWORD);
  PluginSetupLocalizer localizer(data);
  data.localizer = &localizer;
  if (!accepted || !PreInstall::ParseParams(data)) {
    if (localizer.size() == 0) localizer.LoadLanguage(u"en");
    ShowParamsHelp(localizer);
    data.localizer = nullptr;
    return 1;
  }
  data.SetSetupLanguage();
  localizer.LoadLanguage(data.settings().Get(param::LANG).AsString());
  InstallPayloadHooks();
  if (!InstallFirewallStandIn(&data)) {
    std::fprintf(stderr, "gwsetup: the firewall stand-in could not be put in place (see the setup log)\n");
    FinishInstallation(1, &data);
    data.localizer = nullptr;
    return 1;
  }
  RegisterSystemChecks();
  RegisterProductStateChecks();
  InstallInfoProvider();
  int result = 1;
  {
    ModuleFunctionList checks(&data);
    if (BuildModuleFunctions(&checks)) result = RunModuleFunctions(&checks);
    ClearModuleFunctions(&checks);
  }
  if (result != 0) {
    std::fprintf(stderr, "gwsetup: the pre-install checks ended the run with %d (see the setup log)\n", result);
    FinishInstallation(result, &data);
    data.localizer = nullptr;
    return result;
  }
  Log(kScopeSetupUtils, LOG_INFO, u"Pre-install checks passed; the setup wizard is not part of this program.");
  std::fprintf(stderr, "gwsetup: the pre-install checks passed; the setup wizard is not part of this program yet\n");
  FinishInstallation(1, &data);
  data.localizer = nullptr;
  return 1;
}
