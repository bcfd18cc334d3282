#include "instwizard/product_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "instengine/factory.h"
#include "instengine/payload_actions.h"
#include "instengine/payload_unpacker.h"
#include "instutils/log.h"
#include "instutils/registry.h"
#include "instutils/setup_utils.h"
#include "instutils/system.h"
#include "instwizard/product_detection.h"
#include "win/messages.h"

namespace setup {
namespace {

const wstr kStoreKey = u"SOFTWARE\\Vexlor\\Setup\\Vexlor KVD for QRS\\Settings";
const wstr kAgentKey = u"SOFTWARE\\Norvik\\Fleetcenter";
constexpr char16_t kSep = u'/';

wstr Setting(PluginData* c, const char16_t* key) { return c->settings().Get(key).AsString(); }
void Set(PluginData* c, const char16_t* key, const wstr& v) { c->settings().Set(key, v); }

// The store's key in the native view (64-bit under WOW64; the same key otherwise).
bool StoreView() { return false; }

bool Exists(const wstr& path) {
  struct stat st {};
  return ::lstat(WideToUtf8(path).c_str(), &st) == 0;
}

}  // namespace

void TrimTrailingBackslashes(wstr& path) {
  while (!path.empty() && (path.back() == kSep || path.back() == u'\\')) path.pop_back();
}

wstr ReadRepoTimestamp(const wstr& file) {
  pugi::xml_document doc;
  if (!doc.load_file(WideToUtf8(file).c_str())) return wstr();
  pugi::xpath_node n = doc.select_node("versions/version/timestamp");
  if (!n) return wstr();
  pugi::xml_attribute a = n.node().attribute("value");
  return a ? Utf8ToWide(a.value()) : wstr();
}

bool IsTimestampOlder(const wstr& installed, const wstr& distributed) { return distributed.compare(installed) < 0; }

int CheckKVDQRSFunction::Action() {
  ScopeTracer t(scope, u"CheckKVDQRSFunction");
  const bool view = StoreView();
  if (RegistryIsValueExist(kStoreKey, u"Installdir", view)) {
    wstr dir;
    LONG rc = RegistryGetValue(HKEY_LOCAL_MACHINE, kStoreKey, u"Installdir", &dir, view);
    if (rc != 0) {
      Log(scope, LOG_INFO, u"Can't get KVD installdir: " + vxl::SystemMessage(static_cast<DWORD>(rc)));
    } else {
      Set(context, u"installdirKVD", dir);
      Set(context, u"isInstallKVD", u"yes");
      Log(scope, LOG_INFO, u"KVD Installdir: " + dir);
    }
  } else {
    Log(scope, LOG_INFO, kStoreKey + u" not found. KVD installdir will set by deafult");
    wstr dir = Setting(context, u"installdir");
    if (!ParamUtils::IsRemoveMode(*context)) {
      TrimTrailingBackslashes(dir);
      size_t cut = dir.find_last_of(u"/\\");
      dir = (cut == wstr::npos ? wstr() : dir.substr(0, cut)) + kSep + Setting(context, u"kvdInstallDirFolderName");
    }
    Set(context, u"installdirKVD", dir);
    Set(context, u"isInstallKVD", u"no");
    Log(scope, LOG_INFO, u"KVD installdir: " + dir);
  }
  wstr distrib = Setting(context, u"distribVersion");
  if (Setting(context, u"isInstallKVD") == u"yes" && RegistryIsValueExist(kStoreKey, u"DistribVersion", view)) {
    wstr installed;
    LONG rc = RegistryGetValue(HKEY_LOCAL_MACHINE, kStoreKey, u"DistribVersion", &installed, view);
    if (rc != 0) {
      Log(scope, LOG_INFO, u"Can't get KVD DistribVersion: " + vxl::SystemMessage(static_cast<DWORD>(rc)));
    } else {
      Set(context, u"needUpdateKVD", installed.compare(distrib) < 0 ? u"yes" : u"no");
      Set(context, u"KVDVersion", distrib);
      Log(scope, LOG_INFO, u"KVD DistribVersion: " + distrib);
    }
  } else {
    Set(context, u"KVDVersion", distrib);
    Set(context, u"needUpdateKVD", u"no");
    Log(scope, LOG_INFO, kStoreKey + u" not found. KVD DistribVersion will set by deafult");
    Log(scope, LOG_INFO, u"KVD DistribVersion: " + distrib);
  }
  return t.SetResult(Completed);
}

int CheckOldSettingsFunction::Action() {
  ScopeTracer t(scope, u"CheckOldSettingsFunction::Action()");
  for (const char16_t* key : {u"installdirKVD", u"installdir"}) {
    wstr candidate = Setting(context, key);
    if (candidate.empty()) continue;
    wstr db = candidate + kSep + u"kvddb";
    if (Exists(db)) {
      Set(context, u"isOldSettingsExist", u"yes");
      Set(context, u"pathToOldSettings", candidate);
      Log(scope, LOG_INFO, u"Settings exist: " + db);
      return t.SetResult(Completed);
    }
  }
  Log(scope, LOG_INFO, u"Settings not exist.");
  return t.SetResult(Completed);
}

int CompareRepoTimestampFunction::Action() {
  ScopeTracer t(scope, u"CompareRepoTimestamp::Action()");
  Set(context, u"needRewriteRepo", u"yes");
  if (Setting(context, u"isAnotherPlugins") == u"yes") return t.SetResult(Completed);
  if (Setting(context, u"isInstallPlugin") != u"yes") return t.SetResult(Completed);
  wstr installed = ReadRepoTimestamp(GetUpdaterRepoPath() + kSep + u"versions.xml");
  if (installed.empty()) return t.SetResult(Completed);
  Log(scope, LOG_INFO, u"Timestamp from installed repo: " + installed);
  // the run's private folder (0700), never a shared temporary one
  wstr folder = GetRunPrivateFolder(context);
  wstr archive = Setting(context, u"distribpath");
  if (folder.empty() || !Unpacker::OverlayUnpackFile(archive, folder, u"versions.xml", u"isa-and-tmg-zone")) {
    Log(scope, LOG_INFO, u"Can't unpack versions.xml from " + archive + u" to " + folder);
    return t.SetResult(Completed);
  }
  wstr file = folder + kSep + u"versions.xml";
  wstr distributed = ReadRepoTimestamp(file);
  if (!distributed.empty()) {
    Log(scope, LOG_INFO, u"Timestamp from distrib repo: " + distributed);
    if (IsTimestampOlder(installed, distributed)) Set(context, u"needRewriteRepo", u"no");
  } else {
    Log(scope, LOG_INFO, u"Can't open file " + file);
  }
  ::unlink(WideToUtf8(file).c_str());
  return t.SetResult(Completed);
}

bool ReadAgentFlavour(bool wow6432) {
  if (!RegistryIsValueExist(kAgentKey, u"Flavour", wow6432)) return false;
  DWORD type = 0;
  std::vector<BYTE> data;
  if (RegistryGetValue(HKEY_LOCAL_MACHINE, kAgentKey, u"Flavour", &type, &data, wow6432) != 0) return false;
  if (type != REG_DWORD || data.size() < 4) return false;
  return (data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24)) == 1;
}

