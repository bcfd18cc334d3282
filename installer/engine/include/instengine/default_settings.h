// The defaults of the installer's settings, written once before the command line.
#pragma once

#include "instengine/plugin_data.h"

namespace setup {

// The store password's default when VXL_SETUP_STORE_PASSWORD is not set.
extern const wstr kDefaultStorePassword;  // "kqzpt"

// Writes every default, overwriting what is there.
void SetDefaultInstallSettings(InstallSettings& settings);
// The same, and marks the store password secret in the context's dumps.
void SetDefaultInstallSettings(PluginData& data);

}  // namespace setup
