#include "instengine/install_module.h"

#include <algorithm>
#include <iomanip>
#include <mutex>
#include <sstream>

#include "instengine/factory.h"
#include "instutils/log.h"
#include "instwizard/gui_interface.h"

namespace setup {

namespace {

// The progress state of the walk; the running action's helpers report through it from
// their own threads.
struct Progress {
  std::mutex mutex;
  float stageProgress = 0;
  float currentWeight = 0;
  int currentStage = 0;
  ActionResult stageResult = kNotCalledResult;
};

Progress& State() {
  static Progress progress;
  return progress;
}

const wstr kProductFullName = u"Vexlor for ROR eda ZAR";
const wstr kDashes(41, u'-');

bool Yes(PluginData* c, const char16_t* key) { return c->settings()[key] == u"yes"; }
bool No(PluginData* c, const char16_t* key) { return c->settings()[key] == u"no"; }

}  // namespace

// One entry of a block: action class, condition class, weight, estimate and the setting
// that must be "yes" for the entry to be added (none: always).
struct PluginInstallModule::Row {
  const char16_t* action;
  const char16_t* condition;
  float weight;
  int estimate;
  const char16_t* onlyIf;
  int removeStage;  // -1: the current one
};

namespace {

using R = const char16_t*;
constexpr R kAlways = u"AlwaysCondition";
constexpr R kInstOrRem = u"InstallOrRemoveCondition";
constexpr R kInstOnly = u"InstallOnlyCondition";
constexpr R kUpdater = u"RunUpdaterCondition";

}  // namespace

#define ROWS(name) static const PluginInstallModule::Row name[]

bool PluginInstallModule::AddBlock(const Row* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Row& r = rows[i];
    if (r.onlyIf && !Yes(context, r.onlyIf)) continue;
    if (r.removeStage >= 0) removeStage = r.removeStage;
    if (!Add(r.action, r.condition, r.weight, r.estimate)) return false;
  }
  return true;
}

bool PluginInstallModule::Add(const wstr& action, const wstr& condition, float weight, int estimate) {
  ActionEntry e;
  e.actionClass = action;
  e.conditionClass = condition;
  e.action = ClassFactory::Instance().MakeAction(action, context);
  e.condition = ClassFactory::Instance().MakeCondition(condition, context);
  if (!e.action || !e.condition) {
    Log(name, LOG_ERROR, u"No constructor for the class " + (e.action ? condition : action) + u".");
    return false;
  }
  e.installStage = installStage;
  e.removeStage = removeStage;
  e.weight = weight;
  e.estimate = estimate;
  entries_.push_back(std::move(e));
  return true;
}

PluginInstallModule::PluginInstallModule(PluginData* context) : context(context) { BuildActionList(); }

PluginInstallModule::~PluginInstallModule() {
  for (auto& e : entries_) {
    e.action.reset();
    e.condition.reset();
  }
}

