// The settings bag, the command line and the post-install steps of CommonData.
#include "instutils/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/registry.h"

namespace setup {

namespace param {
const wstr CMD_PARAMS = u"cmdParams";
const wstr INST_MODE = u"instMode";
const wstr DISTRIB_PATH = u"distribpath";
const wstr LANG = u"lang";
const wstr DISTRIB_VERSION = u"distribVersion";
const wstr PRODUCT_NAME = u"productName";
const wstr PRODUCT_GUID = u"productGUID";
const wstr INSTALL_DIR = u"installdir";
const wstr INSTALL_DIR_FOLDER = u"installDirFolderName";
const wstr REBOOT = u"reboot";
const wstr SILENT = u"silent";
const wstr EXEC_TYPE = u"execType";
const wstr COMPATIBLE_VERSION = u"compatibleVersion";
const wstr KVDDB_PASSWORD = u"kvddbPassword";
}  // namespace param

namespace hardcore {
const wstr SETUP_REGISTRY_BRANCH = u"SOFTWARE\\Vexlor\\Setup";
}

wstr SettingValue::AsString() const {
  std::lock_guard<std::mutex> lock(data_->mutex);
  auto it = data_->map.find(key_);
  return it == data_->map.end() ? wstr() : it->second;
}

void InstallSettings::Set(const wstr& key, const wstr& value) {
  std::lock_guard<std::mutex> lock(data_->mutex);
  data_->map[key] = value;
}

std::map<wstr, wstr> InstallSettings::GetAll() const {
  std::lock_guard<std::mutex> lock(data_->mutex);
  return data_->map;
}

void InstallSettings::SetDefaults() {
  Set(param::INSTALL_DIR_FOLDER, u"Vexlor");
  Set(param::REBOOT, u"no");
  Set(param::SILENT, u"no");
  Set(param::EXEC_TYPE, u"execute");
  Set(param::COMPATIBLE_VERSION, u"9");
}

InstallSettings& GlobalInstallSettings() {
  static InstallSettings* settings = new InstallSettings();  // lives until the process ends
  return *settings;
}

bool CommonData::HasLanguageResource(const wstr& code) const {
  for (const auto& l : languages_)
    if (l.first == code) return true;
  return false;
}

int CommonData::GetLanguageResourceId(const wstr& code) const {
  for (const auto& l : languages_)
    if (l.first == code) return l.second;
  Log(name, LOG_WARNING, u"Can't find language resource for '" + code + u"' language.");
  if (code == u"en") return 0;
  return GetLanguageResourceId(u"en");
}

namespace ParamUtils {
bool IsYes(const wstr& text) { return text == u"yes"; }
bool IsNo(const wstr& text) { return text == u"no"; }
bool IsInstallMode(CommonData& d) { return d.settings().Get(param::INST_MODE) == u"install"; }
bool IsChangeMode(CommonData& d) { return d.settings().Get(param::INST_MODE) == u"change"; }
bool IsRecoveryMode(CommonData& d) { return d.settings().Get(param::INST_MODE) == u"recovery"; }
bool IsRemoveMode(CommonData& d) { return d.settings().Get(param::INST_MODE) == u"remove"; }
bool IsSwitchMode(CommonData& d) { return d.settings().Get(param::INST_MODE) == u"switch"; }
bool IsSilent(CommonData& d) { return d.settings().Get(param::SILENT) == u"yes"; }
wstr GetInstallDir(CommonData& d) { return d.settings().Get(param::INSTALL_DIR).AsString(); }
wstr GetDistribVersion(CommonData& d) { return d.settings().Get(param::DISTRIB_VERSION).AsString(); }
wstr GetProductGUID(CommonData& d) { return d.settings().Get(param::PRODUCT_GUID).AsString(); }
wstr GetProductName(CommonData& d) { return d.settings().Get(param::PRODUCT_NAME).AsString(); }
wstr GetSetupRegistryBranch(CommonData& d) {
  if (hardcore::SETUP_REGISTRY_BRANCH.empty())
    throw std::runtime_error("ParamUtils::GetSetupRegistryBranch: hardcore::SETUP_REGISTRY_BRANCH not set!");
  wstr product = GetProductName(d);
  if (product.empty())
    throw std::runtime_error("ParamUtils::GetSetupRegistryBranch: installSettings[param::PRODUCT_NAME] not set!");
  return hardcore::SETUP_REGISTRY_BRANCH + u"\\" + product;
}
wstr GetSetupRegistrySettingsKey(CommonData& d) { return GetSetupRegistryBranch(d) + u"\\Settings"; }
}  // namespace ParamUtils

bool ParseCommandLine(const wstr& text, std::map<wstr, wstr>* out) {
  out->clear();
  std::vector<wstr> params;
  bool quoted = false;
  size_t start = wstr::npos;
  size_t total = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'"') quoted = !quoted;
    if (quoted) continue;
    if (c == u'/') {
      if (start != wstr::npos) {
        params.push_back(text.substr(start, i - start));
        total += i - start;
      }
      start = i;
    }
    if (i + 1 == text.size() && start != wstr::npos) {
      params.push_back(text.substr(start));
      total += text.size() - start;
      start = wstr::npos;
    }
  }
  if (total != text.size()) return false;
  for (wstr p : params) {
    size_t end = p.find_last_not_of(u" \t");
    p.erase(end == wstr::npos ? 0 : end + 1);
    size_t sp = p.find(u' ');
    wstr key, value;
    if (sp == wstr::npos) {
      key = p.size() > 1 ? p.substr(1) : wstr();
    } else {
      key = p.substr(1, sp - 1);
      size_t v = p.find_first_not_of(u' ', sp);
      if (v != wstr::npos) value = p.substr(v);
      if (!value.empty() && value.front() == u'"' && value.back() == u'"')
        value = value.size() >= 2 ? value.substr(1, value.size() - 2) : wstr();
    }
    (*out)[key] = value;
  }
  return true;
}

