// The filter-rules engine: one settings storage per calling application,
// created and bound on the application's first check, and the check of one
// object against the rules of one profile.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "records/data_info.h"
#include "settings_storage.h"
#include "shell/component_shell.h"

namespace vxlrules {

// The application code under which the component joins the bus.
inline constexpr char kApplicationCode[] = "VexlorFilter_1.0";
// A storage whose binding failed is bound again at the first check after
// this pause.
inline constexpr std::chrono::seconds kRebindPause{3};

}  // namespace vxlrules

class CVXLFilterImpl {
 public:
  CVXLFilterImpl();
  virtual ~CVXLFilterImpl();

  HRESULT Initialize();
  void ShutDown();
  // The application's storage (bound to its settings on first use, again
  // after a failed binding once the pause is over), or null after an error.
  CMBAppSettingsStorage* LoadApplicationSettings(const std::string& applicationCode);
  // S_OK with the answer; 87 when not running; E_FAIL after an error.
  HRESULT IsFiltered(const std::string& applicationCode, const std::string& profile,
                     const VXLCORE::ScanDataInfo& scan, const VXLCORE::DetailDataInfo& detail, bool& result);
  // S_OK with the name of the first enabled filter of the profile's filter list that the
  // object matches (empty when none does); 87 when not running; E_FAIL after an error.
  HRESULT GetMatchedFilter(const std::string& applicationCode, const std::string& profile,
                           const VXLCORE::ScanDataInfo& scan, const VXLCORE::DetailDataInfo& detail,
                           std::string& name);

 private:
  vxlshell::CStorageTable<CMBAppSettingsStorage> table_{vxlrules::kRebindPause};
  vxlshell::CComponentState state_;
};
