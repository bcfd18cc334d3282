// updsvc: the product updater that installs, updates and removes the named products of
// a local repository. The pieces the tests and the fuzz targets reach directly.
#pragma once

#include <map>
#include <set>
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

// What the configuration keeps of an installed component.
struct Placed {
  std::string kind;  // "file", "dir", "value", "service"
  std::string a, b;  // file/dir: path; value: key, name; service: name, program
};
struct Component {
  std::string name, rev, path, state, priority, timestamp, group;
  std::vector<Placed> placed;
};
struct Product {
  std::string name, path;
  std::vector<std::string> components;
};
struct Config {
  std::string version, revision;
  std::map<std::string, Component> components;
  std::map<std::string, Product> products;
};
// The configuration text (empty text: an empty configuration). False on bad text.
bool ParseConfig(const std::string& text, Config* out);
std::string WriteConfig(const Config& c);

// The product list of a zone: component name -> revision file (relative to the zone),
// product name -> its components.
struct ProductList {
  std::map<std::string, std::string> components;
  std::map<std::string, std::vector<std::string>> products;
};
bool ParseProductList(const std::string& text, ProductList* out);

// UPDSVC_FAIL: command -> "kill", "hang" or an exit code.
bool ParseFailures(const std::string& text, std::map<std::string, std::string>* out);

int Main(int argc, char** argv);

}  // namespace updsvc
