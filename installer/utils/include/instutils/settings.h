// The installer's process-wide settings bag, its typed accessors, the command line
// ("/key value" parameters) and the dumps of the bag into the log.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "instutils/strings.h"
#include "registry/registry.h"

namespace setup {

namespace Settings {
struct Data {
  std::mutex mutex;
  std::map<wstr, wstr> map;
};
}  // namespace Settings

class SettingValue {
 public:
  SettingValue(wstr key, std::shared_ptr<Settings::Data> data) : key_(std::move(key)), data_(std::move(data)) {}
  wstr AsString() const;
  bool IsEmpty() const { return AsString().empty(); }
  bool operator==(const wstr& text) const { return AsString() == text; }
  bool operator!=(const wstr& text) const { return !(*this == text); }

 private:
  wstr key_;
  std::shared_ptr<Settings::Data> data_;
};

class InstallSettings {
 public:
  InstallSettings() : data_(std::make_shared<Settings::Data>()) {}
  SettingValue Get(const wstr& key) const { return SettingValue(key, data_); }
  SettingValue operator[](const wstr& key) const { return Get(key); }
  void Set(const wstr& key, const wstr& value);
  std::map<wstr, wstr> GetAll() const;
  void SetDefaults();

 private:
  std::shared_ptr<Settings::Data> data_;
};

// The process-wide bag.
InstallSettings& GlobalInstallSettings();

namespace param {
extern const wstr CMD_PARAMS;          // "cmdParams"
extern const wstr INST_MODE;           // "instMode"
extern const wstr DISTRIB_PATH;        // "distribpath"
extern const wstr LANG;                // "lang"
extern const wstr DISTRIB_VERSION;     // "distribVersion"
extern const wstr PRODUCT_NAME;        // "productName"
extern const wstr PRODUCT_GUID;        // "productGUID"
extern const wstr INSTALL_DIR;         // "installdir"
extern const wstr INSTALL_DIR_FOLDER;  // "installDirFolderName"
extern const wstr REBOOT;              // "reboot"
extern const wstr SILENT;              // "silent"
extern const wstr EXEC_TYPE;           // "execType"
extern const wstr COMPATIBLE_VERSION;  // "compatibleVersion"
extern const wstr KVDDB_PASSWORD;      // "kvddbPassword"
}  // namespace param

namespace hardcore {
extern const wstr SETUP_REGISTRY_BRANCH;  // "SOFTWARE\Vexlor\Setup"
}

class Localizer;

// The wizard's common state, as far as the utilities use it.
class CommonData {
 public:
  explicit CommonData(InstallSettings* settings = &GlobalInstallSettings(),
                      std::shared_ptr<void> shared = nullptr)
      : settings_(settings), shared_(std::move(shared)) {}
  virtual ~CommonData() = default;

  const wstr name = u"CommonData";

  InstallSettings& settings() { return *settings_; }
  // The object the context was built over (the installer's feature list).
  std::shared_ptr<void> shared() const { return shared_; }

  // Keys the command line may set, secret keys (masked) and hidden keys (left out).
  void AddKnownParam(const wstr& key) { known_.insert(key); }
  void AddSecretParam(const wstr& key) { secret_.insert(key); }
  void AddHiddenParam(const wstr& key) { hidden_.insert(key); }
  std::set<wstr> GetKnownParams() const { return known_; }
  bool IsSecretParam(const wstr& key) const { return secret_.count(key) != 0; }
  bool IsHiddenParam(const wstr& key) const { return hidden_.count(key) != 0; }

  // Language resources, in insertion order.
  void AddLanguageResource(const wstr& code, int id) { languages_.emplace_back(code, id); }
  bool HasLanguageResource(const wstr& code) const;
  int GetLanguageResourceId(const wstr& code) const;
  std::vector<wstr> GetLanguageCodes() const {
    std::vector<wstr> codes;
    for (const auto& l : languages_) codes.push_back(l.first);
    return codes;
  }

  // What the post-install steps clean up.
  std::list<wstr> temp_paths;
  std::list<std::pair<HKEY, wstr>> registry_keys;

  void CleanRegistryKeys();
  void CleanTempFiles();
  void DumpInstallSettings();
  void SetSetupLanguage();
  wstr GetLanguageFromRegistry();

  Localizer* localizer = nullptr;

 private:
  InstallSettings* settings_;
  std::set<wstr> known_, secret_, hidden_;
  std::vector<std::pair<wstr, int>> languages_;
  std::shared_ptr<void> shared_;
};

namespace ParamUtils {
bool IsYes(const wstr& text);
bool IsNo(const wstr& text);
bool IsInstallMode(CommonData& data);
bool IsChangeMode(CommonData& data);
bool IsRecoveryMode(CommonData& data);
bool IsRemoveMode(CommonData& data);
bool IsSwitchMode(CommonData& data);
bool IsSilent(CommonData& data);
wstr GetInstallDir(CommonData& data);
wstr GetDistribVersion(CommonData& data);
wstr GetProductGUID(CommonData& data);
wstr GetProductName(CommonData& data);
// Throws std::runtime_error when the product name is not set.
wstr GetSetupRegistryBranch(CommonData& data);
wstr GetSetupRegistrySettingsKey(CommonData& data);
}  // namespace ParamUtils

// Parses "/key value /key2 ..." into the map; false when the text lacks that form.
bool ParseCommandLine(const wstr& text, std::map<wstr, wstr>* out);
void NormalizeParamNames(CommonData& data, std::map<wstr, wstr>* params);
// The command-line text of argv[1..] for "cmdParams": a key ("/" and a name without
// "/" or blanks) as it is, every other argument in double quotes when it holds "/", a
// blank or a tab or is empty. False for an argument holding a double quote.
bool CommandLineFromArgv(int argc, const char* const* argv, wstr* out);

namespace PreInstall {
bool ParseParams(CommonData& data);
}

// The line of a dump: "key = value", the value of a secret key "********".
wstr MaskedLine(const CommonData& data, const wstr& key, const wstr& value);

}  // namespace setup
