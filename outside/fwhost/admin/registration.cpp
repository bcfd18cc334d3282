/*
 * Fills in the COM registration records of three classes that share one module path and writes or
 * removes them through the COM layer. Registration stops at the first failure and returns it.
 * Removal runs in the reverse order and returns the result for the filter administration class
 * alone.
 */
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

// The firewall's own web filter: products that plug into the firewall find its folder
// through the module path of this class.
vxl::com::ClassRegistration WebFilterEntry(const std::string& module_path) {
  // Sets no ProgID, unlike the other two entries, so the record identifies the class by its id
  // only.
  vxl::com::ClassRegistration r;
  r.clsid = {0x4CB7513E, 0x220E, 0x4C20, {0x81, 0x5A, 0xB6, 0x7B, 0xAA, 0x29, 0x5F, 0xF4}};
  r.description = u"FirewallHost Web Filter Class";
  r.inproc_path = vxl::reg::FromUtf8(module_path);
  r.threading_model = u"Free";
  return r;
}

HRESULT RegisterAdminClass(const std::string& module_path) {
  // A relative path would depend on the current directory of whichever process loads the class.
  if (module_path.empty() || module_path[0] != '/') return E_INVALIDARG;
  HRESULT hr = vxl::com::RegisterClassEntry(Entry(module_path));
  if (SUCCEEDED(hr)) hr = vxl::com::RegisterClassEntry(WebEntry(module_path));
  if (SUCCEEDED(hr)) hr = vxl::com::RegisterClassEntry(WebFilterEntry(module_path));
  return hr;
}

HRESULT UnregisterAdminClass() {
  // The first two results are dropped so that an entry that cannot be removed does not keep the
  // later ones registered.
  vxl::com::UnregisterClassEntry(WebFilterEntry(""));
  vxl::com::UnregisterClassEntry(WebEntry(""));
  return vxl::com::UnregisterClassEntry(Entry(""));
}

}  // namespace fwhost
