// The pre-install check of the maker's products on the machine against the product
// being installed: stop on an incompatible product, offer to remove an earlier version,
// note the installed plug-ins of the family, refuse a second installation, or go on
// (switching the run to install mode when the product is not installed).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "instengine/compatibility_info.h"
#include "instengine/module_functions.h"

namespace setup {

// The maker's products found on the machine.
class IInfoProvider {
 public:
  virtual ~IInfoProvider() = default;
  virtual std::vector<ProductInfo> Detect() = 0;
  virtual bool IsCustomDetected(const wstr& id) = 0;
};

// Makes the provider over the catalogue's uninstall codes (the installed-product
// detection registers itself; none registered: nothing is found).
using InfoProviderFactory = std::function<std::shared_ptr<IInfoProvider>(const std::set<wstr>& arp_guids)>;
void SetInfoProviderFactory(InfoProviderFactory factory);

struct CheckResult {
  bool currentDetected = false;
  ProductInfo current;
  std::map<wstr, ProductInfo> compatible, switchFrom, previous, newer, incompatible;
  std::vector<ProductInfo> unknown;
};

CheckResult CheckCompatibility(const Compatibility::InfoKeeper& catalogue, const wstr& current_id,
                               IInfoProvider& provider);
void ReportDetection(const wstr& scope, const wstr& current_id, const CheckResult& result);

class CompatibilityProductsCheckFunction : public ModuleFunction {
 public:
  explicit CompatibilityProductsCheckFunction(PluginData* context);
  int Action() override;
  wstr ClassName() const override { return u"class CompatibilityProductsCheckFunction"; }

  int ProcessIncompatibleProductsInstalled(const std::map<wstr, ProductInfo>& incompatible);
  int ProcessPreviousProductsInstalled(const std::map<wstr, ProductInfo>& previous, IInfoProvider& provider);
  void ApplyCompatibleProducts(const std::map<wstr, ProductInfo>& compatible);

  // Where the catalogue comes from (the installer's resource unless replaced).
  std::function<std::shared_ptr<Compatibility::InfoKeeper>()> loadCatalogue;

 private:
  CheckResult Check(const Compatibility::InfoKeeper& catalogue, const wstr& id, IInfoProvider& provider);
  wstr currentId_;
  std::shared_ptr<Compatibility::InfoKeeper> catalogue_;
};

}  // namespace setup
