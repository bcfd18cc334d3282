// The wizard window on the browser front end, for the browser test: the install start page
// in a root of its own, the firewall service not running; with "error", the transport agents'
// error page (its link, its Continue) before it; with "old", settings of an earlier installation
// found (the page with the store's user name and password follows the start page). Writes the
// page's address to the file named by its argument and ends when the user leaves or decides.
//   instwizard_browser_host URL_FILE [error|old]
#include <cstdio>
#include <fstream>
#include <string>

#include "instwizard/localizer.h"
#include "instwizard/wizard_window.h"
#include "testkit/testkit.h"

using namespace setup;

int main(int argc, char** argv) {
  std::string mode = argc == 3 ? argv[2] : "";
  if (argc < 2 || argc > 3 || (argc == 3 && mode != "error" && mode != "old")) {
    std::fprintf(stderr, "usage: instwizard_browser_host URL_FILE [error|old]\n");
    return 2;
  }
  testkit::TempRoot root;
  InstallSettings settings;
  PluginData data{&settings};
  data.AddLanguageResource(u"ru", 143);
  data.AddLanguageResource(u"en", 134);
  settings.SetDefaults();
  for (auto [k, v] : std::initializer_list<std::pair<const char16_t*, const char16_t*>>{
           {u"instMode", u"install"}, {u"lang", u"en"}, {u"productName", u"Vexlor for ROR eda ZAR"},
           {u"isOldSettingsExist", u"no"}, {u"isInstallKVD", u"no"}, {u"isAnotherPlugins", u"no"},
           {u"isInstallPlugin", u"no"}, {u"isInstallExchPlg", u"no"}})
    settings.Set(k, v);
  if (mode == "old") settings.Set(u"isOldSettingsExist", u"yes");
  PluginSetupLocalizer localizer(data);
  data.localizer = &localizer;

  WizardRunOptions o;
  o.hooks = DefaultWizardHooks();
  o.hooks.firewall_running = [] { return false; };
  o.hooks.updater_mutex_captured = [] { return true; };
  o.hooks.start_updater_capture = [] {};
  o.hooks.open_url = [](const std::string&) {};
  o.browser_port = 0;
  std::string url_file = argv[1];
  o.on_url = [url_file](const std::string& url) {
    std::ofstream(url_file + ".tmp") << url << "\n";
    std::rename((url_file + ".tmp").c_str(), url_file.c_str());
  };
  PluginHTMLayoutGUI gui(&data, MakeWizardRun(o));
  SetGUI(&gui);
  gui.Start();
  if (mode == "error") {
    gui.ShowPowerShellFailAttention();
    std::printf("error page answered\n");
    std::fflush(stdout);
  }
  gui.GoToStartPage();
  bool decided = gui.WaitForUserDecision();
  std::printf("decided: %s\n", decided ? "yes" : "no");
  std::printf("store password taken: %s\n", settings.Get(u"kvddbPassword").AsString() == u"S3cret-pw" ? "yes" : "no");
  std::fflush(stdout);
  gui.Finish();
  SetGUI(nullptr);
  data.localizer = nullptr;
  return decided ? 0 : 3;
}
