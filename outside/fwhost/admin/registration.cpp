#include "registration.h"

#include "com/activation.h"
#include "firewall/fwxadmin.h"
#include "firewall/fwxwebadmin.h"
#include "registry/registry.h"

namespace fwhost {
namespace {
vxl::com::ClassRegistration Entry(const std::string& module_path) {
  vxl::com::ClassRegistration r;
  r.clsid = CLSID_FWXFilterAdmin;
  r.description = u"FirewallHost FilterAdmin Class";
  r.prog_id = u"FirewallHost.FilterAdmin.1";
  r.version_independent_prog_id = u"FirewallHost.FilterAdmin";
  r.inproc_path = vxl::reg::FromUtf8(module_path);
  r.threading_model = u"Free";
  return r;
}
}  // namespace

// The administration root of the web-filter list lives in the same module.
vxl::com::ClassRegistration WebEntry(const std::string& module_path) {
  vxl::com::ClassRegistration r;
  r.clsid = CLSID_FWXAdminRoot;
  r.description = u"FirewallHost AdminRoot Class";
  r.prog_id = u"FirewallHost.AdminRoot.1";
  r.version_independent_prog_id = u"FirewallHost.AdminRoot";
  r.inproc_path = vxl::reg::FromUtf8(module_path);
  r.threading_model = u"Free";
  return r;
}

HRESULT RegisterAdminClass(const std::string& module_path) {
  if (module_path.empty() || module_path[0] != '/') return E_INVALIDARG;
  HRESULT hr = vxl::com::RegisterClassEntry(Entry(module_path));
  if (SUCCEEDED(hr)) hr = vxl::com::RegisterClassEntry(WebEntry(module_path));
  return hr;
}

HRESULT UnregisterAdminClass() {
  vxl::com::UnregisterClassEntry(WebEntry(""));
  return vxl::com::UnregisterClassEntry(Entry(""));
}

}  // namespace fwhost
