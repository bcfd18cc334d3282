// The defaults of the installer's settings, written once before the command line.
#pragma once

#include "instengine/plugin_data.h"

namespace setup {

// The store's own default password of the user root ("kqzpt"): kept where nothing sets
// another (a database made before the password file, a store started by hand).
extern const wstr kDefaultStorePassword;

// The file of the runtime root that keeps root's store password made by the first
// installation: ROOT/var/lib/Vexlor/kvd-root-password, root's, mode 0600, the password on
// its first line.
wstr StorePasswordFile();

// Writes every default, overwriting what is there. The store password (kvddbPassword) is
// VXL_SETUP_STORE_PASSWORD when set; else the one kept in the password file; else a new
// random one (MadeStorePassword), which the store's first start keeps in that file.
void SetDefaultInstallSettings(InstallSettings& settings);
// The same, and marks the store password secret in the context's dumps.
void SetDefaultInstallSettings(PluginData& data);

// The random password the last SetDefaultInstallSettings made; empty when it made none.
wstr MadeStorePassword();
// Writes the password into the password file (created new, mode 0600; its folder made when
// missing); false when the file cannot be made or written.
bool WriteStorePasswordFile(const wstr& password);

}  // namespace setup
