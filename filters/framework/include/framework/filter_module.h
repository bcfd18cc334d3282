// What a filter module (pop3gate, smtpgate, ftpgate) registers: its COM class with
// ProgIDs, AppID and type-library key, and itself as an application filter of the
// firewall through the firewall's filter-administration class.
#pragma once

#include <string>
#include <vector>

#include "com/object.h"

namespace isa {

struct FilterModuleInfo {
  CLSID clsid;
  GUID app_id;
  GUID type_lib;
  std::u16string project;         // "pop3gate": the AppID's name
  std::u16string class_name;      // "VexlorISAFilter Class"
  std::u16string prog_id;         // "pop3gate.VexlorISAFilter.1"
  std::u16string version_independent_prog_id;
  std::u16string type_lib_help;   // "pop3gate 1.0 Type Library"
  // The firewall's registration.
  std::u16string display_name;    // "Vexlor VIZ3 Iruzar"
  std::u16string description;
  std::u16string vendor;
  std::u16string version;
  std::vector<GUID> protocols;
};

// The COM registration (class, AppID, TypeLib key with its "1.0" version and
// help string), then FilterInstall(true); its result.
HRESULT RegisterFilterModule(const FilterModuleInfo& m, const void* addressInModule);
// FilterInstall(false) first; when it fails its result, and the COM registration stays.
HRESULT UnregisterFilterModule(const FilterModuleInfo& m, const void* addressInModule);
// Installs the filter in the firewall (an installed filter is accepted; any other
// failure is E_UNEXPECTED), then commits it (the filter object's Save(0, -1) and
// Refresh()); or removes it.
HRESULT FilterInstall(const FilterModuleInfo& m, bool install);

}  // namespace isa
