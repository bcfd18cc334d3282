#include "instengine/updater_actions.h"

#include <mutex>

#include "instengine/features.h"
#include "instengine/install_module.h"
#include "instutils/aegil.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/setup_utils.h"
#include "instwizard/gui_interface.h"

namespace setup {

namespace SetupUtils {

void ISAUpdaterCallback::OnProgress(uint32_t current, uint32_t total, uint32_t sub_current, uint32_t sub_total,
                                    bool download_seen, bool update, bool post_update, int operation) {
  PluginInstallModule::ReportActionProgress(
      CalculatePercent(current, total, sub_current, sub_total, download_seen, update, post_update, operation));
}

std::shared_ptr<IUpdaterCallback> ISAUpdaterCallback::CreateSubCallback(float a, float b) {
  return std::make_shared<ISAUpdaterCallback>(begin_ + a * (end_ - begin_) / 100, begin_ + b * (end_ - begin_) / 100);
}

}  // namespace SetupUtils

namespace {

std::mutex g_hooks_lock;
std::function<wstr(PluginData*)> g_program_path;
std::function<uint64_t(PluginData*)> g_unpacked_size;

wstr UpdaterProgramPath(PluginData* context) {
  std::function<wstr(PluginData*)> f;
  {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    f = g_program_path;
  }
  return f ? f(context) : GetModuleDir() + u"/updsvc.exe";
}

uint64_t TotalUnpackedSize(PluginData* context) {
  std::function<uint64_t(PluginData*)> f;
  {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    f = g_unpacked_size;
  }
  return f ? f(context) : 0;
}

ProductSet Marked(PluginData* c) { return c->features() ? c->features()->GetMarkedProducts() : ProductSet(); }
ProductSet Installed(PluginData* c) { return c->features() ? c->features()->GetInstalledProducts() : ProductSet(); }
ProductSet New(PluginData* c) { return c->features() ? c->features()->GetNewProducts() : ProductSet(); }

}  // namespace

void SetUpdaterProgramPathFunction(std::function<wstr(PluginData*)> function) {
  std::lock_guard<std::mutex> lock(g_hooks_lock);
  g_program_path = std::move(function);
}

void SetTotalUnpackedSizeFunction(std::function<uint64_t(PluginData*)> function) {
  std::lock_guard<std::mutex> lock(g_hooks_lock);
  g_unpacked_size = std::move(function);
}

RunUpdaterAction::RunUpdaterAction(PluginData* context)
    : InstallAction(context), repoPath(GetUpdaterRepoPath()), updaterPath(UpdaterProgramPath(context)) {}

updaterwrapper::UpdaterCmdWrapper RunUpdaterAction::Start() {
  if (PluginGUIInterface* gui = GetGUI()) gui->DisableCancel();
  auto& s = context->settings();
  return updaterwrapper::UpdaterCmdWrapper(repoPath, s[u"zoneVersion"].AsString(), s[u"zoneRevision"].AsString());
}

UpdaterParams RunUpdaterAction::BuildUpdaterParams() {
  UpdaterParams p;
  p[u"plugin"] = u"isa";
  auto& s = context->settings();
  if (ParamUtils::IsInstallMode(*context)) {
    p[u"install_mode"] = u"";
    p[u"distrib_version"] = s[param::DISTRIB_VERSION].AsString();
    p[u"lang"] = s[param::LANG].AsString();
    p[u"estimated_size"] = Widen(std::to_string(TotalUnpackedSize(context) >> 10));
    p[u"install_source"] = GetModuleFilePath();
    p[u"install_date"] = GetCurrentDateString(u"");
    p[u"installdir"] = s[param::INSTALL_DIR].AsString();
  } else if (ParamUtils::IsChangeMode(*context)) {
    p[u"change_mode"] = u"";
  }
  return p;
}

bool RunUpdaterAction::ValuesAreSafe(const updaterwrapper::UpdaterCmdWrapper& wrapper, const ProductSet& products,
                                     bool with_params) {
  return CheckCommandLineValues(scope, updaterPath, wrapper, products,
                                with_params ? BuildUpdaterParams() : UpdaterParams(),
                                context->settings()[u"installdirKVD"].AsString());
}

int RunUpdaterAction::InstallProductsWithPostUpdate(const updaterwrapper::UpdaterCmdWrapper& wrapper,
                                                    const ProductSet& products) {
  UpdaterParams params = BuildUpdaterParams();
  auto base = std::make_shared<SetupUtils::ISAUpdaterCallback>(0, 100);
  int code = InstallProducts(updaterPath, params, wrapper, products, base->CreateSubCallback(0, 66),
                             context->settings()[u"installdirKVD"].AsString());
  if (IsUpdaterSuccess(code)) {
    code = RunPostUpdateCommand(updaterPath, wrapper, products, params, base->CreateSubCallback(66, 100));
    if (!IsUpdaterSuccess(code)) Log(scope, LOG_ERROR, u"Post-update command failed.");
  }
  return code;
}

int RunUpdaterAction::UninstallProducts(const updaterwrapper::UpdaterCmdWrapper& wrapper, const ProductSet& products) {
  int code;
  {
    AegilStateKeeper off(false);
    code = RunUninstallCommand(updaterPath, wrapper, products, UpdaterParams(),
                               std::make_shared<SetupUtils::ISAUpdaterCallback>(0, 100));
  }
  if (!IsUpdaterSuccess(code)) Log(scope, LOG_ERROR, u"Uninstall command failed.");
  return code;
}

ActionResult RunUpdaterAction::Install() {
  ScopeTracer t(scope, u"RunUpdaterAction::Install");
  auto wrapper = Start();
  if (ParamUtils::IsRemoveMode(*context)) {
    Log(scope, LOG_INFO, u"Uninstall rollback started:");
    if (removedProducts.empty()) {
      Log(scope, LOG_INFO, u"removedProducts empty: nothing to rollback.");
      return kCompletedResult;
    }
    if (!ValuesAreSafe(wrapper, removedProducts, true)) return ActionResultByUpdaterError(888);
    int code = InstallProductsWithPostUpdate(wrapper, removedProducts);
    if (IsUpdaterSuccess(code)) Log(scope, LOG_INFO, u"Uninstall products rollback successful.");
    else Log(scope, LOG_ERROR, u"Uninstall products rollback failed.");
    return ActionResultByUpdaterError(code);
  }
  ProductSet to_install = Marked(context);
  ProductSet added = New(context);
  // Nothing starts unless every value of both command lines may stand in them.
  if (!ValuesAreSafe(wrapper, to_install, true)) return ActionResultByUpdaterError(888);
  int code = InstallProductsWithPostUpdate(wrapper, to_install);
  if (IsUpdaterSuccess(code)) {
    installedProducts = to_install;
    addedProducts = added;
    return kCompletedResult;
  }
  Log(scope, LOG_INFO, u"Starting rollback...");
  int undo = UninstallProducts(wrapper, added);
  if (IsUpdaterSuccess(undo)) Log(scope, LOG_INFO, u"Install rollback successfully complete.");
  else Log(scope, LOG_ERROR, u"Install rollback failed.");
  return ActionResultByUpdaterError(code);
}

ActionResult RunUpdaterAction::UndoInstall(const ProductSet& products) {
  auto wrapper = Start();
  Log(scope, LOG_INFO, u"Install rollback started:");
  if (products.empty()) {
    Log(scope, LOG_INFO, u"installedProducts empty: nothing to rollback.");
    return kCompletedResult;
  }
  if (!ValuesAreSafe(wrapper, products, false)) return ActionResultByUpdaterError(888);
  int code = UninstallProducts(wrapper, products);
  if (IsUpdaterSuccess(code)) Log(scope, LOG_INFO, u"Install products rollback successful.");
  else Log(scope, LOG_ERROR, u"Install products rollback failed.");
  return ActionResultByUpdaterError(code);
}

ActionResult RunUpdaterAction::Uninstall() {
  ScopeTracer t(scope, u"RunUpdaterAction::Uninstall");
  if (ParamUtils::IsRemoveMode(*context) || ParamUtils::IsInstallMode(*context)) {
    auto wrapper = Start();
    ProductSet to_remove = Installed(context);
    if (!ValuesAreSafe(wrapper, to_remove, true)) return ActionResultByUpdaterError(888);
    int code = UninstallProducts(wrapper, to_remove);
    if (IsUpdaterSuccess(code)) {
      removedProducts = to_remove;
      return kCompletedResult;
    }
    Log(scope, LOG_ERROR, u"Uninstall command failed; Starting rollback...");
    int redo = InstallProductsWithPostUpdate(wrapper, to_remove);
    if (IsUpdaterSuccess(redo)) Log(scope, LOG_INFO, u"Uninstall rollback successfully complete.");
    else Log(scope, LOG_ERROR, u"Uninstall rollback failed.");
    return ActionResultByUpdaterError(code);
  }
  return UndoInstall(installedProducts);
}

ActionResult RunUpdaterAction::Rollback() {
  // Only the plain action: the inverted one's Uninstall is this class's Install.
  if (state != 1 || !ParamUtils::IsInstallMode(*context) || ClassName() != u"class RunUpdaterAction")
    return InstallAction::Rollback();
  Log(scope, LOG_INFO, GetName() + u" rollback started.");
  ActionResult result;
  {
    ScopeTracer t(scope, u"RunUpdaterAction::Uninstall");
    result = UndoInstall(addedProducts);
  }
  Log(scope, LOG_INFO, GetName() + u" rollback complete.");
  return result;
}

}  // namespace setup
