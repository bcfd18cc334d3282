// The updater's configuration: what it installed and for which products.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace updsvc {

inline constexpr char16_t kConfigKey[] = u"SOFTWARE\\Vexlor\\Settings\\Updater";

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
// The configuration in the registry (none there: an empty one).
bool LoadConfig(Config* c);
bool StoreConfig(const Config& c);

}  // namespace updsvc
