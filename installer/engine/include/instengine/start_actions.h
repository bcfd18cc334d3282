// The last steps of an install: the store's service started (with a retry on a new
// database), its default settings written and loaded, the other services started; and
// their stop at the start of a removal. The wizard shows the retry questions through the
// message-box function it registers; without one the answer is Cancel.
#pragma once

#include <functional>

#include "instengine/action.h"
#include "instwizard/gui_interface.h"

namespace setup {

constexpr unsigned kRetryCancel = 5;  // buttons Retry and Cancel
constexpr int kAnswerCancel = 2;
constexpr int kAnswerRetry = 4;

using MessageBoxFunction =
    std::function<int(WindowHandle owner, const wstr& text, const wstr& caption, unsigned buttons)>;
void SetMessageBoxFunction(MessageBoxFunction function);
// The texts of the vocabulary ids (the ids themselves without a localizer), every
// "<br>" and "<br/>" a line break; the answer of the registered function.
int ShowMessageBox(PluginData* context, const wstr& text_id, const wstr& caption_id, unsigned buttons);
// The same with texts as they are (no owner when owner is null).
int ShowMessageBoxText(WindowHandle owner, const wstr& text, const wstr& caption, unsigned buttons);

// Runs the installed settingstool with the arguments; a run that cannot reach the store
// or the file (exit codes 4, 5, 6) is offered for retry, 10 s apart. The store's
// credentials go to the tool through its environment.
bool RunSettingsTool(PluginData* context, const wstr& arguments, const wstr& shown);

class SetVXLSettingsAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class SetVXLSettingsAction"; }
  bool PrepareSettingsXML();
};

// Polls the service every 5 s (scaled in tests) while it is pending, at most 120 s; false
// when it cannot be opened.
bool WaitWhileServiceInPendingState(const wstr& name);

class StartKVDServiceAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class StartKVDServiceAction"; }
  bool StartKVDService();
  bool TryAgainWithNewDb();
  void MoveAsideKvdDb();
};

class StartKVDWCServiceAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class StartKVDWCServiceAction"; }
};

class StartSSMServiceAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class StartSSMServiceAction"; }
};

// The three COM servers start on demand; their stop goes through the store folder's
// "net stop".
class StartComponentsHostServiceAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class StartComponentsHostServiceAction"; }
};

class StartScanningServiceAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class StartScanningServiceAction"; }
};

class StartRequestsQueueServiceAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class StartRequestsQueueServiceAction"; }
};

}  // namespace setup
