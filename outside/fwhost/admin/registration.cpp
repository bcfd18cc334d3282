#include "registration.h"

#include "com/activation.h"
#include "firewall/fwxadmin.h"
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

HRESULT RegisterAdminClass(const std::string& module_path) {
  if (module_path.empty() || module_path[0] != '/') return E_INVALIDARG;
  return vxl::com::RegisterClassEntry(Entry(module_path));
}

HRESULT UnregisterAdminClass() { return vxl::com::UnregisterClassEntry(Entry("")); }

}  // namespace fwhost
