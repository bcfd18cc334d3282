// The wizard as the logic sees it, over the hand-over between the main thread and the
// wizard's own thread: steps (pages) requested and answered, the user's decision, the
// answer of an error page, and the progress the install module reports.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "instengine/plugin_data.h"
#include "instwizard/gui_interface.h"

namespace setup {

struct StageRecord {
  int32_t a = 0, b = 0;
  wstr text;
};

struct ProgressRecord {
  int32_t stage = 0;
  float from = 0, to = 1;  // before the first report: stage 0, 0 to 1
  int32_t expected = 0;
  uint8_t flag = 0;
};

// One mutex and condition for the steps, with request and answer numbers: a request is
// answered when the answer number reaches it. "step1" (the start-up hand-shake) is taken as
// answered by the wizard's thread whenever it sees it and never shown.
class GuiHandOver {
 public:
  // logic side
  bool RequestStepAndWait(const wstr& step);
  void PostStep(const wstr& step);
  // wizard side: answers what is pending, then waits for the next step to show ("" closes)
  wstr AnswerStepAndWaitNext();
  void AnswerOnly();  // the window has closed: every waiting request is answered
  // The wizard has gone: every request, waiting or later, is answered at once, and the
  // wizard side's wait for a next step gives "".
  void Close();
  bool Closed();

  void SetDecision(bool install);
  bool WaitForDecision();
  void SetErrorAnswer(bool go_on);
  bool ErrorAnswer();

  // progress, all under one lock
  void SetProgress(const ProgressRecord& r);
  ProgressRecord Progress();
  void StoreStageState(int32_t stage, const StageRecord& r);
  StageRecord ReadStageState(int32_t stage);
  void SetStageList(const std::vector<int32_t>& list);
  std::vector<int32_t> CopyStageList();
  void SetFinished(bool success);
  bool Finished(bool* success = nullptr);
  void RequestCancel();  // ignored once cancelling is disabled
  bool IsCancelRequested();
  void DisableCancel();
  bool IsCancelDisabled();

 private:
  std::mutex step_mutex_;
  std::condition_variable step_cv_;
  wstr step_;
  uint64_t requested_ = 0, answered_ = 0;
  bool decided_ = false, decision_ = false, error_answer_ = false, closed_ = false;

  std::mutex progress_mutex_;
  ProgressRecord progress_;
  std::map<int32_t, StageRecord> stages_;
  std::vector<int32_t> stage_list_;
  bool finished_ = false, success_ = false, cancel_requested_ = false, cancel_disabled_ = false;
};

class PluginHTMLayoutGUI : public PluginGUIInterface {
 public:
  // The wizard window's life on the wizard thread: it answers "step1" by waiting for its
  // first page (AnswerStepAndWaitNext) and calls AnswerOnly when it closes; its result is
  // the thread's exit code.
  using WindowRun = std::function<int(PluginData*, GuiHandOver&)>;
  PluginHTMLayoutGUI(PluginData* context, WindowRun window);
  ~PluginHTMLayoutGUI() override;

  bool Start() override;
  WindowHandle GetWindowHandle() override;
  void SetWindowHandle(WindowHandle h);
  bool ShowAdminPrivError() override { return Error(u"ADMIN_PRIV_ERROR"), true; }
  bool ShowOldVersionError() override { return Error(u"OLD_VERSION_ERROR"); }
  bool ShowNoValidRolesError() override { return Error(u"NO_VALID_ROLES_ERROR"), true; }
  bool ShowAnotherVersionProductError() override { return Error(u"ANOTHER_VERSION_PRODUCT_ERROR"), true; }
  bool ShowHqIncompatibleError() override { return Error(u"HQ_INCOMPATIBLE"), true; }
  bool ShowExchangeNotFoundError() override { return Error(u"EXCHANGE_NOT_FOUND_ERROR"), true; }
  bool ShowSharePointNotFoundError() override { return Error(u"SHAREPOINT_NOT_FOUND_ERROR"), true; }
  bool ShowIsaNotFoundError() override { return Error(u"ISA_NOT_FOUND_ERROR"), true; }
  bool ShowAnotherAvFoundError() override { return Error(u"ANOTHER_AV_FOUND_ERROR"); }
  bool ShowTooOldExchangePluginError() override { return Error(u"TOO_OLD_EXCHANGE_PLG"), true; }
  bool ShowIncompatibleOsError() override { return Error(u"INCOMPATIBLE_OS_ERROR"), true; }
  bool ShowWrongOsBitnessError() override { return Error(u"WRONG_OS_BITNESS_ERROR"), true; }
  bool ShowFreeSpaceError(const wstr& disk, double required_space) override;
  bool ShowNewVersionFoundError() override { return Error(u"NEW_VERSION_FOUND_ERROR"), true; }
  bool ShowOldSetupVersionError() override { return Error(u"OLD_SETUP_VERSION_ERROR"); }
  bool ShowPowerShellFailAttention() override { return Error(u"POWERSHELL_FAIL_ATTENTION"), true; }
  bool ShowIncompatiblePluginInstalled() override { return Error(u"INCOMPATIBLE_PLUG_INSTALLED"), true; }
  bool ShowCu5NotInstalled() override { return Error(u"CU5_NOT_INSTALLED"), true; }
  bool GoToStartPage() override;
  bool GoToRemovePage() override;
  bool WaitForUserDecision() override;
  void SetInstallFinished(bool success) override;
  void SetProgress(int32_t stage, float from_percent, float to_percent, int32_t expected_duration,
                   uint8_t flag) override;
  void SetStageState(int32_t stage, const ActionResult& record) override;
  void SetStageList(const std::vector<int32_t>& stages) override;
  bool IsCancelRequested() override;
  void DisableCancel() override;
  void Finish() override;

  GuiHandOver& HandOver() { return hand_over_; }
  int ExitCode() const { return exit_code_; }

 private:
  bool Error(const wstr& page);

  PluginData* context_;
  WindowRun window_;
  GuiHandOver hand_over_;
  std::thread thread_;
  std::mutex handle_mutex_;
  WindowHandle handle_ = nullptr;
  int exit_code_ = 0;
};

// "1234.57" for 1234.5678: six significant digits, as a stream writes a double by default.
wstr FormatRequiredSpace(double value);

}  // namespace setup
