// The host's log.
#pragma once

#include <string>

namespace fwhost {

// Writes a line to the host's log (stderr), with a time stamp.
void Log(const std::string& line);

}  // namespace fwhost
