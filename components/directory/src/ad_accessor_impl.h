// The directory accessor: groups of the forest, one attribute of an object
// named by its GUID, the object an e-mail address or account name denotes,
// nested group membership, logins and the reachability of the global
// catalog, all through the process's global catalog (global_catalog.h).
#pragma once

#include <set>
#include <string>

#include "shell/component_shell.h"

namespace dirlookup {

inline constexpr char kApplicationCode[] = "VexlorADAccessor_1.0";

}  // namespace dirlookup

class CVXLADAccessorImpl {
 public:
  HRESULT Initialize();
  void ShutDown();

  // Every operation: 87 outside the running state; the exception table of
  // the shell (an HRXEx gives its HRESULT) for an exception of its body.
  HRESULT GetGroupList(BSTR* groups);
  HRESULT GetAttrByGUID(BSTR guid, BSTR attribute, VARIANT* value);
  HRESULT GetObjectGUID(BSTR key, BSTR* guid);
  HRESULT IsObjectInGroup(BSTR key, BSTR groupDn, VARIANT_BOOL* result);
  HRESULT SimpleResolveObject(BSTR key, BSTR attribute, BSTR* result);
  HRESULT CheckLogin(BSTR user, BSTR password, VARIANT_BOOL* result);
  HRESULT IsGCAccessible(VARIANT_BOOL* result);

 private:
  HRESULT SimpleResolve(const std::u16string& key, const std::u16string& attribute, std::u16string& value);
  // One level of the membership test; the groups already visited in this
  // test count as not containing the object.
  void IsInGroup(const std::u16string& key, const std::u16string& groupDn, std::set<std::u16string>& visited,
                 VARIANT_BOOL* result);

  vxlshell::CComponentState state_;
};
