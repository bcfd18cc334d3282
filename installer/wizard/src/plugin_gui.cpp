#include "instwizard/plugin_gui.h"

#include <sstream>

namespace setup {

// --- steps ------------------------------------------------------------------------------

bool GuiHandOver::RequestStepAndWait(const wstr& step) {
  std::unique_lock<std::mutex> lock(step_mutex_);
  step_ = step;
  uint64_t n = ++requested_;
  step_cv_.notify_all();
  step_cv_.wait(lock, [&] { return closed_ || answered_ >= n; });
  return true;
}

void GuiHandOver::PostStep(const wstr& step) {
  std::lock_guard<std::mutex> lock(step_mutex_);
  step_ = step;
  ++requested_;
  step_cv_.notify_all();
}

wstr GuiHandOver::AnswerStepAndWaitNext() {
  std::unique_lock<std::mutex> lock(step_mutex_);
  answered_ = requested_;
  step_cv_.notify_all();
  for (;;) {
    step_cv_.wait(lock, [&] { return closed_ || requested_ > answered_; });
    if (closed_) return u"";
    if (step_ != u"step1") return step_;
    // the hand-shake of Start, seen after the wizard began to wait: taken, never shown
    answered_ = requested_;
    step_cv_.notify_all();
  }
}

void GuiHandOver::AnswerOnly() {
  std::lock_guard<std::mutex> lock(step_mutex_);
  answered_ = requested_;
  step_cv_.notify_all();
}

void GuiHandOver::Close() {
  std::lock_guard<std::mutex> lock(step_mutex_);
  closed_ = true;
  answered_ = requested_;
  step_cv_.notify_all();
}

bool GuiHandOver::Closed() {
  std::lock_guard<std::mutex> lock(step_mutex_);
  return closed_;
}

void GuiHandOver::SetDecision(bool install) {
  std::lock_guard<std::mutex> lock(step_mutex_);
  decision_ = install;
  decided_ = true;
  step_cv_.notify_all();
}

bool GuiHandOver::WaitForDecision() {
  std::unique_lock<std::mutex> lock(step_mutex_);
  step_cv_.wait(lock, [&] { return decided_ || closed_; });
  if (!decided_) return false;
  decided_ = false;  // taken, as an auto-reset event is
  return decision_;
}

void GuiHandOver::SetErrorAnswer(bool go_on) {
  std::lock_guard<std::mutex> lock(step_mutex_);
  error_answer_ = go_on;
}

bool GuiHandOver::ErrorAnswer() {
  std::lock_guard<std::mutex> lock(step_mutex_);
  return error_answer_;
}

// --- progress ---------------------------------------------------------------------------

void GuiHandOver::SetProgress(const ProgressRecord& r) {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  progress_ = r;
}
ProgressRecord GuiHandOver::Progress() {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  return progress_;
}
void GuiHandOver::StoreStageState(int32_t stage, const StageRecord& r) {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  stages_[stage] = r;
}
StageRecord GuiHandOver::ReadStageState(int32_t stage) {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  return stages_[stage];
}
void GuiHandOver::SetStageList(const std::vector<int32_t>& list) {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  stage_list_ = list;
}
std::vector<int32_t> GuiHandOver::CopyStageList() {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  return stage_list_;
}
void GuiHandOver::SetFinished(bool success) {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  finished_ = true;
  success_ = success;
}
bool GuiHandOver::Finished(bool* success) {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  if (success) *success = success_;
  return finished_;
}
void GuiHandOver::RequestCancel() {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  if (!cancel_disabled_) cancel_requested_ = true;
}
bool GuiHandOver::IsCancelRequested() {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  return cancel_requested_;
}
void GuiHandOver::DisableCancel() {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  cancel_disabled_ = true;
}
bool GuiHandOver::IsCancelDisabled() {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  return cancel_disabled_;
}

// --- the interface ----------------------------------------------------------------------

wstr FormatRequiredSpace(double value) {
  std::ostringstream s;
  s << value;
  return Utf8ToWide(s.str());
}

PluginHTMLayoutGUI::PluginHTMLayoutGUI(PluginData* context, WindowRun window)
    : context_(context), window_(std::move(window)) {}

PluginHTMLayoutGUI::~PluginHTMLayoutGUI() {
  if (thread_.joinable()) {
    hand_over_.PostStep(u"");
    thread_.join();
  }
}

bool PluginHTMLayoutGUI::Start() {
  if (!thread_.joinable())
    thread_ = std::thread([this] {
      exit_code_ = window_ ? window_(context_, hand_over_) : 0;
      hand_over_.Close();  // nothing waits for a closed wizard; undecided is leaving
    });
  return hand_over_.RequestStepAndWait(u"step1");
}

WindowHandle PluginHTMLayoutGUI::GetWindowHandle() {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  return handle_;
}

void PluginHTMLayoutGUI::SetWindowHandle(WindowHandle h) {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  handle_ = h;
}

bool PluginHTMLayoutGUI::Error(const wstr& page) {
  hand_over_.SetErrorAnswer(false);
  hand_over_.RequestStepAndWait(page);
  return hand_over_.ErrorAnswer();
}

bool PluginHTMLayoutGUI::ShowFreeSpaceError(const wstr& disk, double required_space) {
  context_->settings().Set(u"freeSpaceNotEnoughDiskName", disk);
  context_->settings().Set(u"freeSpaceNotEnoughRequiredSpace", FormatRequiredSpace(required_space));
  Error(u"FREE_SPACE_ERROR");
  return true;
}

bool PluginHTMLayoutGUI::GoToStartPage() {
  hand_over_.PostStep(u"01_start");
  return true;
}

bool PluginHTMLayoutGUI::GoToRemovePage() {
  hand_over_.PostStep(u"03_remove");
  return true;
}

bool PluginHTMLayoutGUI::WaitForUserDecision() { return hand_over_.WaitForDecision(); }
void PluginHTMLayoutGUI::SetInstallFinished(bool success) { hand_over_.SetFinished(success); }
void PluginHTMLayoutGUI::SetProgress(int32_t stage, float from, float to, int32_t expected, uint8_t flag) {
  hand_over_.SetProgress({stage, from, to, expected, flag});
}
void PluginHTMLayoutGUI::SetStageState(int32_t stage, const ActionResult& r) {
  hand_over_.StoreStageState(stage, {r.status, r.errorCode, r.errorText});
}
void PluginHTMLayoutGUI::SetStageList(const std::vector<int32_t>& stages) { hand_over_.SetStageList(stages); }
bool PluginHTMLayoutGUI::IsCancelRequested() { return hand_over_.IsCancelRequested(); }
void PluginHTMLayoutGUI::DisableCancel() { hand_over_.DisableCancel(); }

void PluginHTMLayoutGUI::Finish() {
  if (!hand_over_.Finished()) hand_over_.PostStep(u"");
  if (thread_.joinable()) thread_.join();
}

}  // namespace setup
