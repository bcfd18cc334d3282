#include "instengine/payload_checks.h"

#include <sys/stat.h>

#include "instengine/features.h"
#include "instengine/payload_actions.h"
#include "instengine/payload_space.h"
#include "instengine/payload_unpacker.h"
#include "instengine/updater_actions.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/system.h"
#include "instwizard/gui_interface.h"

namespace setup {

wstr GetUpdaterProgramPath(PluginData* context) {
  auto& s = context->settings();
  if (s[param::INST_MODE] == u"install") return GetExtractedUpdaterPath(context);
  wstr installed = GetCommonFilesDir() + u"/Vexlor/Updater/updsvc";
  struct stat st;
  if (::stat(FsPath(installed).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return installed;
  return s[u"installdir"].AsString() + u"/updsvc";
}

int FreeSpaceCheckFunction::Action() {
  ScopeTracer t(scope, u"FreeSpaceCheckFunction::Action()");
  auto& s = context->settings();
  auto products = CountPluginUnpackedProductsSize(s);
  uint64_t stuff = CountPluginStuffSize(s);
  uint64_t zone = CountPluginZoneSize(s);
  Log(scope, LOG_INFO, u"Products size:");
  uint64_t sum = 0;
  for (const auto& p : products) {
    Log(scope, LOG_INFO, p.first + u" - " + Utf8ToWide(std::to_string(p.second)) + u" bytes.");
    sum = p.second > UINT64_MAX - sum ? UINT64_MAX : sum + p.second;
  }
  Log(scope, LOG_INFO, u"Products size = " + ToMegabytesText(sum));
  Log(scope, LOG_INFO, u"Repo size = " + ToMegabytesText(zone));
  Log(scope, LOG_INFO, u"Plugin size = " + ToMegabytesText(stuff));

  auto features = context->features();
  auto delta = [&](int kind) { return features ? features->GetSizeDelta(kind) : int64_t(0); };
  std::vector<SpaceNeed> needs = {{GetCommonAppDataDir(), delta(setupfeatures::kAllUsersProfile)},
                                  {GetCommonFilesDir(), delta(setupfeatures::kCommonFiles)},
                                  {s[u"installdir"].AsString(), delta(setupfeatures::kInstallFolder)}};
  bool ok = CheckFreeSpace(scope, needs, ResolveFileSystem, [](const wstr& name, double required) {
    if (PluginGUIInterface* gui = GetGUI()) gui->ShowFreeSpaceError(name, required);
  });
  return ok ? Completed : Failed;
}

void InstallPayloadHooks() {
  Unpacker::InstallOverlayWalker();
  SetTotalUnpackedSizeFunction([](PluginData* c) { return GetTotalUnpackedSize(c->settings()); });
  SetUpdaterProgramPathFunction(GetUpdaterProgramPath);
}

}  // namespace setup