int OldAgentSearch() {
  const wstr s = u"SETUP_UTILS";
  ScopeTracer t(s, u"OldAgentSearch()");
  if (!IsServiceExist(u"vxlagntd")) {
    Log(s, LOG_INFO, u"Agent does not exist");
    return t.SetResult(0);
  }
  Log(s, LOG_INFO, u"Agent exists");
  Log(s, LOG_INFO, u"Looking for " + kAgentKey);
  bool native = RegistryIsKeyExist(HKEY_LOCAL_MACHINE, kAgentKey, false);
  bool wow = RegistryIsKeyExist(HKEY_LOCAL_MACHINE, kAgentKey, true);
  if (!native && !wow) {
    Log(s, LOG_INFO, u"It's unknown agent");
    return t.SetResult(1);
  }
  Log(s, LOG_INFO, u"It's known agent");
  Log(s, LOG_INFO, native ? u"It's native key" : u"It's wow6432 key");
  Log(s, LOG_INFO, u"Looking for " + wstr(u"Flavour"));
  if (ReadAgentFlavour(!native)) {
    Log(s, LOG_INFO, u"It's hq-agent");
    return t.SetResult(2);
  }
  Log(s, LOG_INFO, u"It's tqs-agent");
  return t.SetResult(3);
}

void RegisterProductStateChecks() {
  auto& f = ClassFactory::Instance();
  f.RegisterFunction(u"CheckKVDQRSFunction",
                     [](PluginData* c) { return std::unique_ptr<ModuleFunction>(new CheckKVDQRSFunction(c)); });
  f.RegisterFunction(u"CheckOldSettingsFunction",
                     [](PluginData* c) { return std::unique_ptr<ModuleFunction>(new CheckOldSettingsFunction(c)); });
  f.RegisterFunction(u"CompareRepoTimestampFunction", [](PluginData* c) {
    return std::unique_ptr<ModuleFunction>(new CompareRepoTimestampFunction(c));
  });
  SetOldAgentSearch(OldAgentSearch);
}

}  // namespace setup
