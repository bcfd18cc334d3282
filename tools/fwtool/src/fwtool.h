// fwtool: puts the update URL set and the never-cache rule for it into the
// firewall's configuration ("-i [FOLDER]") or takes them out ("-u"), through the
// firewall's administration API. Every step goes to "cache_rule_install.log"
// beside the program; the exit code is 0 when the work ran to its end, else 1.
#pragma once

#include <string>
#include <vector>

#include "toolcommon/tool_log.h"

namespace fwtool {

// args: the command line's arguments (without the program name); an empty line
// stands for the program's own path, as the platform's splitter gives it.
int Run(const std::vector<std::string>& args, vxltool::ToolLog& log);

}  // namespace fwtool
