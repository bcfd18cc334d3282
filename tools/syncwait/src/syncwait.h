// syncwait: waits until the firewall's configuration distribution reports the
// configuration synchronised (at most 300 polls, 1000 ms apart after each poll
// that found it still being distributed), logging every poll to "syncwait.log"
// beside the program. Exit code 0 on "StatusSynced" or on an edition without
// distribution; 1 on "StatusError", an unknown status, a failed call or a spent budget.
#pragma once

#include "toolcommon/tool_log.h"

namespace syncwait {

// The name of a status value in the log.
const char* StatusName(long status);

struct Options {
  int polls = 300;
  unsigned interval_ms = 1000;
};
int Run(const Options& options, vxltool::ToolLog& log);

}  // namespace syncwait
