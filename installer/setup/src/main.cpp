// gwsetup: the installer. The payload is the program's own file: the counters, the archive
// walker and the updater's path are hooked up, the settings filled with their defaults and
// the command line ("/instMode", "/distribpath", "/lang"); a command line that is refused gets
// the parameters help on stderr and in the log and ends the run with 1. On a host without a
// firewall service the payload's stand-in is put in place. Then the wizard starts on its own
// thread, the pre-install checks run (their error pages are the wizard's), the start page
// (install mode) or the removal page (any other mode) waits for the user's decision, and the
// install module runs. The run ends with its result: 0 done or left by the user, 1 failed,
// 2 canceled by setup, 3 canceled by the user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "instengine/aegil_client.h"
#include "instengine/default_settings.h"
#include "instengine/features.h"
#include "instengine/install_module.h"
#include "instengine/module_functions.h"
#include "instengine/payload_checks.h"
#include "instengine/payload_record.h"
#include "instengine/payload_space.h"
#include "instengine/updater_cmd.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/setup_utils.h"
#include "instutils/updater.h"
#include "instwizard/localizer.h"
#include "instwizard/product_detection.h"
#include "instwizard/product_state.h"
#include "instwizard/system_checks.h"
#include "instwizard/wizard_window.h"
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
  {
    // What the installation writes runs as root: not into folders another account made or
    // can write, and root's store password not from a file another account could have put.
    std::string why;
    if (!IsSafeRuntimeRoot(&why)) {
      std::fprintf(stderr,
                   "gwsetup: the runtime root %s is refused: %s (the root folder and every folder on the way "
                   "to the files the installation writes must be root's and writable by no other account)\n",
                   vxl::RuntimeRoot().c_str(), why.c_str());
      return 1;
    }
    const std::string password = FsPath(StorePasswordFile());
    struct stat st {};
    if (::lstat(password.c_str(), &st) == 0 && !IsPrivateFile(password, &why)) {
      std::fprintf(stderr,
                   "gwsetup: the store's password file is refused: %s (it must be a plain file of root's with "
                   "mode 0600); remove it\n",
                   why.c_str());
      return 1;
    }
  }
  InitSetupLog();
  DeviceHold device;
  Log(u"MAIN", LOG_INFO, wstr(37, u'='));
  Log(u"MAIN", LOG_INFO, u"Started on " + GetCurrentDateString(u"-"));
  PluginData data(&GlobalInstallSettings(),
                  setupfeatures::CreateFeaturesData(GetComponentSize, [] { return GetInstalledUpdaterProducts(); }));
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
  InstallAegilClient();
  RegisterSystemChecks();
  RegisterProductStateChecks();
  InstallInfoProvider();
  // kept for the whole run: the updater stays out while the installer holds its mutex
  auto updater = SetupUtils::UpdaterMutexHandler::Instance();
  {
    std::lock_guard<std::recursive_mutex> lock(updater->outer_lock());
    updater->StartCapture();
  }
  std::atomic<bool> no_wizard{false};
  WizardRunOptions options;
  options.failed = &no_wizard;
  int result = 1;
  {
    PluginHTMLayoutGUI gui(&data, MakeWizardRun(std::move(options)));
    SetGUI(&gui);
    gui.Start();
    if (!no_wizard) {
      {
        ModuleFunctionList checks(&data);
        result = BuildModuleFunctions(&checks) ? RunModuleFunctions(&checks) : 1;
        ClearModuleFunctions(&checks);
      }
      if (result != 0) {
        std::fprintf(stderr, "gwsetup: the pre-install checks ended the run with %d (see the setup log)\n", result);
      } else {
        if (ParamUtils::IsInstallMode(data)) {
          gui.GoToStartPage();
        } else {
          data.settings().Set(param::INST_MODE, u"remove");
          gui.GoToRemovePage();
        }
        if (gui.WaitForUserDecision()) {
          PluginInstallModule module(&data);
          result = module.Run();
          gui.SetInstallFinished(result == 0);
          const std::string error = result != 0 && GetSetupError() != 0
                                        ? ", setup error " + std::to_string(GetSetupError())
                                        : std::string();
          std::fprintf(stderr, "gwsetup: the %s ended with %d%s (see the setup log)\n",
                       ParamUtils::IsRemoveMode(data) ? "removal" : "installation", result, error.c_str());
        } else {
          std::fprintf(stderr, "gwsetup: left by the user\n");
        }
      }
    }
    gui.Finish();
    FinishInstallation(result, &data);
    SetGUI(nullptr);
  }
  data.localizer = nullptr;
  return result;
}
