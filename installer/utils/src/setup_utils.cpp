// Setup utilities, the result line, the shortcut command and the language helpers.
#include "instutils/setup_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/registry.h"
#include "instutils/system.h"
#include "service/service.h"

namespace setup {

const wstr kUninstallList = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const wstr kRunOnceKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

namespace {

const wstr& S() { return kScopeSetupUtils; }

std::mutex g_walker_mutex;
OverlayArchiveWalker g_walker;

}  // namespace

wstr GetSetupSettingsKey(const wstr& product_name) {
  return hardcore::SETUP_REGISTRY_BRANCH + u"\\" + product_name + u"\\Settings";
}

wstr GetPathToInstallDir(bool x86_folder, const wstr& product_name, InstallSettings& settings) {
  ScopeTracer t(S(), u"GetPathToInstallDir(" + product_name + u", " + BoolToString(x86_folder) + u")");
  wstr key = GetSetupSettingsKey(product_name);
  wstr result;
  if (RegistryIsValueExist(key, param::INSTALL_DIR, false)) {
    LONG rc = RegistryGetValue(HKEY_LOCAL_MACHINE, key, param::INSTALL_DIR, &result, false);
    if (rc != 0) {
      Log(S(), LOG_ERROR, u"RegistryGetValue(HKEY_LOCAL_MACHINE, " + key + u", installdir) failed: " +
                              FormatErrorMessage(rc));
      result.clear();
    }
  } else {
    wstr folder = settings.Get(param::INSTALL_DIR_FOLDER).AsString();
    if (folder.empty()) folder = u"Vexlor";
    wstr base = x86_folder ? GetProgramFilesX86Dir() : GetProgramFilesDir();
    result = base + u"/" + folder;
  }
  return t.SetResult(result);
}

// Made anew at each call from the common data folder of the moment (not kept from the
// first call: the root it lies under is the process's environment, which can change).
wstr GetUpdaterRepoPath() { return GetCommonAppDataDir() + u"/Vexlor/Updater/repo"; }

LONG ScheduleStartSetupAfterReboot(const wstr& program_path) {
  ScopeTracer t(S(), u"ScheduleStartSetupAfterReboot(" + program_path + u")");
  LONG rc = RegistrySetValue(HKEY_CURRENT_USER, kRunOnceKey, u"Vexlor Setup", u"\"" + program_path + u"\"", false,
                             false);
  if (rc != 0) Log(S(), LOG_ERROR, u"ScheduleStartSetupAfterReboot failed.");
  return rc;
}

LONG ScheduleSetupRestart(InstallSettings& settings) {
  return ScheduleStartSetupAfterReboot(settings.Get(param::DISTRIB_PATH).AsString());
}

wstr ReadUninstallString(const wstr& product_id) {
  wstr key = kUninstallList + u"\\" + product_id;
  Log(S(), LOG_INFO, u"product branch: " + key);
  wstr value;
  if (GetSystemArchitecture() == u"x64") {
    Log(S(), LOG_INFO, u"it's x64 system");
    RegistryGetValue(HKEY_LOCAL_MACHINE, key, u"UninstallString", &value, false);
  }
  if (value.empty()) {
    Log(S(), LOG_INFO, u"it's x86 system");
    RegistryGetValue(HKEY_LOCAL_MACHINE, key, u"UninstallString", &value, true);
  }
  return value;
}

void ParseUninstallString(const wstr& s, wstr* program, wstr* parameters) {
  ScopeTracer t(S(), u"ParseUninstallString()");
  program->clear();
  parameters->clear();
  size_t q = s.find(u'"');
  if (q == wstr::npos) {
    // "/" also separates folders here: a switch is a "/" after a blank.
    size_t p = s.find(u" /");
    if (p != wstr::npos) ++p;
    if (p == wstr::npos) {
      *program = u"\"" + s + u"\"";
    } else {
      *program = u"\"" + s.substr(0, p) + u"\"";
      *parameters = s.substr(p);
    }
  } else if (q > 0) {
    *program = u"\"" + s.substr(0, q) + u"\"";
    if (q + 2 < s.size()) *parameters = s.substr(q);
  } else {
    size_t close = s.find(u'"', 1);
    if (close == wstr::npos) {
      *program = s.substr(1);
    } else {
      *program = s.substr(1, close - 1);
      if (close + 2 <= s.size()) *parameters = s.substr(std::min(close + 2, s.size()));
    }
  }
  Log(S(), LOG_INFO, u"uninstallString = " + s);
  Log(S(), LOG_INFO, u"file = " + *program);
  Log(S(), LOG_INFO, u"params = " + *parameters);
}

bool PrepareUninstallString(const wstr& product_id, wstr* program, wstr* parameters) {
  ScopeTracer t(S(), u"PrepareUninstallString(" + product_id + u")");
  wstr s = ReadUninstallString(product_id);
  if (s.empty()) {
    Log(S(), LOG_WARNING, u"Uninstall string is empty!");
    return t.SetResult(false);
  }
  ParseUninstallString(s, program, parameters);
  return t.SetResult(true);
}

bool RemoveWithUninstallString(const wstr& product_id, bool wait) {
  ScopeTracer t(S(), u"RemoveWithUninstallString(" + product_id + u", " + BoolToString(wait) + u")");
  wstr program, parameters;
  if (!PrepareUninstallString(product_id, &program, &parameters)) return t.SetResult(false);
  return t.SetResult(Execute(program, parameters, true) == 1);
}

void SetOverlayArchiveWalker(OverlayArchiveWalker walker) {
  std::lock_guard<std::mutex> lock(g_walker_mutex);
  g_walker = std::move(walker);
}

namespace {

// The value of name="..." in a line; empty when absent.
std::string AttributeValue(const std::string& line, const std::string& name) {
  std::string pattern = name + "=\"";
  size_t p = line.find(pattern);
  if (p == std::string::npos) return std::string();
  p += pattern.size();
  size_t e = line.find('"', p);
  return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Leading decimal digits as an unsigned 64-bit number (saturating); 0 when none.
uint64_t SizeValue(const std::string& text) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(text[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

uint64_t RevisionFileSize(const std::string& text, bool x86_system) {
  uint64_t sum = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("<file ") == std::string::npos) continue;
    std::string name = AttributeValue(line, "name");
    if (x86_system && name.find("x64") != std::string::npos) continue;
    if (!x86_system && name.find("x86") != std::string::npos) continue;
    uint64_t size = SizeValue(AttributeValue(line, "size"));
    sum = size > UINT64_MAX - sum ? UINT64_MAX : sum + size;
  }
  return sum;
}

std::map<wstr, uint64_t> GetOverlayUnpackedProductsSize(const wstr& installer_path, bool x86_system) {
  ScopeTracer t(S(), u"GetOverlayUnpackedProductsSize(\"" + installer_path + u"\", " + BoolToString(x86_system) +
                         u")");
  std::map<wstr, uint64_t> sizes;
  OverlayArchiveWalker walker;
  {
    std::lock_guard<std::mutex> lock(g_walker_mutex);
    walker = g_walker;
  }
  try {
    if (!walker) throw std::runtime_error("no archive reader");
    walker(installer_path, [&](const std::string& name, const std::function<std::string()>& extract) {
      static const std::string tail = "/revision.xml";
      if (name.size() < tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return;
      std::string content = extract();
      // top/product/folder/revision.xml: the product is two levels above the file.
      std::string product;
      size_t s1 = name.rfind('/');
      size_t s2 = s1 == 0 || s1 == std::string::npos ? std::string::npos : name.rfind('/', s1 - 1);
      size_t s3 = s2 == 0 || s2 == std::string::npos ? std::string::npos : name.rfind('/', s2 - 1);
      if (s3 != std::string::npos && s3 != 0) product = name.substr(s3 + 1, s2 - s3 - 1);
      uint64_t& slot = sizes[Utf8ToWide(product)];
      uint64_t add = RevisionFileSize(content, x86_system);
      slot = add > UINT64_MAX - slot ? UINT64_MAX : slot + add;
    });
  } catch (const std::exception& e) {
    Log(S(), LOG_ERROR, u"Exception: " + AnsiToWide(e.what()));
  }
  return sizes;
}

bool IsVexlor8PlusProductInstalled(const wstr& product_guid) {
  ScopeTracer t(S(), u"IsVexlor8PlusProductInstalled(" + product_guid + u")");
  bool found = false;
  const wstr& branch = hardcore::SETUP_REGISTRY_BRANCH;
  if (RegistryIsKeyExist(HKEY_LOCAL_MACHINE, branch, false)) {
    LONG rc = RegistryEnumKeys(false, [&](const wstr& sub) {
      wstr key = branch + u"\\" + sub + u"\\Settings";
      if (!RegistryIsValueExist(key, param::PRODUCT_GUID, false)) return false;
      wstr guid;
      LONG r = RegistryGetValue(HKEY_LOCAL_MACHINE, key, param::PRODUCT_GUID, &guid, false);
      if (r != 0) {
        Log(S(), LOG_ERROR, u"RegistryGetValue failed: " + FormatErrorMessage(r));
        return false;
      }
      if (guid == product_guid) {
        Log(S(), LOG_INFO, sub + u" with '" + product_guid + u"' guid installed.");
        found = true;
        return true;
      }
      return false;
    });
    if (rc != 0) Log(S(), LOG_ERROR, u"RegistryEnumKeys failed: " + FormatErrorMessage(rc));
  }
  if (!found) Log(S(), LOG_INFO, u"Product with '" + product_guid + u"' guid not installed.");
  return found;
}

void LogInstallationResult(const wstr& product_name, int outcome) {
  const wstr head = u"Installation of " + product_name;
  switch (outcome) {
    case 0: Log(kScopePostInstall, LOG_INFO, head + u" complete successfully."); break;
    case 1: Log(kScopePostInstall, LOG_ERROR, head + u" failed!"); break;
    case 2: Log(kScopePostInstall, LOG_WARNING, head + u" canceled by setup."); break;
    case 3: Log(kScopePostInstall, LOG_INFO, head + u" canceled by user."); break;
    default: break;
  }
}

// --- shortcuts ------------------------------------------------------------------

namespace {

const wstr kScopeCommand = u"COMMAND";

// A value of a Desktop Entry string key: \s, \n, \t, \r and \\ escaped.
std::string EntryValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of Exec: quoted when it holds a reserved character, with ", `, $ and
// the backslash escaped inside the quotes, and % doubled.
std::string ExecArgument(const std::string& a) {
  static const char reserved[] = " \t\n\"'\\><~|&;$*?#()`";
  std::string body;
  for (char c : a) {
    if (c == '%') body += "%%";
    else body += c;
  }
  if (!a.empty() && body.find_first_of(reserved) == std::string::npos) return body;
  std::string out = "\"";
  for (char c : body) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool IsUrl(const wstr& target) {
  size_t p = target.find(u"://");
  if (p == wstr::npos || p == 0) return false;
  for (size_t i = 0; i < p; ++i) {
    char16_t c = target[i];
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'+' ||
          c == u'-' || c == u'.'))
      return false;
  }
  return true;
}

}  // namespace

std::string CreateShortcutCommand::DesktopEntry() const {
  wstr base = GetFileName(shortcut_);
  size_t dot = base.rfind(u'.');
  if (dot != wstr::npos && dot > 0) base = base.substr(0, dot);
  std::string out = "[Desktop Entry]\n";
  if (IsUrl(target_)) {
    out += "Type=Link\n";
    out += "Name=" + EntryValue(WideToUtf8(base)) + "\n";
    out += "URL=" + EntryValue(WideToUtf8(target_)) + "\n";
  } else {
    out += "Type=Application\n";
    out += "Name=" + EntryValue(WideToUtf8(base)) + "\n";
    std::string exec = ExecArgument(WideToUtf8(target_));
    for (const std::string& a : vxl::svc::SplitCommandLine(WideToUtf8(arguments_))) exec += " " + ExecArgument(a);
    out += "Exec=" + EntryValue(exec) + "\n";
    if (!working_folder_.empty()) out += "Path=" + EntryValue(WideToUtf8(working_folder_)) + "\n";
  }
  if (!description_.empty()) out += "Comment=" + EntryValue(WideToUtf8(description_)) + "\n";
  if (!icon_.empty() && icon_index >= 0) out += "Icon=" + EntryValue(WideToUtf8(icon_)) + "\n";
  return out;
}

bool CreateShortcutCommand::Execute() {
  CreateFoldersOnPath(shortcut_);
  std::string path = FsPath(shortcut_);
  std::string text = DesktopEntry();
  std::string temp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int e = errno;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    Log(kScopeCommand, LOG_ERROR, u"pPersistFile->Save failed.");
    Log(kScopeCommand, LOG_ERROR, u"hRes = " + IntToString(static_cast<int>(0x80070000u | (e & 0xFFFF))));
    return true;
  }
  return false;
}

bool CreateShortcutCommand::Undo() {
  if (!FileExists(shortcut_)) {
    Log(kScopeCommand, LOG_INFO, shortcut_ + u" not exist!");
    return false;
  }
  Log(kScopeCommand, LOG_INFO, shortcut_ + u" exist.");
  if (::unlink(FsPath(shortcut_).c_str()) == 0) {
    Log(kScopeCommand, LOG_INFO, shortcut_ + u" removed.");
    return false;
  }
  Log(kScopeCommand, LOG_WARNING, u"System::DeleteFile(" + shortcut_ + u") failed.");
  return true;
}

// --- language ---------------------------------------------------------------------

wstr LcidToLanguage(unsigned lcid) {
  switch (lcid) {
    case 1028: return u"zh";
    case 1029: return u"cs";
    case 1031: return u"de";
    case 1033: return u"en";
    case 1036: return u"fr";
    case 1040: return u"it";
    case 1041: return u"ja";
    case 1042: return u"ko";
    case 1045: return u"pl";
    case 1049: return u"ru";
    case 1051: return u"sk";
    case 1055: return u"tr";
    case 1058: return u"uk";
    case 1061: return u"et";
    case 1062: return u"lv";
    case 1063: return u"lt";
    case 1087: return u"kk";
    case 2052: return u"cn";
    case 2070: return u"pt";
    case 3073: return u"ar";
    case 3082: return u"es";
  }
  return u"en";
}

unsigned GetUserDefaultLCID() {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string loc;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) {
      loc = v;
      break;
    }
  }
  loc = loc.substr(0, loc.find_first_of(".@"));
  static const std::pair<const char*, unsigned> table[] = {
      {"zh_TW", 1028}, {"cs_CZ", 1029}, {"de_DE", 1031}, {"en_US", 1033}, {"fr_FR", 1036}, {"it_IT", 1040},
      {"ja_JP", 1041}, {"ko_KR", 1042}, {"pl_PL", 1045}, {"ru_RU", 1049}, {"sk_SK", 1051}, {"tr_TR", 1055},
      {"uk_UA", 1058}, {"et_EE", 1061}, {"lv_LV", 1062}, {"lt_LT", 1063}, {"kk_KZ", 1087}, {"zh_CN", 2052},
      {"pt_PT", 2070}, {"ar_EG", 3073}, {"es_ES", 3082}, {"en_GB", 2057}, {"pt_BR", 1046}, {"es_MX", 2058},
      {"de_AT", 3079}, {"de_CH", 2055}, {"fr_CA", 3084}, {"fr_BE", 2060}, {"ar_SA", 1025}};
  for (const auto& e : table)
    if (loc == e.first) return e.second;
  return 1033;
}

