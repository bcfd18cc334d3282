// libsmtpgate.so: the SMTP application filter as an in-process COM server of the
// firewall. Exports DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer and DllInstall.
#include "framework/filter_module_exports.h"
#include "smtp_data_filter.h"

// {834AEDEE-E081-11DD-B5D0-CB7255D89593}
extern "C" const CLSID CLSID_VexlorISAFilter = {0x834AEDEE, 0xE081, 0x11DD,
                                               {0xB5, 0xD0, 0xCB, 0x72, 0x55, 0xD8, 0x95, 0x93}};

namespace {

using CSmtpFilter = isa::CMailFilterOf<CSMTPDataFilterImpl>;

const isa::FilterModuleInfo& Module() {
  static const isa::FilterModuleInfo m{
      CLSID_VexlorISAFilter,
      // AppID {23504E9C-60F3-4ed4-B8BE-ECCB54D21ADB}
      {0x23504E9C, 0x60F3, 0x4ED4, {0xB8, 0xBE, 0xEC, 0xCB, 0x54, 0xD2, 0x1A, 0xDB}},
      // type library {4E7ADD52-E07E-11DD-A53B-FE5255D89593}
      {0x4E7ADD52, 0xE07E, 0x11DD, {0xA5, 0x3B, 0xFE, 0x52, 0x55, 0xD8, 0x95, 0x93}},
      u"smtpgate",
      u"VexlorISAFilter Class",
      u"smtpgate.VexlorISAFilter.1",
      u"smtpgate.VexlorISAFilter",
      u"smtpgate 1.0 Type Library",
      u"Vexlor SMTP Filter",
      u"Enables virus checking over SMTP protocol",
      u"Vexlor, Ltd.",
      u"11.00",
      {FWX_PROTOCOL_SMTP_OUTBOUND, FWX_PROTOCOL_SMTP_PUBLISHED}};
  return m;
}

}  // namespace

ISA_FILTER_MODULE_EXPORTS(CSmtpFilter, Module)
