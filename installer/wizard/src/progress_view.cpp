// The progress page of the install run: one row per stage, the shown percent smoothed
// between the install module's reports, rows completed going forward and rolled back going
// backward, and the last page once the run has ended.
#include <cstdio>

#include "instutils/log.h"
#include "instwizard/wizard_window.h"

namespace setup {
namespace {

const wstr kScope = u"GUI";

struct StageName {
  const char* log;
  const char* selector;  // null: no row name
};
const StageName kStages[] = {
    {"CREATE_RESTORE_POINT", nullptr},
    {"PREPARE_PROGRAM", "div#install_items_list > div#prepare_program"},
    {"COPYING_FILES", "div#install_items_list > div#copying_files"},
    {"UNINSTALLING", "div#install_items_list > div#uninstalling"},
    {"UPDATE_RUNNING", "div#install_items_list > div#update_running"},
    {"FINAL_OPERATIONS", "div#install_items_list > div#final_operations"},
    {"DISABLE_SELF_PROTECTION", "div#install_items_list > div#disable_self_protection"},
    {"STOP_MS_EXCHANGE_TRANSPORT", "div#install_items_list > div#stop_ms_exchange_transport"},
    {"START_MS_EXCHANGE_TRANSPORT", "div#install_items_list > div#start_ms_exchange_transport"},
    {"MAX_ACTION_GROUP", nullptr},
};

const char* ResultWord(int32_t code) {
  switch (code) {
    case 0: return "div#install_items_state > div#item_state_ok";
    case 1:
    case 2: return "div#install_items_state > div#item_state_error";
    case 5: return "div#install_items_state > div#item_state_skipped";
    default: return nullptr;
  }
}

}  // namespace

std::vector<htmlayout::Element*> PluginGUIWindow::GetInstallationRows() {
  if (rows_.empty()) rows_ = doc_.Select("div#installation_rows > dl");
  return rows_;
}

void PluginGUIWindow::GetActionName(int32_t stage, std::string* name) {
  ScopeTracer t(kScope, u"GetActionName(" + Utf8ToWide(std::to_string(stage)) + u", ...)");
  name->clear();
  if (stage < 0 || stage >= static_cast<int32_t>(sizeof kStages / sizeof kStages[0])) return;
  Log(kScope, LOG_INFO, u"action: " + Utf8ToWide(kStages[stage].log));
  if (kStages[stage].selector) GetVocabularyText(kStages[stage].selector, name);
}

void PluginGUIWindow::InitInstallActionSteps() {
  ScopeTracer t(kScope, u"InitInstallActionSteps");
  auto rows = GetInstallationRows();
  size_t n = std::min(rows.size(), stages_.size());
  for (size_t i = 0; i < n; ++i) {
    std::string name;
    GetActionName(stages_[i], &name);
    InitInstallActionStep(i, name);
    ShowElement(rows[i]);
  }
  for (size_t i = stages_.size(); i < rows.size(); ++i) CollapseElement(rows[i]);
}

void PluginGUIWindow::InitInstallActionStep(size_t row, const std::string& name) {
  ScopeTracer t(kScope, u"InitInstallActionStep");
  auto rows = GetInstallationRows();
  if (row >= rows.size()) return;
  rows[row]->SetAttribute("class", "hflow");
  if (htmlayout::Element* dt = rows[row]->SelectFirst("dt")) dt->SetText(name);
  CollapseElement(rows[row]->SelectFirst("dd > img"));
}

void PluginGUIWindow::SetActiveInstallStep(size_t row, bool rolling_back) {
  auto rows = GetInstallationRows();
  if (row >= rows.size()) return;
  rows[row]->SetAttribute("class", "hflow active");
  if (htmlayout::Element* span = rows[row]->SelectFirst("dd > span")) {
    char text[16] = "";
    if (!rolling_back) std::snprintf(text, sizeof text, "%.0f%%", shown_percent_);
    span->SetText(text);
  }
  ShowElement(rows[row]->SelectFirst("dd > img"));
}

void PluginGUIWindow::RollbackInstallStep(size_t row) {
  ScopeTracer t(kScope, u"RollbackInstallStep");
  auto rows = GetInstallationRows();
  if (row >= rows.size()) return;
  rows[row]->SetAttribute("class", "hflow");
  CollapseElement(rows[row]->SelectFirst("dd > img"));
  if (htmlayout::Element* span = rows[row]->SelectFirst("dd > span")) span->SetText("");
}

void PluginGUIWindow::CompleteInstallStep(size_t row, const StageRecord& record) {
  ScopeTracer t(kScope, u"CompleteInstallStep(" + Utf8ToWide(std::to_string(row)) + u", ...)");
  auto rows = GetInstallationRows();
  if (row >= rows.size()) return;
  rows[row]->SetAttribute("class", "hflow finished");
  CollapseElement(rows[row]->SelectFirst("dd > img"));
  std::string word;
  if (const char* selector = ResultWord(record.a))
    if (GetVocabularyText(selector, &word))
      if (htmlayout::Element* span = rows[row]->SelectFirst("dd > span")) span->SetText(word);
}

void PluginGUIWindow::UpdateInstallationProgress() {
  uint64_t now = loop_.GetClock()->NowMs();
  if (mean_tick_ != 0)
    mean_tick_ = static_cast<uint32_t>(mean_tick_ + now - last_tick_) >> 1;
  else if (last_tick_ != 0)
    mean_tick_ = static_cast<uint32_t>(now - last_tick_);
  last_tick_ = now;

  bool success = false;
  if (hand_over_->Finished(&success)) {
    KillUpdateGUITimer();
    if (success)
      GoToStep("09_complete");
    else if (hand_over_->IsCancelRequested())
      GoToStep("INSTALLATION_CANCELED");
    else
      GoToStep(ParamUtils::IsInstallMode(*data_) ? "INSTALL_FAIL" : "UNINSTALL_FAIL");
    if (close_when_finished_) Close();
    return;
  }
  if (!cancel_disabled_seen_ && hand_over_->IsCancelDisabled()) {
    cancel_disabled_seen_ = true;
    DisableElement(FindElement("installation_cancel"));
  }
  if (stages_.empty()) {
    stages_ = hand_over_->CopyStageList();
    InitInstallActionSteps();
    if (stages_.empty()) return;
  }
  ProgressRecord p = hand_over_->Progress();
  float from = p.from, to = p.to;
  bool rollback = p.flag != 0;
  int32_t stage = p.stage;
  uint32_t expected = static_cast<uint32_t>(p.expected);
  float k = 0;
  if (mean_tick_ != 0 && expected != 0 && to != 0) {
    float a = static_cast<float>(static_cast<uint32_t>(mean_tick_)) * 100.0f / static_cast<float>(expected);
    float b = (to - from) * 100.0f / to;
    if (b != 0) k = a / (b / 100.0f);
  }
  float shown = shown_percent_;
  if (stage == last_stage_) {
    if (shown < from)
      shown += 1;
    else if (shown < to && k > 0)
      shown += k;
    if (shown > to && !(last_drawn_ > to)) shown = to;
    if (shown < 0) shown = 0;
    if (shown > 99) shown = 99;
    shown_percent_ = shown;
    if (shown == last_drawn_) return;
  } else {
    shown = 0;
    shown_percent_ = shown;
  }
  last_drawn_ = shown;

  auto last_index = [this](int32_t id) {
    long at = -1;
    for (size_t i = 0; i < stages_.size(); ++i)
      if (stages_[i] == id) at = static_cast<long>(i);
    return at < 0 ? 0 : at;
  };
  long cur = last_index(stage), prev = last_index(last_stage_);
  if (cur > prev)
    for (long i = prev; i < cur; ++i) CompleteInstallStep(static_cast<size_t>(i), hand_over_->ReadStageState(stages_[i]));
  else if (cur < prev)
    for (long i = prev; i > cur; --i) RollbackInstallStep(static_cast<size_t>(i));
  SetActiveInstallStep(static_cast<size_t>(cur), rollback);
  if (rollback && !last_rollback_) {
    std::string title;
    if (GetVocabularyText("div#rollback_title", &title))
      if (htmlayout::Element* e = FindElement("installation_title")) e->SetText(title);
  }
  last_rollback_ = rollback;
  last_stage_ = stage;
  doc_.Changed();
}

}  // namespace setup