wstr DetectOsLanguage() {
  ScopeTracer t(kScopePreInstall, u"DetectOsLanguage");
  unsigned lcid = GetUserDefaultLCID();
  wstr code = LcidToLanguage(lcid);
  Log(kScopePreInstall, LOG_INFO, u"Detected language: " + ToString(lcid) + u" (" + code + u")");
  return code;
}

void InitSetupLog() {
  DWORD rc = RenameLogFile(u"dor-ivo-setup.log");
  if (rc != 0) {
    Log(kScopePreInstall, LOG_ERROR, u"Rename function errno: " + ToString(rc));
    Log(kScopePreInstall, LOG_ERROR, FormatErrorMessage(rc));
  }
}

wstr CommonData::GetLanguageFromRegistry() {
  ScopeTracer t(kScopePreInstall, u"GetLanguageFromRegistry");
  wstr key = ParamUtils::GetSetupRegistrySettingsKey(*this);
  Log(kScopePreInstall, LOG_INFO, u"regKey = \"" + key + u"\"");
  wstr result = u"en";
  if (RegistryIsValueExist(key, param::LANG, false)) {
    wstr v;
    LONG rc = RegistryGetValue(HKEY_LOCAL_MACHINE, key, param::LANG, &v, false);
    if (rc != 0) {
      SetLastError(static_cast<DWORD>(rc));
      Log(kScopePreInstall, LOG_WARNING, u"Utils::RegistryGetValue failed!");
      Log(kScopePreInstall, LOG_WARNING, FormatErrorMessage());
    } else {
      result = v;
    }
  } else {
    Log(kScopePreInstall, LOG_WARNING, u"lang setting not exist.");
  }
  Log(kScopePreInstall, LOG_INFO, u"language = '" + result + u"'");
  return result;
}

}  // namespace setup
