// The runtime root: the one folder that holds everything a running system has.
#pragma once

#include <string>

namespace vxl {

// The value of VXL_ROOT, or "/" when it is not set. Never ends with '/' unless it is "/".
std::string RuntimeRoot();

// A path below the runtime root: RootPath("var/run/x.sock") -> "<root>/var/run/x.sock".
std::string RootPath(const std::string& relative);

// Creates the folder and its parents (mode 0755 unless given); true when it exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

}  // namespace vxl
