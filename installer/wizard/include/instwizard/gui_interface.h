// The interface through which the installer's logic drives the wizard: error pages,
// the start and removal pages, the user's decision, progress, cancel and finish.
// Operations are declared in the order the wizard implements them.
#pragma once

#include <cstdint>
#include <vector>

#include "instengine/action_result.h"
#include "instutils/strings.h"
#include "win/types.h"

namespace setup {

// The wizard window as the owner of message boxes.
using WindowHandle = void*;

class PluginGUIInterface {
 public:
  virtual bool Start() = 0;
  virtual WindowHandle GetWindowHandle() = 0;
  virtual bool ShowAdminPrivError() = 0;
  virtual bool ShowOldVersionError() = 0;
  virtual bool ShowNoValidRolesError() = 0;
  virtual bool ShowAnotherVersionProductError() = 0;
  virtual bool ShowHqIncompatibleError() = 0;
  virtual bool ShowExchangeNotFoundError() = 0;
  virtual bool ShowSharePointNotFoundError() = 0;
  virtual bool ShowIsaNotFoundError() = 0;
  virtual bool ShowAnotherAvFoundError() = 0;
  virtual bool ShowTooOldExchangePluginError() = 0;
  virtual bool ShowIncompatibleOsError() = 0;
  virtual bool ShowWrongOsBitnessError() = 0;
  virtual bool ShowFreeSpaceError(const wstr& disk, double required_space) = 0;
  virtual bool ShowNewVersionFoundError() = 0;
  virtual bool ShowOldSetupVersionError() = 0;
  virtual bool ShowPowerShellFailAttention() = 0;
  virtual bool ShowIncompatiblePluginInstalled() = 0;
  virtual bool ShowCu5NotInstalled() = 0;
  virtual bool GoToStartPage() = 0;
  virtual bool GoToRemovePage() = 0;
  virtual bool WaitForUserDecision() = 0;
  virtual void SetInstallFinished(bool success) = 0;
  virtual void SetProgress(int32_t stage, float from_percent, float to_percent, int32_t expected_duration,
                           uint8_t flag) = 0;
  virtual void SetStageState(int32_t stage, const ActionResult& record) = 0;
  virtual void SetStageList(const std::vector<int32_t>& stages) = 0;
  virtual bool IsCancelRequested() = 0;
  virtual void DisableCancel() = 0;
  virtual void Finish() = 0;
  virtual ~PluginGUIInterface() = default;
};

// The installer's one wizard (not owned; null until start-up sets it).
PluginGUIInterface* GetGUI();
void SetGUI(PluginGUIInterface* gui);

}  // namespace setup
