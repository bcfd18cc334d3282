// The process runner of the machine actions and the registration of the product's
// in-process modules: the six components the components host activates (in the store's
// folder, "installdirKVD") and the firewall filters (in the product folder,
// "installdir"). The registration program is the COM layer's "vxlregmodule", shipped in
// the store's folder: "/s" registers, "/u /s" unregisters, exit code 0 only on success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "instengine/action.h"

namespace setup {

// Starts the command line (split as the service layer splits one: blanks separate, double
// quotes group) with the program's folder as working folder and waits for its end. The
// program must be an absolute path (no PATH search). True when it ran and exited with 0;
// a start that fails, a death by a signal or another exit code answer false.
bool ExecuteProcess(const wstr& command_line);

struct RegSvrDllEntry {
  wstr dll;
  uint32_t editions;
};

// The edition of this installer (1).
uint32_t GetVersion();

// The registration program: "installdirKVD" + "/vxlregmodule".
wstr GetRegSvrProgram(PluginData* context);
bool RegSvr32Register(PluginData* context, const wstr& dll_path);
bool RegSvr32Unregister(PluginData* context, const wstr& dll_path);

// One table of modules in the folder of the settings key.
class RegSvrDllTable {
 public:
  RegSvrDllTable(PluginData* context, wstr folder_key, std::vector<RegSvrDllEntry> rows, uint32_t editions)
      : context_(context), folderKey_(std::move(folder_key)), rows_(std::move(rows)), editions_(editions) {}
  bool RegisterRegSvrDll(const wstr& dll);
  bool UnregisterRegSvrDll(const wstr& dll);
  // In order; on a failure rows i .. 1 are unregistered and the answer is false.
  bool RegisterRegSvrDlls();
  // From the last to the first, every row tried; true when all succeeded.
  bool UnregisterRegSvrDlls();

 private:
  bool TakesPart(const RegSvrDllEntry& e) const { return (e.editions & editions_) != 0; }
  wstr Path(const wstr& dll);
  PluginData* context_;
  wstr folderKey_;
  std::vector<RegSvrDllEntry> rows_;
  uint32_t editions_;
};

extern const std::vector<RegSvrDllEntry> kKvdComponentDlls;  // libblobstore.so ... libdirlookup.so
extern const std::vector<RegSvrDllEntry> kPluginFilterDlls;  // libwebgate.so ... libsmtpgate.so

class RegisterKVDQRSDLLAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class RegisterKVDQRSDLLAction"; }
};

class RegisterPluginDLLAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class RegisterPluginDLLAction"; }
};

}  // namespace setup
