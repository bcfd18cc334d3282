// The settings tool's command line and jobs.
//   -g kvd                                write the default tree into the store
//   -g xml FILE                           write the default tree into FILE
//   -l xml FILE [USER PASSWORD]           copy FILE into the store
//   -s kvd TYPE ATTRIBUTE PATH VALUE      write one setting into the store
//   -s xml FILE TYPE ATTRIBUTE PATH VALUE write one setting into FILE
// TYPE: int, uint, bool, str, pwd. ATTRIBUTE: default (0) or shared (16).
// Exit codes: 0 done, 1 failure without text, 2 failure with text, 3 bad
// command line or type, 4 store login refused, 5 import failed, 6 XML file
// cannot be opened, created or saved.
//
// The store is the local one at 127.0.0.1 (port from KVD_REMOTE_ADDRESS when
// set, else the client's 2056). The default login is SETTINGSTOOL_USER
// ("root") with SETTINGSTOOL_PASSWORD (the store's default root password).
#pragma once

#include <string>
#include <vector>

namespace settingstool {

// args: the arguments after the program name. Returns the exit code.
int RunTool(const std::vector<std::string>& args);

}  // namespace settingstool
