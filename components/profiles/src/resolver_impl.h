// The profile-resolver engine: one settings storage per calling
// application, the groups resolver with its three membership checkers, and
// the resolution of one data end point.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "groups_resolver.h"
#include "membership_checkers.h"
#include "settings_storage.h"
#include "shell/component_shell.h"

namespace vxlprofiles {

inline constexpr char kApplicationCode[] = "VexlorProfileResolver_1.0";
// A storage whose binding failed is bound again at the first resolution
// after this pause.
inline constexpr std::chrono::seconds kRebindPause{3};

}  // namespace vxlprofiles

class CVXLProfileResolverImpl {
 public:
  CVXLProfileResolverImpl();
  // For tests: the directory-group checker's accessor source.
  explicit CVXLProfileResolverImpl(std::unique_ptr<GroupsManagement::IAccessorSource> accessor);
  virtual ~CVXLProfileResolverImpl();

  HRESULT Initialize();
  void ShutDown();
  CMBAppSettingsStorage* LoadApplicationSettings(const std::string& applicationCode);
  // S_OK with the profile; 87 when not running; E_FAIL after an error.
  HRESULT ResolveProfile(const std::string& applicationCode, const std::u16string& endpoint, std::string& profile);

 private:
  GroupsManagement::CGroupsResolver resolver_;
  GroupsManagement::CListGroupChecker list_checker_;
  GroupsManagement::CIPRangeGroupChecker ip_checker_;
  GroupsManagement::CADGroupChecker ad_checker_;
  vxlshell::CStorageTable<CMBAppSettingsStorage> table_{vxlprofiles::kRebindPause};
  vxlshell::CComponentState state_;
};
