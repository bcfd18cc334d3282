// The settings tool's log: bare text lines appended to
// "vxl_settings_install.log" in the folder of the executable (or in the folder
// named by SETTINGSTOOL_LOG_DIR). Each line is opened, appended, flushed and
// closed; failures are ignored.
#pragma once

#include <string>

namespace settingstool {

// The log file's full path, computed once.
const std::string& LogPath();
// Appends one line (UTF-8; invalid bytes become "?") to the file at path.
void WriteLine(const std::string& path, const std::string& text);
// Appends one line to the tool's log.
void Log(const std::string& text);
// A failure the user must see: the log line and standard error.
void Report(const std::string& text);

}  // namespace settingstool
