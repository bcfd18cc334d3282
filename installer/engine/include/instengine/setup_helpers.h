// Helpers the machine actions share: running a program and judging it by its exit code,
// running a program from the product's folders, deleting a service, the computer's name.
// Logger scope "SETUP_UTILS".
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "instengine/plugin_data.h"

namespace setup {

// Runs the file (an absolute path; no shell, no PATH) with the arguments (a command-line
// text: blanks separate, double quotes group) from the file's folder and waits for it.
// The log shows `shown` in place of the arguments. True only when it ran, ended by
// itself and its exit code (written to *exit_code) is 0. `env` is added to the child's
// environment (secrets go there, never into the arguments).
bool ExecuteWithExitCode(const wstr& file, const wstr& arguments, const wstr& shown, uint32_t* exit_code,
                         const std::map<std::string, std::string>& env = {});

// The program of the setting "installdir" / "installdirKVD"; the folder must be an
// absolute path below the runtime root without double quotes.
bool RunInstallDirProgram(PluginData* context, const wstr& program, const wstr& arguments, const wstr& shown,
                          uint32_t* exit_code);
bool RunSetupProgram(PluginData* context, const wstr& program, const wstr& arguments, const wstr& shown,
                     uint32_t* exit_code, const std::map<std::string, std::string>& env = {});

// True when the service was deleted; false without a log line when it cannot be opened.
bool RemoveService(const wstr& name);

// The host's name (not cut to 15 characters); empty on failure.
wstr GetComputerName();

}  // namespace setup
