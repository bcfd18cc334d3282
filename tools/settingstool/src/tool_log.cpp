#include "tool_log.h"

#include <cstdlib>
#include <iostream>

#include "toolcommon/tool_log.h"

namespace settingstool {

const std::string& LogPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("SETTINGSTOOL_LOG_DIR");
    std::string folder = dir && *dir ? std::string(dir) : vxltool::ExecutableFolder();
    return folder + "/vxl_settings_install.log";
  }();
  return path;
}

void WriteLine(const std::string& path, const std::string& text) { vxltool::WriteLine(path, text); }

void Log(const std::string& text) { WriteLine(LogPath(), text); }

void Report(const std::string& text) {
  Log(text);
  std::cerr << "Apply Settings Error! " << text << std::endl;
}

}  // namespace settingstool
