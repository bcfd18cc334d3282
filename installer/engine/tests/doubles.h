// Recording doubles of the engine tests: actions and checks that write what they were
// asked into a journal and answer scripted results, a wizard that records the calls of
// the logic, and the setup log read back line by line.
#pragma once

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "instengine/factory.h"
#include "instengine/module_functions.h"
#include "instutils/log.h"
#include "instwizard/gui_interface.h"
#include "win/utf8.h"

namespace testdouble {

using setup::ActionResult;
using setup::PluginData;
using setup::wstr;

inline std::string U8(const wstr& w) { return vxl::ToUtf8(w); }

struct Journal {
  std::vector<std::string> calls;                  // "Name.Install"
  std::map<std::string, int> results;              // "Name.Install" -> status
  std::map<std::string, std::function<void()>> hooks;  // run inside the call
  ActionResult Call(const std::string& what) {
    calls.push_back(what);
    auto h = hooks.find(what);
    if (h != hooks.end()) h->second();
    auto r = results.find(what);
    if (r == results.end()) return setup::kCompletedResult;
    if (r->second == setup::Failed) return setup::MakeFailedResult(900, u"scripted failure");
    return ActionResult{r->second, 0, wstr()};
  }
};

class RecordingAction : public setup::InstallAction {
 public:
  RecordingAction(PluginData* c, wstr cls, Journal* j) : InstallAction(c), cls_(std::move(cls)), journal_(j) {}
  ActionResult Install() override { return journal_->Call(U8(cls_) + ".Install"); }
  ActionResult Uninstall() override { return journal_->Call(U8(cls_) + ".Uninstall"); }
  wstr ClassName() const override { return u"class " + cls_; }

 private:
  wstr cls_;
  Journal* journal_;
};

// Every action class of the install module's list, with its inverted form.
inline const std::vector<wstr>& ActionClasses() {
  static const std::vector<wstr> names = {
      u"fwtoolAction", u"StartISAFirewallAction", u"StopISAFirewallAction", u"ExtractUpdaterAction",
      u"RunUpdaterAction", u"RegisterKVDQRSDLLAction", u"RegisterPluginDLLAction",
      u"RegisterKVDQRSServicesAction", u"RemoveOldKvdDbAction", u"SetVXLSettingsAction", u"StartKVDServiceAction",
      u"StartKVDWCServiceAction", u"StartComponentsHostServiceAction", u"StartScanningServiceAction",
      u"StartRequestsQueueServiceAction", u"StartSSMServiceAction", u"StartMSExchangeISServiceAction",
      u"DisableEnableTransportAgentAction", u"AddUpdaterTaskAction", u"UnpackPluginStuffAction",
      u"UnpackKVDQRSStuffAction", u"UnpackRepoAction", u"WriteRegistrySettingsForKVDQRSAction",
      u"CreateWebInterfaceShortcutAction", u"CreateAdminConsoleShortcutAction", u"CreateQuarantineShortcutAction"};
  return names;
}

// Registers recording doubles for every action class (and a stand-in of the
// transport-agent condition); the destructor puts the table back.
class ScopedDoubles {
 public:
  explicit ScopedDoubles(Journal* journal) : saved_(setup::ClassFactory::Instance().Save()) {
    auto& f = setup::ClassFactory::Instance();
    for (const wstr& n : ActionClasses()) {
      f.RegisterAction(n, [n, journal](PluginData* c) {
        return std::unique_ptr<setup::InstallAction>(new RecordingAction(c, n, journal));
      });
      f.RegisterAction(u"InvertAction<" + n + u">", [n, journal](PluginData* c) {
        return std::unique_ptr<setup::InstallAction>(new setup::InvertAction<RecordingAction>(c, n, journal));
      });
    }
    f.RegisterCondition<setup::AlwaysCondition>(u"DisableEnableTransportAgentCondition");
  }
  ~ScopedDoubles() { setup::ClassFactory::Instance().Restore(saved_); }

 private:
  setup::ClassFactory::Table saved_;
};

struct ProgressCall {
  int stage;
  float from, to;
  int estimate;
  int flag;
};

class RecordingGUI : public setup::PluginGUIInterface {
 public:
  RecordingGUI() { setup::SetGUI(this); }
  ~RecordingGUI() override { setup::SetGUI(nullptr); }

