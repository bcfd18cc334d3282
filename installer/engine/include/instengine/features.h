// The setup features: the components, products and features the installer installs
// through the outside updater, loaded from the installer's resource "SETUPFEATURES_XML"
// (type "XML"), with the products the updater lists as installed. It answers which
// products to install, which are installed and how much space a change needs per
// install location kind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "instengine/updater_cmd.h"

namespace setup {
namespace setupfeatures {

// Install location kinds: 0 all users' profile, 1 common files, 2 the install folder.
enum LocationKind : int { kAllUsersProfile = 0, kCommonFiles = 1, kInstallFolder = 2 };

struct ProductRecord {
  int32_t hqId = 0;
  int32_t defaultPermission = 1;  // 0 forbidden, 1 optional, 2 required
  int32_t platform = 0;           // 0 any, 1 workstation only, 2 server only
  std::set<wstr> components;
  bool installed = false;
  int32_t permission = 1;
};

struct FeatureRecord {
  bool visible = true;
  bool markedByDefault = false;
  std::set<wstr> products;
  bool marked = false;
};

using ComponentSizeFunction = std::function<uint64_t(const wstr& component)>;
using InstalledProductsFunction = std::function<ProductSet()>;

class FeaturesData {
 public:
  FeaturesData() = default;

  // Loads the document text (a failed or partial load keeps what was read).
  void Load(const std::string& xml);

  ProductSet GetMarkedProducts() const;
  ProductSet GetInstalledProducts() const;
  ProductSet GetNewProducts() const;
  std::set<wstr> GetComponentsOfProducts(const ProductSet& products, int kind) const;
  // {to add, to drop}
  std::pair<std::set<wstr>, std::set<wstr>> GetComponentChanges(int kind) const;
  int64_t GetSizeDelta(int kind) const;

  const wstr setupName = u"Vexlor for ROR eda ZAR";
  ComponentSizeFunction componentSize;
  std::map<wstr, int> components;
  std::map<wstr, ProductRecord> products;
  std::map<wstr, FeatureRecord> features;
  // True on a server edition of the system (learned once per process by default).
  std::function<bool()> isServer;
};

// The name of the resource and its type.
extern const wstr kFeaturesResourceName;  // "SETUPFEATURES_XML"
extern const wstr kFeaturesResourceType;  // "XML"

// True when the system is a server edition (asked once per process; a failed query
// counts as a workstation).
bool IsServerEdition();

std::shared_ptr<FeaturesData> CreateFeaturesData(ComponentSizeFunction component_size,
                                                 InstalledProductsFunction installed_products);
// The same from a document text instead of the resource.
std::shared_ptr<FeaturesData> CreateFeaturesDataFromText(const std::string& xml, ComponentSizeFunction component_size,
                                                         InstalledProductsFunction installed_products);

}  // namespace setupfeatures
}  // namespace setup
