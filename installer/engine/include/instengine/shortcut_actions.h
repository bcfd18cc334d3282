// Links on the installing user's desktop (Desktop Entry files): the store's web console,
// the administrator web console and the scanning engine's quarantine viewer.
#pragma once

#include <memory>

#include "instengine/action.h"
#include "instutils/setup_utils.h"

namespace setup {

class ShortcutAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  // Builds the command once; then writes (Install) or deletes (Uninstall) the link.
  ActionResult Install() override;
  ActionResult Uninstall() override;
  std::shared_ptr<CreateShortcutCommand> command;

 protected:
  virtual const char16_t* NameId() const = 0;
  virtual const char16_t* Fallback() const = 0;
  virtual const char16_t* Warning() const = 0;
  virtual wstr Target() const = 0;
  virtual wstr Icon() const = 0;

 private:
  void Build();
};

class CreateAdminConsoleShortcutAction : public ShortcutAction {
 public:
  using ShortcutAction::ShortcutAction;
  wstr ClassName() const override { return u"class CreateAdminConsoleShortcutAction"; }

 protected:
  const char16_t* NameId() const override { return u"ADMIN_CONSOLE_LNK_NAME"; }
  const char16_t* Fallback() const override { return u"Vexlor KVD Web Console"; }
  const char16_t* Warning() const override { return u"Can't get Admin Console link name!"; }
  wstr Target() const override { return u"https://127.0.0.1:2080/root"; }
  wstr Icon() const override;
};

class CreateWebInterfaceShortcutAction : public ShortcutAction {
 public:
  using ShortcutAction::ShortcutAction;
  wstr ClassName() const override { return u"class CreateWebInterfaceShortcutAction"; }

 protected:
  const char16_t* NameId() const override { return u"WEB_INTERFACE_LNK_NAME"; }
  const char16_t* Fallback() const override { return u"Vexlor Administrator Web Console"; }
  const char16_t* Warning() const override { return u"Can't get Web Interface link name!"; }
  wstr Target() const override { return u"https://127.0.0.1:2080/admin"; }
  wstr Icon() const override;
};

class CreateQuarantineShortcutAction : public ShortcutAction {
 public:
  using ShortcutAction::ShortcutAction;
  wstr ClassName() const override { return u"class CreateQuarantineShortcutAction"; }

 protected:
  const char16_t* NameId() const override { return u"QUARANTINE_LNK_NAME"; }
  const char16_t* Fallback() const override { return u"Quarantine"; }
  const char16_t* Warning() const override { return u"Can't get Quarantine link name!"; }
  wstr Target() const override;
  wstr Icon() const override { return Target(); }
};

}  // namespace setup
