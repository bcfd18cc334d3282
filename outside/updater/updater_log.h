// The updater's own log file.
#pragma once

#include <string>

namespace updsvc {

// The updater's own log, appended line by line with the local time.
void UpdaterLog(const std::string& text);

}  // namespace updsvc
