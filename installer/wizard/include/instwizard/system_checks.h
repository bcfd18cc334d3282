// The checks of the machine and the installed state before the wizard goes on.
#pragma once

#include "instengine/module_functions.h"
#include "win/osversion.h"

namespace setup {

#define VXL_CHECK(Name)                                                  \
  class Name : public ModuleFunction {                                   \
   public:                                                               \
    using ModuleFunction::ModuleFunction;                                \
    int Action() override;                                               \
    wstr ClassName() const override { return u"class " #Name; }          \
  };
VXL_CHECK(DisableRunningDistribCopiesFunction)
VXL_CHECK(AdminPrivilegesCheckFunction)
VXL_CHECK(OsRequirementsCheckFunction)
VXL_CHECK(CheckWindowsBitnessFunction)
VXL_CHECK(FindBigProductFunction)
VXL_CHECK(MaintenanceModeCheckFunction)
VXL_CHECK(PowerShellFailAttentionFunction)
#undef VXL_CHECK

bool IsWindowsVersionSupported();
bool IsWorkstationVersionSupported(const OSVERSIONINFOEXW& info);
bool IsServerVersionSupported(const OSVERSIONINFOEXW& info);
bool RemoveOldVersion(PluginData* context, const wstr& product_guid);

// The installed version of a product: the value "distribVersion" of its settings key.
bool ReadInstalledDistribVersion(const wstr& product_name, wstr* version);
bool IsSharepointProduct(PluginData* context);
bool IsExchangeProduct(PluginData* context);

// Puts the checks into the class table under their names.
void RegisterSystemChecks();

}  // namespace setup
