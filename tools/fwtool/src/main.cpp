// fwtool -i [FOLDER] | -u  (see fwtool.h)
#include <limits.h>
#include <unistd.h>

#include "fwtool.h"

int main(int argc, char** argv) {
  vxltool::ToolLog log("cache_rule_install.log");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    // No argument at all: the platform's splitter gives the program's own path.
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    args.push_back(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(argc > 0 ? argv[0] : ""));
  }
  return fwtool::Run(args, log);
}
