// libpop3gate.so: the POP3 application filter as an in-process COM server of the
// firewall. Exports DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer and DllInstall.
#include "framework/filter_module_exports.h"
#include "pop3_data_filter.h"

// {8E6A812F-BD1C-44F8-8CB9-470F1EF0BE95}
extern "C" const CLSID CLSID_VexlorISAFilter = {0x8E6A812F, 0xBD1C, 0x44F8,
                                               {0x8C, 0xB9, 0x47, 0x0F, 0x1E, 0xF0, 0xBE, 0x95}};

namespace {

using CPop3Filter = isa::CMailFilterOf<CPOP3DataFilterImpl>;

const isa::FilterModuleInfo& Module() {
  static const isa::FilterModuleInfo m{
      CLSID_VexlorISAFilter,
      // AppID {FBEDDBCE-42D9-4287-A1BE-374F633D919F}
      {0xFBEDDBCE, 0x42D9, 0x4287, {0xA1, 0xBE, 0x37, 0x4F, 0x63, 0x3D, 0x91, 0x9F}},
      // type library {AE3C79B1-8ADE-4A6E-B61C-A222D4F89B61}
      {0xAE3C79B1, 0x8ADE, 0x4A6E, {0xB6, 0x1C, 0xA2, 0x22, 0xD4, 0xF8, 0x9B, 0x61}},
      u"pop3gate",
      u"VexlorISAFilter Class",
      u"pop3gate.VexlorISAFilter.1",
      u"pop3gate.VexlorISAFilter",
      u"pop3gate 1.0 Type Library",
      u"Vexlor VIZ3 Iruzar",
      u"Enables virus checking over POP3 protocol",
      u"Vexlor, Ltd.",
      u"11.00",
      {FWX_PROTOCOL_POP3_OUTBOUND, FWX_PROTOCOL_POP3_PUBLISHED}};
  return m;
}

}  // namespace

ISA_FILTER_MODULE_EXPORTS(CPop3Filter, Module)
