// The install action that has the outside updater install the products of the marked
// features and remove the installed ones, and the callback that carries the updater's
// progress into the install module's progress bar.
#pragma once

#include <cstdint>
#include <functional>

#include "instengine/action.h"
#include "instengine/updater_run.h"

namespace setup {

namespace SetupUtils {

class ISAUpdaterCallback : public CalculateCompletePercentUpdaterCallback {
 public:
  ISAUpdaterCallback(float from = 0, float to = 100) : CalculateCompletePercentUpdaterCallback(from, to) {}
  void OnProgress(uint32_t current, uint32_t total, uint32_t sub_current, uint32_t sub_total, bool download_seen,
                  bool update, bool post_update, int operation) override;
  std::shared_ptr<IUpdaterCallback> CreateSubCallback(float a, float b) override;
};

}  // namespace SetupUtils

// What the updater action takes from elsewhere: the updater program to run and the
// unpacked size of the payload in bytes. Unset, the program is "updsvc.exe" in the
// installer's own folder and the size 0.
void SetUpdaterProgramPathFunction(std::function<wstr(PluginData*)> function);
void SetTotalUnpackedSizeFunction(std::function<uint64_t(PluginData*)> function);

class RunUpdaterAction : public InstallAction {
 public:
  explicit RunUpdaterAction(PluginData* context);
  ActionResult Install() override;
  ActionResult Uninstall() override;
  // In install mode the undo of a completed Install removes what that Install added.
  ActionResult Rollback() override;
  wstr ClassName() const override { return u"class RunUpdaterAction"; }

  UpdaterParams BuildUpdaterParams();
  int InstallProductsWithPostUpdate(const updaterwrapper::UpdaterCmdWrapper& wrapper, const ProductSet& products);
  int UninstallProducts(const updaterwrapper::UpdaterCmdWrapper& wrapper, const ProductSet& products);

  wstr repoPath;
  wstr updaterPath;
  ProductSet installedProducts;
  ProductSet removedProducts;
  // The products the last completed Install added (not installed before it).
  ProductSet addedProducts;

 private:
  updaterwrapper::UpdaterCmdWrapper Start();
  ActionResult UndoInstall(const ProductSet& products);
  bool ValuesAreSafe(const updaterwrapper::UpdaterCmdWrapper& wrapper, const ProductSet& products, bool with_params);
};

}  // namespace setup
