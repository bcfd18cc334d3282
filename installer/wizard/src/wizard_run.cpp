// The wizard's thread: the window, the front end that plays the user, and the message boxes
// of the installer's logic shown in the window.
#include <cstdio>
#include <cstdlib>

#include "instengine/start_actions.h"
#include "instutils/log.h"
#include "instwizard/browser_front.h"
#include "instwizard/page_resources.h"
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

// The port of VXL_SETUP_PORT, 0 (a free one) when unset; -1 when it is not a port.
int BrowserPort(const WizardRunOptions& o) {
  if (o.browser_port >= 0) return o.browser_port;
  const char* env = std::getenv("VXL_SETUP_PORT");
  if (!env || !*env) return 0;
  char* end = nullptr;
  long port = std::strtol(env, &end, 10);
  if (*end || port < 1 || port > 65535) return -1;
  return static_cast<int>(port);
}

int RunInBrowser(WizardRunOptions& o, PluginData* data, GuiHandOver& hand_over) {
  int port = BrowserPort(o);
  if (port < 0) return NotStarted(o, "VXL_SETUP_PORT is not a port number.");
  // the window's links and prints go to the browser (on the loop's thread, while it runs)
  auto front_of_window = std::make_shared<BrowserFrontEnd*>(nullptr);
  WizardHooks window_hooks = o.hooks;
  window_hooks.open_url = [front_of_window](const std::string& url) {
    if (*front_of_window) (*front_of_window)->OpenLink(url);
  };
  window_hooks.print = [front_of_window](const std::string& document) {
    if (*front_of_window) (*front_of_window)->Print(document);
  };
  std::shared_ptr<PluginGUIWindow> window;
  try {
    window = std::make_shared<PluginGUIWindow>(data, &hand_over, o.clock, window_hooks);
  } catch (const std::exception& e) {
    return NotStarted(o, e.what());
  }
  PluginGUIWindow* w = window.get();
  BrowserFrontEnd::Hooks hooks;
  hooks.log = [](const std::string& line) { Log(kScope, LOG_INFO, Utf8ToWide(line)); };
  hooks.window_hidden = [w] { return w->IsHidden(); };
  hooks.load = [](const std::string& uri) { return LoadWizardResource(uri); };
  BrowserFrontEnd front(window->document(), window->loop(), hooks);
  *front_of_window = &front;
  try {
    front.Start(port);
  } catch (const std::exception& e) {
    return NotStarted(o, e.what());
  }
  window->Init();
  std::weak_ptr<PluginGUIWindow> weak = window;
  SetMessageBoxFunction([weak](WindowHandle, const wstr& text, const wstr& caption, unsigned buttons) {
    auto win = weak.lock();
    if (!win) return kAnswerCancel;
    return win->loop().AskBox(WideToUtf8(caption), WideToUtf8(text), buttons);
  });
  std::string url = front.Url();
  // the address with its secret goes to the user only, never to the log
  Log(kScope, LOG_INFO, Utf8ToWide("The wizard is served on " + url.substr(0, url.find('?'))));
  std::fprintf(stderr, "gwsetup: open the setup wizard at %s\n", url.c_str());
  std::fflush(stderr);
  if (o.on_url) o.on_url(url);
  if ((std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) && o.hooks.open_url) o.hooks.open_url(url);
  if (o.on_window) o.on_window(w);
  int code = window->Run();
  front.Stop();
  *front_of_window = nullptr;
  SetMessageBoxFunction(nullptr);
  window.reset();
  return code;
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
      if (path.empty()) return RunInBrowser(*opts, data, hand_over);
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
