// The install module: the ordered list of install actions for the run's settings and
// its walks. Forward in every mode but "remove", backward in "remove"; a critical
// failure or a cancel request rolls back what was done, newest first. Progress goes
// to the wizard through the GUI interface; the log scope is "INSTALLATION_MODULE".
#pragma once

#include <memory>
#include <vector>

#include "instengine/action.h"

namespace setup {

struct ActionEntry {
  std::unique_ptr<InstallAction> action;
  std::unique_ptr<ExecutionCondition> condition;
  int installStage = 0;
  int removeStage = 0;
  float weight = 0;
  int estimate = 0;
  wstr actionClass;
  wstr conditionClass;
};

class PluginInstallModule {
 public:
  explicit PluginInstallModule(PluginData* context);
  ~PluginInstallModule();

  // Fills the list for the mode; false (and an empty list) when a class named in it
  // has no constructor.
  bool BuildActionList();
  // 0 every entry done, 1 a critical failure (rolled back), 3 canceled by the user.
  int Run();
  // How far the running action is (0 <= percent < 100; other values are ignored).
  // Safe from any thread.
  static void ReportActionProgress(float percent);

  const std::vector<ActionEntry>& entries() const { return entries_; }
  bool built() const { return built_; }

  PluginData* context;
  const wstr name = u"INSTALLATION_MODULE";
  int installStage = 0;
  int removeStage = 0;

 private:
  struct Row;
  bool AddBlock(const Row* rows, size_t count);
  bool Add(const wstr& action, const wstr& condition, float weight, int estimate);
  bool IsActive(ActionEntry& entry);
  int StageOf(const ActionEntry& entry) const;
  void NormaliseWeights();
  int Step(size_t index, bool rolling_back);
  int WalkForward();
  int WalkBackward();
  void RollBack(size_t first, size_t last, bool backward);

  std::vector<ActionEntry> entries_;
  bool built_ = false;
  bool remove_ = false;
};

}  // namespace setup