bool PluginInstallModule::BuildActionList() {
  entries_.clear();
  installStage = 0;
  removeStage = 0;

  ROWS(kFilterRemoval) = {
      {u"StartISAFirewallAction", kAlways, 0, 0, nullptr, 5},
      {u"fwtoolAction", kAlways, 0, 0, nullptr, 5},
      {u"UnpackPluginStuffAction", kInstOrRem, 0, 0, nullptr, 5},
      {u"RunUpdaterAction", kUpdater, 0, 0, nullptr, 5},
      {u"RegisterPluginDLLAction", kInstOrRem, 0, 0, nullptr, 3},
  };
  ROWS(kOldFilterRemoval) = {
      {u"StopISAFirewallAction", kAlways, 0, 0, nullptr, -1},
      {u"InvertAction<fwtoolAction>", kAlways, 0, 0, nullptr, -1},
      {u"InvertAction<SetVXLSettingsAction>", u"InvertCondition<InstallOnlyCondition>", 0, 0, nullptr, -1},
      {u"InvertAction<RegisterPluginDLLAction>", u"InvertCondition<InstallOrRemoveCondition>", 0, 0, nullptr, -1},
      {u"ExtractUpdaterAction", kInstOnly, 0, 0, u"needRewriteRepo", -1},
      {u"InvertAction<RunUpdaterAction>", u"InvertCondition<RunUpdaterCondition>", 0, 0, u"needRewriteRepo", -1},
      {u"InvertAction<UnpackPluginStuffAction>", kInstOrRem, 0, 0, nullptr, -1},
  };
  ROWS(kOldKvdRemoval) = {
      {u"InvertAction<CreateQuarantineShortcutAction>", kInstOrRem, 1, 0, nullptr, -1},
      {u"InvertAction<CreateAdminConsoleShortcutAction>", kInstOrRem, 1, 0, nullptr, -1},
      {u"InvertAction<CreateWebInterfaceShortcutAction>", kInstOrRem, 1, 0, nullptr, -1},
      {u"InvertAction<AddUpdaterTaskAction>", kInstOrRem, 1, 0, nullptr, -1},
      {u"InvertAction<StartMSExchangeISServiceAction>", kInstOrRem, 4, 0, u"needDesableTA", -1},
      {u"InvertAction<DisableEnableTransportAgentAction>", u"DisableEnableTransportAgentCondition", 78, 0,
       u"needDesableTA", -1},
      {u"InvertAction<StartSSMServiceAction>", kInstOrRem, 1, 0, nullptr, -1},
      {u"InvertAction<StartRequestsQueueServiceAction>", kInstOrRem, 2, 0, nullptr, -1},
      {u"InvertAction<StartScanningServiceAction>", kInstOrRem, 2, 0, nullptr, -1},
      {u"InvertAction<StartComponentsHostServiceAction>", kInstOrRem, 3, 0, nullptr, -1},
      {u"InvertAction<StartKVDWCServiceAction>", kInstOrRem, 1, 0, nullptr, -1},
      {u"InvertAction<StartKVDServiceAction>", kInstOrRem, 2, 0, nullptr, -1},
      {u"InvertAction<RemoveOldKvdDbAction>", u"RemoveOldKvdDbCondition", 0, 0, nullptr, -1},
      {u"InvertAction<RegisterKVDQRSServicesAction>", kInstOrRem, 0, 0, nullptr, -1},
      {u"InvertAction<RegisterKVDQRSDLLAction>", kInstOrRem, 1, 0, nullptr, -1},
      {u"InvertAction<WriteRegistrySettingsForKVDQRSAction>", kInstOrRem, 0, 0, nullptr, -1},
      {u"InvertAction<UnpackKVDQRSStuffAction>", kInstOrRem, 2, 0, nullptr, -1},
  };
  ROWS(kKvdInstall) = {
      {u"UnpackKVDQRSStuffAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"WriteRegistrySettingsForKVDQRSAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"RegisterKVDQRSDLLAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"RegisterKVDQRSServicesAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"StartKVDServiceAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"StartKVDWCServiceAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"SetVXLSettingsAction", kInstOnly, 0, 0, nullptr, -1},
      {u"StartComponentsHostServiceAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"StartScanningServiceAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"StartRequestsQueueServiceAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"StartSSMServiceAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"StartMSExchangeISServiceAction", kInstOrRem, 0, 0, u"needEnableTA", -1},
      {u"DisableEnableTransportAgentAction", u"DisableEnableTransportAgentCondition", 0, 0, u"needEnableTA", -1},
  };
  ROWS(kShortcuts) = {
      {u"AddUpdaterTaskAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"CreateWebInterfaceShortcutAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"CreateAdminConsoleShortcutAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"CreateQuarantineShortcutAction", kInstOrRem, 0, 0, nullptr, -1},
  };
  ROWS(kFilterInstall) = {
      {u"UnpackPluginStuffAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"UnpackRepoAction", kInstOnly, 0, 0, u"needRewriteRepo", -1},
      {u"ExtractUpdaterAction", kInstOnly, 0, 0, nullptr, -1},
      {u"RunUpdaterAction", kUpdater, 0, 0, nullptr, -1},
      {u"fwtoolAction", kAlways, 0, 0, nullptr, -1},
      {u"RegisterPluginDLLAction", kInstOrRem, 0, 0, nullptr, -1},
      {u"SetVXLSettingsAction", kInstOnly, 0, 0, nullptr, -1},
      {u"StartISAFirewallAction", kAlways, 0, 0, nullptr, -1},
  };
  struct Full {
    int install, remove;
    Row row;
  };
  static const Full kFull[] = {
      {1, 5, {u"UnpackPluginStuffAction", kInstOrRem, 40, 7953, nullptr, -1}},
      {1, 5, {u"UnpackKVDQRSStuffAction", kInstOrRem, 40, 7953, nullptr, -1}},
      {1, 5, {u"WriteRegistrySettingsForKVDQRSAction", kInstOrRem, 0, 0, nullptr, -1}},
      {1, 5, {u"UnpackRepoAction", kInstOnly, 40, 3844, nullptr, -1}},
      {1, 5, {u"ExtractUpdaterAction", kInstOnly, 0, 391, nullptr, -1}},
      {1, 5, {u"StopISAFirewallAction", kInstOrRem, 0, 0, nullptr, -1}},
      {2, 3, {u"RunUpdaterAction", kUpdater, 60, 23453, nullptr, -1}},
      {2, 3, {u"RegisterPluginDLLAction", kInstOrRem, 5, 1610, nullptr, -1}},
      {2, 3, {u"RegisterKVDQRSDLLAction", kInstOrRem, 5, 1610, nullptr, -1}},
      {2, 3, {u"RegisterKVDQRSServicesAction", kInstOrRem, 5, 937, nullptr, -1}},
      {2, 3, {u"RemoveOldKvdDbAction", u"RemoveOldKvdDbCondition", 1, 0, nullptr, -1}},
      {2, 3, {u"StartKVDServiceAction", kInstOrRem, 1, 5063, nullptr, -1}},
      {2, 3, {u"SetVXLSettingsAction", kInstOnly, 10, 2781, nullptr, -1}},
      {2, 3, {u"StartKVDWCServiceAction", kInstOrRem, 1, 3141, nullptr, -1}},
      {2, 3, {u"StartComponentsHostServiceAction", kInstOrRem, 1, 4062, nullptr, -1}},
      {2, 3, {u"StartScanningServiceAction", kInstOrRem, 1, 3000, nullptr, -1}},
      {2, 3, {u"StartRequestsQueueServiceAction", kInstOrRem, 1, 3000, nullptr, -1}},
      {2, 3, {u"StartSSMServiceAction", kInstOrRem, 1, 3078, nullptr, -1}},
      {2, 3, {u"fwtoolAction", kAlways, 0, 0, nullptr, -1}},
      {5, 1, {u"StartISAFirewallAction", kInstOrRem, 0, 0, nullptr, -1}},
      {5, 1, {u"AddUpdaterTaskAction", kInstOrRem, 0, 1750, nullptr, -1}},
      {5, 1, {u"CreateWebInterfaceShortcutAction", kInstOrRem, 0, 2063, nullptr, -1}},
      {5, 1, {u"CreateAdminConsoleShortcutAction", kInstOrRem, 0, 31, nullptr, -1}},
      {5, 1, {u"CreateQuarantineShortcutAction", kInstOrRem, 0, 31, nullptr, -1}},
  };

  auto stages = [this](int install, int remove) {
    installStage = install;
    removeStage = remove;
  };
#define BLOCK(rows) ok = ok && AddBlock(rows, sizeof(rows) / sizeof(rows[0]))
  bool ok = true;
  const bool install = ParamUtils::IsInstallMode(*context);
  if (ParamUtils::IsRemoveMode(*context) && Yes(context, u"needUninstallPlugin") && No(context, u"needUninstallKVD")) {
    Log(name, LOG_INFO, u"Remove " + kProductFullName);
    BLOCK(kFilterRemoval);
  } else if (install && Yes(context, u"needUpdatePlugin") && Yes(context, u"needUpdateKVD")) {
    Log(name, LOG_INFO, u"Update All.");
    stages(3, 0);
    BLOCK(kOldFilterRemoval);
    installStage = 3;
    BLOCK(kOldKvdRemoval);
    stages(4, 3);
    BLOCK(kKvdInstall);
    stages(1, 3);
    BLOCK(kFilterInstall);
    stages(5, 1);
    BLOCK(kShortcuts);
  } else if (install && Yes(context, u"needInstallPlugin") && Yes(context, u"needUpdateKVD")) {
    Log(name, LOG_INFO, u"Install " + kProductFullName + u" and update KVD.");
    stages(3, 0);
    installStage = 3;
    BLOCK(kOldKvdRemoval);
    stages(4, 3);
    BLOCK(kKvdInstall);
    stages(1, 3);
    BLOCK(kFilterInstall);
    stages(5, 1);
    BLOCK(kShortcuts);
  } else if (install && Yes(context, u"needUpdatePlugin") && No(context, u"needUpdateKVD")) {
    Log(name, LOG_INFO, u"Update " + kProductFullName);
    stages(3, 5);
    BLOCK(kOldFilterRemoval);
    stages(2, 1);
    BLOCK(kFilterInstall);
  } else if (install && Yes(context, u"needUpdateKVD")) {
    Log(name, LOG_INFO, u"Update KVD for QRS.");
    stages(3, 1);
    installStage = 3;
    BLOCK(kOldKvdRemoval);
    stages(2, 3);
    BLOCK(kKvdInstall);
    stages(5, 1);
    BLOCK(kShortcuts);
  } else if (install && Yes(context, u"needInstallPlugin") && No(context, u"needInstallKVD")) {
    Log(name, LOG_INFO, u"Install " + kProductFullName);
    stages(2, 3);
    BLOCK(kFilterInstall);
  } else {
    for (const Full& f : kFull) {
      if (!ok) break;
      stages(f.install, f.remove);
      ok = Add(f.row.action, f.row.condition, f.row.weight, f.row.estimate);
    }
  }
#undef BLOCK
  if (!ok) entries_.clear();
  built_ = ok;
  return ok;
}

int PluginInstallModule::StageOf(const ActionEntry& e) const { return remove_ ? e.removeStage : e.installStage; }

bool PluginInstallModule::IsActive(ActionEntry& e) {
  return remove_ ? e.condition->RemoveTest() : e.condition->InstallTest();
}

void PluginInstallModule::NormaliseWeights() {
  for (auto& e : entries_)
    if (e.weight == 0 && e.estimate == 0) e.weight = 1;
  for (int stage = 0; stage <= 8; ++stage) {
    float sum = 0;
    for (auto& e : entries_)
      if (StageOf(e) == stage && IsActive(e)) sum += e.weight;
    if (sum >= 100) continue;
    std::vector<ActionEntry*> open;
    float total = 1;
    for (auto& e : entries_)
      if (StageOf(e) == stage && IsActive(e) && e.weight == 0) {
        open.push_back(&e);
        total += e.estimate;
      }
    float rest = 100 - sum;
    for (ActionEntry* e : open) e->weight = rest / 100 * std::min(100.0f, e->estimate * 100 / total);
  }
}

int PluginInstallModule::Step(size_t index, bool rolling_back) {
  ActionEntry& e = entries_[index];
  PluginGUIInterface* gui = GetGUI();
  Progress& p = State();
  const int stage = StageOf(e);
  const wstr action = e.action->GetName();

  float progress;
  {
    std::unique_lock<std::mutex> lock(p.mutex);
    p.currentWeight = e.weight;
    if (stage != p.currentStage) {
      int old = p.currentStage;
      ActionResult record = p.stageResult;
      p.stageProgress = 0;
      p.stageResult = kNotCalledResult;
      p.currentStage = stage;
      lock.unlock();
      if (gui) gui->SetStageState(old, record);
      lock.lock();
    }
    progress = p.stageProgress;
  }
  if (gui) gui->SetProgress(stage, progress + e.weight / 100, progress + e.weight, e.estimate, rolling_back);
  Log(name, LOG_INFO, action + (rolling_back ? u" rollback starting..." : u" starting..."));

  ActionResult result = rolling_back ? e.action->Rollback() : e.action->Execute(e.condition.get());

  switch (result.status) {
    case Completed: Log(name, LOG_INFO, action + u" success."); break;
    case Failed: Log(name, LOG_ERROR, action + u" failed!"); break;
    case FailedNotCritical: Log(name, LOG_WARNING, action + u" failed (not critical)."); break;
    case NotCalled: Log(name, LOG_INFO, action + u" is not called."); break;
    default: Log(name, LOG_WARNING, action + u" return code = " + IntToString(result.status));
  }

  int stage_status;
  wstr exceeded;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (result.status != NotCalled) {
      p.stageResult = result;
      if (rolling_back) {
        p.stageProgress -= e.weight;
        if (p.stageProgress < 0) {
          exceeded = ToString(p.stageProgress);
          p.stageProgress = 0;
        }
      } else if (p.stageResult.status != Failed) {
        p.stageProgress += e.weight;
        if (p.stageProgress > 100) {
          exceeded = ToString(p.stageProgress);
          p.stageProgress = 100;
        }
      }
    }
    progress = p.stageProgress;
    stage_status = p.stageResult.status;
  }
  if (!exceeded.empty()) Log(name, LOG_INFO, action + u" exceeded to " + exceeded + u"%.");
  if (gui) gui->SetProgress(stage, progress, progress, 0, rolling_back);
  return stage_status;
}

void PluginInstallModule::RollBack(size_t first, size_t last, bool backward) {
  // Forward walk: from first down to last (first >= last); backward walk: up.
  Log(name, LOG_INFO, u"Starting rollback");
  if (backward) {
    for (size_t i = first; i <= last; ++i) Step(i, true);
  } else {
    for (size_t i = first + 1; i-- > last;) Step(i, true);
  }
  Log(name, LOG_INFO, u"Rollback complete");
}

namespace {
void ResetProgress() {
  Progress& p = State();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.stageProgress = 0;
  p.currentStage = 0;
  p.currentWeight = 0;
  p.stageResult = kNotCalledResult;
}
}  // namespace

// A cancel request seen after an entry rolls that entry back too: it completed. An entry
// that failed critically did nothing to undo.
int PluginInstallModule::WalkForward() {
  NormaliseWeights();
  ResetProgress();
  PluginGUIInterface* gui = GetGUI();
  for (size_t i = 0; i < entries_.size(); ++i) {
    bool failed = Step(i, false) == Failed;
    bool canceled = !failed && gui && gui->IsCancelRequested();
    if (!failed && !canceled) continue;
    context->settings().Set(param::EXEC_TYPE, u"rollback");
    if (canceled) RollBack(i, 0, false);
    else if (i > 0) RollBack(i - 1, 0, false);
    return canceled ? 3 : 1;
  }
  return 0;
}

int PluginInstallModule::WalkBackward() {
  NormaliseWeights();
  ResetProgress();
  PluginGUIInterface* gui = GetGUI();
  const size_t last = entries_.size() - 1;
  for (size_t i = entries_.size(); i-- > 0;) {
    bool failed = Step(i, false) == Failed;
    bool canceled = !failed && gui && gui->IsCancelRequested();
    if (!failed && !canceled) continue;
    context->settings().Set(param::EXEC_TYPE, u"rollback");
    if (canceled) RollBack(i, last, true);
    else if (i < last) RollBack(i + 1, last, true);
    return canceled ? 3 : 1;
  }
  return 0;
}

int PluginInstallModule::Run() {
  ScopeTracer trace(name, u"PluginInstallModule::Run()");
  remove_ = ParamUtils::IsRemoveMode(*context);
  if (!built_) {
    Log(name, LOG_ERROR, u"The list of actions is not complete.");
    Log(name, LOG_INFO, u"Execution failed.");
    return trace.SetResult(1);
  }
  Log(name, LOG_INFO, kDashes);
  Log(name, LOG_INFO, u"List of actions and their conditions");
  auto line = [](const wstr& action, bool value) {
    wstr padded = action;
    if (padded.size() < 30) padded.append(30 - padded.size(), u' ');
    return padded + u" (" + BoolToString(value) + u")";
  };
  if (remove_) {
    Log(name, LOG_INFO, u"format: ActionName (uninstall condition)");
    for (size_t i = entries_.size(); i-- > 0;)
      Log(name, LOG_INFO, line(entries_[i].action->GetName(), entries_[i].condition->RemoveTest()));
  } else {
    Log(name, LOG_INFO, u"format: ActionName (install condition)");
    for (auto& e : entries_) Log(name, LOG_INFO, line(e.action->GetName(), e.condition->InstallTest()));
  }
  Log(name, LOG_INFO, kDashes);
  Log(name, LOG_INFO, u"instMode = " + context->settings()[param::INST_MODE].AsString());

  std::vector<int32_t> stages;
  auto add_stage = [&](const ActionEntry& e) {
    int s = StageOf(e);
    if (stages.empty() || stages.back() != s) stages.push_back(s);
  };
  if (remove_) {
    for (size_t i = entries_.size(); i-- > 0;) add_stage(entries_[i]);
  } else {
    for (auto& e : entries_) add_stage(e);
  }
  if (PluginGUIInterface* gui = GetGUI()) gui->SetStageList(stages);

  Log(name, LOG_INFO, u"Execution starting");
  int result = entries_.empty() ? 0 : remove_ ? WalkBackward() : WalkForward();
  if (result == 0) Log(name, LOG_INFO, u"Execution successful.");
  else if (result == 1) Log(name, LOG_INFO, u"Execution failed.");
  else Log(name, LOG_INFO, u"Execution canceled by user.");
  return trace.SetResult(result);
}

void PluginInstallModule::ReportActionProgress(float x) {
  if (!(x >= 0 && x < 100)) return;
  Progress& p = State();
  int stage;
  float from, to;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    stage = p.currentStage;
    from = p.stageProgress + x * p.currentWeight / 100;
    to = from + (p.stageProgress + p.currentWeight - from) / 100 * 10;
  }
  if (PluginGUIInterface* gui = GetGUI()) gui->SetProgress(stage, from, to, 0, false);
}

}  // namespace setup
