// The wizard's thread: the window, the front end that plays the user, and the message boxes
// of the installer's logic shown in the window.
#include <cstdio>
#include <cstdlib>

#include "instengine/start_actions.h"
#include "instutils/log.h"
#include "instwizard/script.h"
#include "instwizard/wizard_window.h"
#include "service/service.h"

namespace setup {
namespace {

const wstr kScope = u"GUI";

int NotStarted(const WizardRunOptions& o, const std::string& why) {
  Log(kScope, LOG_ERROR, u"InitInstance failed.");
  Log(kScope, LOG_ERROR, Utf8ToWide(why));
  std::fprintf(stderr, "gwsetup: InitInstance failed. %s\n", why.c_str());
  if (o.failed) *o.failed = true;
  return 1;
}

}  // namespace

PluginHTMLayoutGUI::WindowRun MakeWizardRun(WizardRunOptions options) {
  auto opts = std::make_shared<WizardRunOptions>(std::move(options));
  return [opts](PluginData* data, GuiHandOver& hand_over) -> int {
    std::string text = opts->script_text;
    if (text.empty()) {
      std::string path = opts->script_path;
      if (path.empty())
        if (const char* env = std::getenv("VXL_SETUP_SCRIPT")) path = env;
      if (path.empty()) return NotStarted(*opts, "No front end: VXL_SETUP_SCRIPT names no script.");
      try {
        text = ReadScriptFile(path);
      } catch (const std::exception& e) {
        return NotStarted(*opts, e.what());
      }
    }
    std::vector<ScriptCommand> script;
    try {
      script = ParseScript(text);
    } catch (const ScriptError& e) {
      return NotStarted(*opts, std::string("script ") + e.what());
    }
    data->settings().Set(u"silent", u"yes");

    std::shared_ptr<PluginGUIWindow> window;
    try {
      window = std::make_shared<PluginGUIWindow>(data, &hand_over, opts->clock, opts->hooks);
    } catch (const std::exception& e) {
      return NotStarted(*opts, e.what());
    }
    window->Init();
    std::weak_ptr<PluginGUIWindow> weak = window;
    SetMessageBoxFunction([weak](WindowHandle, const wstr& text, const wstr& caption, unsigned buttons) {
      auto w = weak.lock();
      if (!w) return kAnswerCancel;
      return w->loop().AskBox(WideToUtf8(caption), WideToUtf8(text), buttons);
    });

    ScriptedFrontEnd::Hooks hooks;
    hooks.log = [](const std::string& line) { Log(kScope, LOG_INFO, u"script: " + Utf8ToWide(line)); };
    hooks.stop_service = [](const std::string& name) {
      std::u16string service = Utf8ToWide(name);
      return vxl::svc::ValidServiceName(service) && vxl::svc::StopService(service, 30000);
    };
    PluginGUIWindow* w = window.get();
    hooks.window_hidden = [w] { return w->IsHidden(); };
    hooks.settled = [w] { return w->RunSettled(); };
    hooks.failed = [w](int, const std::string&) {
      w->loop().Post([w] {
        w->CloseWhenIdle();
      });
    };
    ScriptedFrontEnd front(window->document(), window->loop(), std::move(script), hooks);
    if (opts->on_window) opts->on_window(w);
    front.Start();
    // once the script has been played out the wizard closes, after a run in progress
    std::thread ender([&front, w] {
      front.Join();
      w->loop().Post([w] { w->CloseWhenIdle(); });
    });
    int code = window->Run();
    front.Stop();
    ender.join();
    SetMessageBoxFunction(nullptr);
    window.reset();
    return code;
  };
}

}  // namespace setup