  std::string Page(const char* page) {
    std::lock_guard<std::mutex> lock(mutex);
    pages.push_back(page);
    return page;
  }
  bool Start() override { return true; }
  setup::WindowHandle GetWindowHandle() override { return nullptr; }
  bool ShowAdminPrivError() override { return Page("ADMIN_PRIV_ERROR"), true; }
  bool ShowOldVersionError() override { return Page("OLD_VERSION_ERROR"), errorAnswer; }
  bool ShowNoValidRolesError() override { return Page("NO_VALID_ROLES_ERROR"), true; }
  bool ShowAnotherVersionProductError() override { return Page("ANOTHER_VERSION_PRODUCT_ERROR"), true; }
  bool ShowHqIncompatibleError() override { return Page("HQ_INCOMPATIBLE"), true; }
  bool ShowExchangeNotFoundError() override { return Page("EXCHANGE_NOT_FOUND_ERROR"), true; }
  bool ShowSharePointNotFoundError() override { return Page("SHAREPOINT_NOT_FOUND_ERROR"), true; }
  bool ShowIsaNotFoundError() override { return Page("ISA_NOT_FOUND_ERROR"), true; }
  bool ShowAnotherAvFoundError() override { return Page("ANOTHER_AV_FOUND_ERROR"), errorAnswer; }
  bool ShowTooOldExchangePluginError() override { return Page("TOO_OLD_EXCHANGE_PLG"), true; }
  bool ShowIncompatibleOsError() override { return Page("INCOMPATIBLE_OS_ERROR"), true; }
  bool ShowWrongOsBitnessError() override { return Page("WRONG_OS_BITNESS_ERROR"), true; }
  bool ShowFreeSpaceError(const wstr&, double) override { return Page("FREE_SPACE_ERROR"), true; }
  bool ShowNewVersionFoundError() override { return Page("NEW_VERSION_FOUND_ERROR"), true; }
  bool ShowOldSetupVersionError() override { return Page("OLD_SETUP_VERSION_ERROR"), errorAnswer; }
  bool ShowPowerShellFailAttention() override { return Page("POWERSHELL_FAIL_ATTENTION"), true; }
  bool ShowIncompatiblePluginInstalled() override { return Page("INCOMPATIBLE_PLUG_INSTALLED"), true; }
  bool ShowCu5NotInstalled() override { return Page("CU5_NOT_INSTALLED"), true; }
  bool GoToStartPage() override { return Page("01_start"), true; }
  bool GoToRemovePage() override { return Page("03_remove"), true; }
  bool WaitForUserDecision() override { return true; }
  void SetInstallFinished(bool) override {}
  void SetProgress(int32_t stage, float from, float to, int32_t estimate, uint8_t flag) override {
    std::lock_guard<std::mutex> lock(mutex);
    progress.push_back({stage, from, to, estimate, flag});
  }
  void SetStageState(int32_t stage, const ActionResult& r) override {
    std::lock_guard<std::mutex> lock(mutex);
    stageStates.emplace_back(stage, r.status);
  }
  void SetStageList(const std::vector<int32_t>& list) override {
    std::lock_guard<std::mutex> lock(mutex);
    stageList = list;
  }
  // Answers yes from the given call on (counting from 1).
  bool IsCancelRequested() override { return ++cancelAsked == cancelAt; }
  void DisableCancel() override { cancelDisabled = true; }
  void Finish() override {}

  std::mutex mutex;
  std::vector<std::string> pages;
  std::vector<ProgressCall> progress;
  std::vector<std::pair<int, int>> stageStates;
  std::vector<int32_t> stageList;
  std::atomic<int> cancelAsked{0};
  int cancelAt = -1;
  std::atomic<bool> cancelDisabled{false};
  bool errorAnswer = false;
};

// The lines written to the setup log from the construction on, as "LEVEL {SCOPE}: text".
class LogReader {
 public:
  LogReader() {
    marker_ = "marker-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + std::to_string(++Counter());
    setup::Log(u"TEST", setup::LOG_INFO, setup::Utf8ToWide(marker_));
  }
  std::vector<std::string> Lines(const std::string& scope = std::string()) const {
    std::string b = Bytes(setup::TextLogger::Instance()->Path());
    std::u16string w;
    for (size_t i = 2; i + 1 < b.size(); i += 2)
      w.push_back(char16_t((unsigned char)b[i] | ((unsigned char)b[i + 1] << 8)));
    std::string text = vxl::ToUtf8(w);
    size_t at = text.rfind(marker_);
    std::vector<std::string> out;
    if (at == std::string::npos) return out;
    static const std::regex line_re("^\\[[0-9]+\\|[0-9]+\\] \\[([A-Z]+)\\] [0-9:]{8} - \\{([^}]*)\\}: (.*)$");
    size_t pos = text.find("\r\n", at);
    while (pos != std::string::npos && pos + 2 < text.size()) {
      size_t end = text.find("\r\n", pos + 2);
      std::string line = text.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      std::smatch m;
      if (std::regex_match(line, m, line_re) && (scope.empty() || m[2] == scope))
        out.push_back(m[1].str() + " {" + m[2].str() + "}: " + m[3].str());
      pos = end;
    }
    return out;
  }
  // Only the texts of one scope.
  std::vector<std::string> Texts(const std::string& scope) const {
    std::vector<std::string> out;
    for (auto& l : Lines(scope)) out.push_back(l.substr(l.find("}: ") + 3));
    return out;
  }

 private:
  static int& Counter() {
    static int n = 0;
    return n;
  }
  static std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string marker_;
};

}  // namespace testdouble
