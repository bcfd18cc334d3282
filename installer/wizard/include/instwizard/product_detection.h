// What the maker's products left in the registry: one record per product registered under
// the setup key and per known uninstall entry, for the compatibility check.
#pragma once

#include <functional>
#include <set>
#include <vector>

#include "instengine/compatibility_check.h"
#include "registry/registry.h"

namespace setup {

// Registry helpers of the detection (HKEY_LOCAL_MACHINE). The callbacks return true to stop.
enum class RegistryView { Default, View64, View32 };
DWORD EnumerateRegistrySubkeys(const wstr& key, const std::function<bool(const wstr&)>& callback,
                               RegistryView view = RegistryView::View64);
DWORD EnumerateRegistryValues(const wstr& key, const std::function<bool(const wstr&, DWORD)>& callback,
                              RegistryView view = RegistryView::View64);
DWORD ReadRegistryData(const wstr& key, const wstr& value, DWORD* type, std::vector<BYTE>* data);
// REG_SZ (also a stored REG_EXPAND_SZ) up to its first NUL, REG_DWORD in decimal; else empty.
wstr ReadRegistryValueText(const wstr& key, const wstr& value, DWORD expected_type);

namespace Compatibility {

class InfoProvider : public IInfoProvider {
 public:
  InfoProvider(std::set<wstr> arp_guids, std::function<bool(const wstr&)> custom_detector);
  std::vector<ProductInfo> Detect() override;
  bool IsCustomDetected(const wstr& id) override;

 private:
  std::set<wstr> arp_guids_;
  std::function<bool(const wstr&)> custom_;
};

}  // namespace Compatibility

// The check's custom detector: the old management agents by the result of the agent search
// (0 none, 1 unknown kind, 2 "hq-agent", 3 "tqs-agent"), searched once per process.
bool DetectOldAgent(const wstr& product_id);
void SetOldAgentSearch(std::function<int()> search);  // the product-state check's search
void ResetOldAgentSearchForTest();

// Registers the provider above with the compatibility check.
void InstallInfoProvider();

}  // namespace setup
