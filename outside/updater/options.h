// The updater's command line.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace updsvc {

// One command line. Unknown options, a missing value or a second command: error set.
struct Options {
  std::string command;                        // -c
  std::vector<std::string> products;          // -p, in order
  std::string repo;                           // -r
  std::string list;                           // --list
  std::string store;                          // -a
  std::string version, revision;              // --version= --rev=
  std::string verbosity;                      // -v
  std::map<std::string, std::string> params;  // --param=NAME[=VALUE]
  bool merge = false, interactive = false, log = false;
  bool disableUpdate = false, disablePostUpdate = false;
  std::string error;
};
Options ParseOptions(const std::vector<std::string>& args);

// A path given on the command line or built from one: absolute, no "." or ".." step,
// below the runtime root.
bool PathBelowRoot(const std::string& path);

}  // namespace updsvc
