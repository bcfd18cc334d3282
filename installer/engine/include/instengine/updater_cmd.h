// The command lines the installer gives the outside updater, the parameter block of the
// install commands, and the products the updater's own configuration lists as installed.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "instutils/strings.h"

namespace setup {

using ProductSet = std::set<wstr>;
using UpdaterParams = std::map<wstr, wstr>;

namespace updaterwrapper {

class UpdaterCmdWrapper {
 public:
  UpdaterCmdWrapper(wstr repo_path, wstr version, wstr revision)
      : repoPath(std::move(repo_path)), version(std::move(version)), revision(std::move(revision)) {}
  virtual ~UpdaterCmdWrapper() = default;

  wstr GetProductsXmlPath() const;
  wstr GetAddProductCmd(const wstr& list_path, const ProductSet& products, const wstr& store_folder) const;
  wstr GetInstallCmd(const ProductSet& products, const UpdaterParams& params) const;
  wstr GetPostUpdateCmd(const ProductSet& products, const UpdaterParams& params) const;
  wstr GetCleanComponentsCmd(const UpdaterParams& params) const;
  wstr GetUninstallCmd(const ProductSet& products, const UpdaterParams& params) const;

  const wstr repoPath;
  const wstr version;
  const wstr revision;
};

wstr ProductArgs(const ProductSet& products);
wstr AppendParam(const wstr& name, const wstr& value);

}  // namespace updaterwrapper

// True when the text may stand inside a quoted argument of an updater command line: no
// double quote, no control character.
bool IsSafeCommandLineValue(const wstr& text);

struct ComponentData {
  std::string name, rev, path, state, priority, timestamp, group;
};
struct ProductData {
  std::string name, path;
  std::vector<std::shared_ptr<ComponentData>> components;
};

// The value "config" of the updater's settings key, as narrow text (empty when missing).
std::string ReadUpdaterConfig();
// The installed products of a configuration text (empty for empty or malformed text).
ProductSet InstalledProductsOfConfig(const std::string& config);
ProductSet GetInstalledUpdaterProducts();

extern const wstr kUpdaterSettingsKey;  // "SOFTWARE\Vexlor\Settings\Updater"

}  // namespace setup
