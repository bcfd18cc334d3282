// The wizard's window: the document of the program's pages on the wizard's own loop, the
// handlers of its buttons and links, the page flow (which page follows which, what a page
// does when it is entered and left, the error page), the wait for the outside updater and
// the progress view of the install run. Everything here runs on the wizard's thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "htmlayout/dom.h"
#include "htmlayout/loop.h"
#include "instengine/plugin_data.h"
#include "instwizard/localizer.h"
#include "instwizard/plugin_gui.h"

namespace setup {

// Timer ids of the window.
constexpr int kProgressTimer = 31337;
constexpr int kWaitTimer = 20002;
constexpr int kServiceTimer = 20003;

// What the window asks of the machine; each has the real default.
struct WizardHooks {
  std::function<bool()> firewall_running;         // the firewall service exists and is not stopped
  std::function<bool()> updater_mutex_captured;   // the installer holds the updater's mutex
  std::function<void()> start_updater_capture;    // starts capturing it (once)
  std::function<void(const std::string&)> open_url;      // an "exhref" link
  std::function<void()> open_services_console;           // "services_msc_link"
  std::function<void(const std::string&)> print;         // the licence's print document
};
WizardHooks DefaultWizardHooks();

class PluginGUIWindow {
 public:
  // Loads "INDEX" and what it includes from the program's resources; throws
  // std::runtime_error("InitInstance failed.") when there is no document.
  PluginGUIWindow(PluginData* data, GuiHandOver* hand_over, htmlayout::Clock* clock = nullptr,
                  WizardHooks hooks = DefaultWizardHooks());
  ~PluginGUIWindow();
  PluginGUIWindow(const PluginGUIWindow&) = delete;
  PluginGUIWindow& operator=(const PluginGUIWindow&) = delete;

  // Loads the language of "lang" and localizes the document.
  bool Init();
  // Takes the first page from the logic, runs the loop until the window closes, then
  // answers any request still waiting; the loop's exit code.
  int Run();
  // The window closes (the loop ends); any thread.
  void Close();

  htmlayout::Document& document() { return doc_; }
  htmlayout::GuiLoop& loop() { return loop_; }
  bool IsHidden() const { return hidden_; }

  // --- element helpers ----------------------------------------------------------------
  htmlayout::Element* FindElement(const std::string& id) const;
  void EnableElement(htmlayout::Element* e);
  void DisableElement(htmlayout::Element* e);
  void ShowElement(htmlayout::Element* e);
  void CollapseElement(htmlayout::Element* e);
  void Check(htmlayout::Element* e, bool on);
  bool GetElementText(const std::string& selector, std::string* text) const;
  bool GetVocabularyText(const std::string& selector, std::string* text) const;
  void LocalizeSubtree(htmlayout::Element* e);

  // --- page flow ----------------------------------------------------------------------
  void GoToStep(const std::string& step);
  std::string GetCurrentStep() const;
  bool ShowErrorStepIfError(const std::string& step);
  void ShowErrorDialog(const std::string& error_id, const std::string& button_kind);
  void NextPageAfterStart();
  void ResumeToSetup();
  void WaitUntilUpdaterBusy();
  void StartInstallProcess();
  void StartUninstallProcess();
  bool StartUpdateGUITimer();
  bool KillUpdateGUITimer();
  void ProcessExitButtonClick();
  void ProcessCancelButtonClick();
  bool AskExitQuestion();
  bool IsFirewallServiceRunning() const;
  // After the front end has gone: the window closes once the install run has ended, at
  // once when none runs.
  void CloseWhenIdle();
  // The install run has ended and the progress view has shown its last page.
  bool RunSettled() const { return install_started_ && !gui_timer_running_ && hand_over_->Finished(); }

  // --- progress view ------------------------------------------------------------------
  void UpdateInstallationProgress();
  float ShownPercent() const { return shown_percent_; }

  // Every behaviour event of the document.
  void OnEvent(const htmlayout::BehaviorEvent& ev);