namespace {

wstr Lower(wstr s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

}  // namespace

void NormalizeParamNames(CommonData& data, std::map<wstr, wstr>* params) {
  std::set<wstr> known = data.GetKnownParams();
  std::map<wstr, wstr> result;
  for (const auto& kv : *params) {
    wstr key = kv.first;
    for (const wstr& k : known)
      if (Lower(k) == Lower(key)) key = k;
    result[key] = kv.second;
  }
  *params = result;
}

bool CommandLineFromArgv(int argc, const char* const* argv, wstr* out) {
  wstr line;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.find('"') != std::string::npos) return false;
    bool key = a.size() > 1 && a[0] == '/' && a.find_first_of("/ \t", 1) == std::string::npos;
    bool quote = !key && (a.empty() || a.find_first_of("/ \t") != std::string::npos);
    if (!line.empty()) line += u" ";
    line += quote ? u"\"" + Utf8ToWide(a) + u"\"" : Utf8ToWide(a);
  }
  *out = line;
  return true;
}

wstr MaskedLine(const CommonData& data, const wstr& key, const wstr& value) {
  if (data.IsSecretParam(key)) return key + u" = ********";
  return key + u" = " + value;
}

namespace PreInstall {

bool ParseParams(CommonData& data) {
  const wstr& scope = kScopePreInstall;
  ScopeTracer t(scope, u"PreInstall::ParseParams");
  std::map<wstr, wstr> params;
  if (!ParseCommandLine(data.settings().Get(param::CMD_PARAMS).AsString(), &params)) {
    Log(scope, LOG_WARNING, u"Cannot parse command line parameters.");
    return false;
  }
  NormalizeParamNames(data, &params);
  const wstr rule = u"===============================================";
  Log(scope, LOG_INFO, u"======= Params parsed from command line =======");
  for (const auto& kv : params)
    if (!data.IsHiddenParam(kv.first)) Log(scope, LOG_INFO, MaskedLine(data, kv.first, kv.second));
  Log(scope, LOG_INFO, rule);
  std::set<wstr> known = data.GetKnownParams();
  for (const auto& kv : params) {
    if (!known.count(kv.first)) {
      Log(scope, LOG_WARNING, kv.first + u" - unknown parameter.");
      return false;
    }
    data.settings().Set(kv.first, kv.second);
  }
  wstr distrib = data.settings().Get(param::DISTRIB_PATH).AsString();
  if (!distrib.empty() && FileExists(distrib)) {
    data.settings().Set(param::DISTRIB_VERSION, GetProductVersion(distrib));
  } else {
    wstr key = ParamUtils::GetSetupRegistrySettingsKey(data);
    if (RegistryIsValueExist(key, param::DISTRIB_VERSION, false)) {
      wstr v;
      if (RegistryGetValue(HKEY_LOCAL_MACHINE, key, param::DISTRIB_VERSION, &v, false) == 0)
        data.settings().Set(param::DISTRIB_VERSION, v);
    }
  }
  Log(scope, LOG_INFO, u"=============== InstallSettings ===============");
  for (const auto& kv : data.settings().GetAll())
    if (!data.IsHiddenParam(kv.first)) Log(scope, LOG_INFO, MaskedLine(data, kv.first, kv.second));
  Log(scope, LOG_INFO, rule);
  return true;
}

}  // namespace PreInstall

void CommonData::DumpInstallSettings() {
  ScopeTracer t(kScopePostInstall, u"DumpInstallSettings");
  Log(kScopePostInstall, LOG_INFO, u"installSettings:");
  for (const auto& kv : settings().GetAll())
    if (!IsHiddenParam(kv.first)) Log(kScopePostInstall, LOG_INFO, MaskedLine(*this, kv.first, kv.second));
}

void CommonData::CleanRegistryKeys() {
  Log(kScopePostInstall, LOG_INFO, u"CleanRegistryKeys() started.");
  for (const auto& k : registry_keys) {
    Log(kScopePostInstall, LOG_INFO, u"key: " + k.second);
    if (RegistryIsKeyExist(k.first, k.second, false)) RegistryDeleteTree(k.first, k.second, false);
  }
  Log(kScopePostInstall, LOG_INFO, u"CleanRegistryKeys() complete.");
}

void CommonData::CleanTempFiles() {
  ScopeTracer t(kScopePostInstall, u"CleanTempFiles()");
  for (const wstr& p : temp_paths) {
    struct stat st;
    bool is_file = ::lstat(FsPath(p).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    if (is_file) {
      ScopeTracer d(kScopePostInstall, u"DeleteFile(" + p + u")");
      if (::unlink(FsPath(p).c_str()) != 0) {
        Log(kScopePostInstall, LOG_WARNING, u"DeleteFile(" + p + u") failed!");
        if (DeleteFileOnReboot(p)) Log(kScopePostInstall, LOG_INFO, u"Will be deleted after a reboot.");
      }
    } else if (!Utils::RemoveDirectory(p)) {
      Log(kScopePostInstall, LOG_WARNING, u"Utils::RemoveDirectory(" + p + u") failed!");
      if (DeleteFileOnReboot(p)) Log(kScopePostInstall, LOG_INFO, u"Will be deleted after a reboot.");
    }
  }
}

}  // namespace setup
