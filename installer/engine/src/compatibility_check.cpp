#include "instengine/compatibility_check.h"

#include <mutex>

#include "instutils/log.h"
#include "instutils/setup_utils.h"
#include "instwizard/gui_interface.h"

namespace setup {

namespace {

std::mutex g_factory_lock;
InfoProviderFactory g_factory;

class NoProducts : public IInfoProvider {
 public:
  std::vector<ProductInfo> Detect() override { return {}; }
  bool IsCustomDetected(const wstr&) override { return false; }
};

std::shared_ptr<IInfoProvider> MakeProvider(const std::set<wstr>& guids) {
  InfoProviderFactory f;
  {
    std::lock_guard<std::mutex> lock(g_factory_lock);
    f = g_factory;
  }
  std::shared_ptr<IInfoProvider> p = f ? f(guids) : nullptr;
  return p ? p : std::make_shared<NoProducts>();
}

wstr List(const std::map<wstr, ProductInfo>& map) {
  wstr out;
  for (auto& kv : map) out += (out.empty() ? u"" : u", ") + kv.first;
  return out;
}

}  // namespace

void SetInfoProviderFactory(InfoProviderFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_lock);
  g_factory = std::move(factory);
}

CheckResult CheckCompatibility(const Compatibility::InfoKeeper& catalogue, const wstr& current_id,
                               IInfoProvider& provider) {
  const std::set<wstr> known = catalogue.GetKnownProducts();
  const std::set<wstr> compatible = catalogue.GetCompatibleProducts(current_id);
  const std::set<wstr> switch_from = catalogue.GetSwitchProducts(current_id);
  const std::set<wstr> previous = catalogue.GetPreviousProducts(current_id);
  const std::set<wstr> newer = catalogue.GetNewerProducts(current_id);
  CheckResult r;
  auto classify = [&](const wstr& id, const ProductInfo& record) {
    if (id == current_id) {
      r.currentDetected = true;
      r.current = record;
    } else if (compatible.count(id)) {
      r.compatible[id] = record;
    } else if (switch_from.count(id)) {
      r.switchFrom[id] = record;
    } else if (previous.count(id)) {
      r.previous[id] = record;
    } else if (newer.count(id)) {
      r.newer[id] = record;
    } else if (known.count(id)) {
      r.incompatible[id] = record;
    } else {
      r.unknown.push_back(record);
    }
  };
  for (const ProductInfo& record : provider.Detect()) classify(catalogue.IdentifyProduct(record), record);
  for (const wstr& id : catalogue.GetCustomDetectionProducts())
    if (provider.IsCustomDetected(id)) classify(id, ProductInfo());
  return r;
}

void ReportDetection(const wstr& S, const wstr& current_id, const CheckResult& r) {
  if (r.currentDetected) {
    Log(S, LOG_INFO, u"Current product (" + current_id + u") detected:");
    for (auto& p : r.current.params) Log(S, LOG_INFO, u"    " + p.first + u" = " + p.second);
  } else {
    Log(S, LOG_INFO, u"Current product (" + current_id + u") not detected.");
  }
  auto line = [&](const wstr& what, const std::map<wstr, ProductInfo>& map) {
    if (map.empty()) Log(S, LOG_INFO, what + u" products not found.");
    else Log(S, LOG_INFO, what + u" product(s) detected: " + List(map));
  };
  line(u"Compatible", r.compatible);
  line(u"Switch", r.switchFrom);
  line(u"Previous", r.previous);
  line(u"Newer", r.newer);
  line(u"Incompatible", r.incompatible);
  if (r.unknown.empty()) {
    Log(S, LOG_INFO, u"Unknown products not found.");
    return;
  }
  Log(S, LOG_WARNING, IntToString(static_cast<int>(r.unknown.size())) + u" unknown product(s) detected:");
  for (const ProductInfo& p : r.unknown) {
    wstr text = u"    [";
    auto part = [&](const wstr& label, const wstr& value) {
      if (!value.empty()) text += label + u"\"" + value + u"\";";
    };
    part(u" guid: ", Compatibility::GetProductGuid(p));
    part(u" setup: ", p.setup);
    part(u" compatible version: ", p.compatibleVersion);
    Log(S, LOG_WARNING, text + u" ]");
  }
}

CompatibilityProductsCheckFunction::CompatibilityProductsCheckFunction(PluginData* context)
    : ModuleFunction(context), loadCatalogue(Compatibility::LoadCompatibilityInfo) {}