 private:
  using Handler = std::function<void(htmlayout::Element*)>;
  wstr Setting(const char16_t* key) const;
  void SetSetting(const char16_t* key, const wstr& value);
  bool IsYes(const char16_t* key) const { return Setting(key) == u"yes"; }
  const PluginSetupLocalizer* localizer() const;

  void InitButtonClickHandlers();
  void InitLinkClickHandlers();
  void OnButtonClick(htmlayout::Element* target);
  void OnHyperlinkClick(htmlayout::Element* target);
  void OnButtonStateChanged(htmlayout::Element* target);
  void InitHTMLDefaultSettings();
  void InitLanguageButtons();
  void ChangeLanguage(htmlayout::Element* button);
  std::string LanguageName(const std::string& code) const;
  void LoadLicenseText();
  void PrintLicense();

  void InitInstallStep(const std::string& step);
  void DeInitInstallStep(const std::string& step);
  void InitServiceOffPage();
  void ServiceTimerTick();
  void InitOldSettingsPage();
  void InitReadyPage();
  void ReadyRadio(const std::string& id);
  void SetTransportAgentFlags();
  void ClearTransportAgentFlags();
  void InitOptionsPage();
  void InitCompletePage();
  void InitRemovePage();
  void WaitTimerTick();
  void ProcessReadyInstallButtonClick();
  void ProcessCompleteRestartNowButtonClick();
  void ProcessErrorButtonClick();
  void ShowFirstPage(const std::string& step);
  void WaitNextStepAsync();

  void SetInputFromSetting(const std::string& id, const char16_t* key);
  void ReadInputToSetting(const std::string& id, const char16_t* key);
  void SetCheckboxFromSetting(const std::string& id, const char16_t* key);
  void SaveCheckboxToSetting(const std::string& id, const char16_t* key);

  std::vector<htmlayout::Element*> GetInstallationRows();
  void GetActionName(int32_t stage, std::string* name);
  void InitInstallActionSteps();
  void InitInstallActionStep(size_t row, const std::string& name);
  void SetActiveInstallStep(size_t row, bool rolling_back);
  void RollbackInstallStep(size_t row);
  void CompleteInstallStep(size_t row, const StageRecord& record);

  PluginData* data_;
  GuiHandOver* hand_over_;
  htmlayout::GuiLoop loop_;
  htmlayout::Document doc_;
  WizardHooks hooks_;
  std::map<std::string, Handler> buttons_, links_;
  std::atomic<bool> hidden_{true};
  std::thread step_waiter_;
  std::mutex waiter_mutex_;

  bool ready_one_shot_ = true;
  bool gui_timer_running_ = false;
  bool install_started_ = false;
  bool close_when_finished_ = false;

  // progress view
  std::vector<htmlayout::Element*> rows_;
  std::vector<int32_t> stages_;
  float shown_percent_ = 0, last_drawn_ = -1;
  int32_t last_stage_ = 0;
  bool last_rollback_ = false;
  uint64_t last_tick_ = 0, mean_tick_ = 0;
  bool cancel_disabled_seen_ = false;
};

// The wizard's thread, as PluginHTMLayoutGUI runs it: the window with its front end.
// A script named by VXL_SETUP_SCRIPT plays the user; "silent" is then "yes". Without a
// front end, or without a document, the wizard does not start: "InitInstance failed."
// is logged and said on stderr, and `failed` is set.
struct WizardRunOptions {
  htmlayout::Clock* clock = nullptr;
  WizardHooks hooks = DefaultWizardHooks();
  std::string script_path;  // default: VXL_SETUP_SCRIPT
  std::string script_text;  // plays this instead of a file when not empty (tests)
  std::atomic<bool>* failed = nullptr;
  // Told on the wizard's thread once the window exists (tests look at it through this).
  std::function<void(PluginGUIWindow*)> on_window;
  // Without a script the wizard is served to a browser: on this port (-1: VXL_SETUP_PORT,
  // else a free one); on_url is told its address.
  int browser_port = -1;
  std::function<void(const std::string&)> on_url;
};
PluginHTMLayoutGUI::WindowRun MakeWizardRun(WizardRunOptions options);

}  // namespace setup
