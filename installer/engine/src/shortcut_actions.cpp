#include "instengine/shortcut_actions.h"

#include "instutils/localizer.h"
#include "instutils/log.h"
#include "instutils/paths.h"

namespace setup {

namespace {

// A name becomes a file name: no "/" and no control characters.
bool UsableName(const wstr& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c == u'/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// A desktop link is a convenience: one that cannot be written or removed is
// reported but rolls nothing back.
const ActionResult kShortcutFailed{FailedNotCritical, 0, wstr()};

}  // namespace

void ShortcutAction::Build() {
  if (command) return;
  wstr name;
  bool translated = context->localizer && context->localizer->Translate(NameId(), &name);
  if (!translated || !UsableName(name)) {
    Log(scope, LOG_WARNING, Warning());
    name = Fallback();
  }
  wstr link = GetDesktopDir() + u"/" + name + u".desktop";
  command = std::make_shared<CreateShortcutCommand>(link, Target(), wstr(), wstr(), wstr(), Icon());
}

ActionResult ShortcutAction::Install() {
  ScopeTracer t(scope, GetName() + u"::Install");
  Build();
  return command->Execute() ? kShortcutFailed : kCompletedResult;
}

ActionResult ShortcutAction::Uninstall() {
  ScopeTracer t(scope, GetName() + u"::Uninstall");
  Build();
  return command->Undo() ? kShortcutFailed : kCompletedResult;
}

wstr CreateAdminConsoleShortcutAction::Icon() const {
  return context->settings()[u"installdirKVD"].AsString() + u"/root/icons/shield.ico";
}

wstr CreateWebInterfaceShortcutAction::Icon() const {
  return context->settings()[u"installdirKVD"].AsString() + u"/root/icons/shield.ico";
}

wstr CreateQuarantineShortcutAction::Target() const {
  return GetCommonFilesDir() + u"/Vexlor/Scanning Engine/qview";
}

}  // namespace setup