int CompatibilityProductsCheckFunction::ProcessIncompatibleProductsInstalled(
    const std::map<wstr, ProductInfo>& incompatible) {
  ScopeTracer t(scope, u"ProcessIncompatibleProductsInstalled");
  auto first = incompatible.begin();
  Log(scope, LOG_INFO,
      u"productId: " + first->first + u"; productGuid: " + Compatibility::GetProductGuid(first->second) + u";");
  context->settings().Set(u"incompatibleProductName", first->second.setup);
  if (PluginGUIInterface* gui = GetGUI()) gui->ShowIncompatiblePluginInstalled();
  return t.SetResult(CanceledBySetup);
}

// The uninstaller's exit code is not read, so the product is looked for again afterwards.
int CompatibilityProductsCheckFunction::ProcessPreviousProductsInstalled(const std::map<wstr, ProductInfo>& previous,
                                                                         IInfoProvider& provider) {
  ScopeTracer t(scope, u"ProcessPreviousProductsInstalled");
  auto first = previous.begin();
  const wstr guid = Compatibility::GetProductGuid(first->second);
  Log(scope, LOG_INFO, u"productId: " + first->first + u"; productGuid: " + guid + u";");
  PluginGUIInterface* gui = GetGUI();
  bool answer = gui && gui->ShowOldVersionError();
  if (!answer) return t.SetResult(CanceledByUser);
  if (!RemoveWithUninstallString(guid, true)) return t.SetResult(Failed);
  CheckResult again = CheckCompatibility(*catalogue_, currentId_, provider);
  if (again.previous.count(first->first)) {
    Log(scope, LOG_ERROR, u"The earlier version " + first->first + u" is still installed.");
    return t.SetResult(Failed);
  }
  return t.SetResult(Completed);
}

void CompatibilityProductsCheckFunction::ApplyCompatibleProducts(const std::map<wstr, ProductInfo>& compatible) {
  ScopeTracer t(scope, u"ApplyCompatibleProducts");
  auto& s = context->settings();
  for (auto& kv : compatible) {
    if (kv.first == u"sharepoint_11") s.Set(u"isInstallSPPlg", u"yes");
    else if (kv.first == u"isa_11") s.Set(u"isInstallISAPlg", u"yes");
    else if (kv.first == u"exchange_11_separate") s.Set(u"isInstallExchPlg", u"yes");
  }
  for (const char16_t* key : {u"isInstallSPPlg", u"isInstallISAPlg", u"isInstallExchPlg"})
    if (s[key] == u"yes") {
      s.Set(u"isAnotherPlugins", u"yes");
      break;
    }
}

int CompatibilityProductsCheckFunction::Action() {
  ScopeTracer t(scope, u"CompatibilityProductsCheckFunction::Action");
  auto& s = context->settings();
  try {
    catalogue_ = loadCatalogue ? loadCatalogue() : nullptr;
  } catch (const Compatibility::Exception& e) {
    Log(scope, LOG_ERROR, Utf8ToWide(e.what()));
    catalogue_ = nullptr;
  }
  if (!catalogue_) {
    Log(scope, LOG_ERROR, u"CreateInfoKeeper failed.");
    return t.SetResult(Failed);
  }
  currentId_ = s[u"compatibilityProductId"].AsString();
  auto provider = MakeProvider(catalogue_->GetAllArpGuids());
  CheckResult r;
  try {
    r = CheckCompatibility(*catalogue_, currentId_, *provider);
  } catch (const Compatibility::Exception& e) {
    // A criterion of the catalogue that cannot be evaluated.
    Log(scope, LOG_ERROR, Utf8ToWide(e.what()));
    Log(scope, LOG_ERROR, u"CreateInfoKeeper failed.");
    return t.SetResult(Failed);
  }
  ReportDetection(scope, currentId_, r);
  const bool remove = ParamUtils::IsRemoveMode(*context);
  if (!r.incompatible.empty() && !remove) return t.SetResult(ProcessIncompatibleProductsInstalled(r.incompatible));
  if (!r.previous.empty() && !remove) {
    try {
      return t.SetResult(ProcessPreviousProductsInstalled(r.previous, *provider));
    } catch (const Compatibility::Exception& e) {
      Log(scope, LOG_ERROR, Utf8ToWide(e.what()));
      return t.SetResult(Failed);
    }
  }
  if (!r.compatible.empty()) ApplyCompatibleProducts(r.compatible);
  if (r.currentDetected) {
    if (remove) return t.SetResult(Completed);
    if (PluginGUIInterface* gui = GetGUI()) gui->ShowAnotherVersionProductError();
    return t.SetResult(CanceledBySetup);
  }
  s.Set(param::INST_MODE, u"install");
  return t.SetResult(Completed);
}

}  // namespace setup
