// The console's plug-in exports: the only symbols the library shows.
#include "adminconsole/console.h"

#define ADMIN_EXPORT extern "C" __attribute__((visibility("default")))

ADMIN_EXPORT Wt::WApplication* CreateApplication(const Wt::WEnvironment& env) {
  return ADMIN_WC::CreateConsole(env);
}

ADMIN_EXPORT const char* GetEntryPointName() { return "/admin"; }

ADMIN_EXPORT const char* GetIconPath() { return "icons/host.png"; }

ADMIN_EXPORT void FreeOnStop() { ADMIN_WC::CMBSettingsClient::Instance().Close(); }
