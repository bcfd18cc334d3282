#include "instengine/default_settings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/setup_utils.h"

namespace setup {

const wstr kDefaultStorePassword = u"kqzpt";

namespace {

std::mutex g_made_lock;
wstr g_made;

// 24 characters of the URL-safe base64 alphabet (144 random bits); empty when the system
// gives no random bytes.
std::string RandomPassword() {
  unsigned char bytes[18];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    unsigned v = static_cast<unsigned>(bytes[i]) << 16 | static_cast<unsigned>(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  return out;
}

// The first line of the password file; empty when there is none, it is not a plain file,
// or its line is empty or longer than 256 bytes.
std::string ReadStorePasswordFile() {
  const std::string path = FsPath(StorePasswordFile());
  std::string why;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::string();
  if (!IsPrivateFile(path, &why)) {
    Log(kScopeSetupUtils, LOG_ERROR, u"The store password file is not read: " + Utf8ToWide(why) + u".");
    return std::string();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  // the file opened is the one examined: root's, 0600
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
      (st.st_mode & 07777) == 0600 && st.st_size <= 4096) {
    char buf[4097];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > 256) text.clear();
  return text;
}

}  // namespace

wstr StorePasswordFile() { return JoinPath(GetCommonAppDataDir(), u"Vexlor/kvd-root-password"); }

wstr MadeStorePassword() {
  std::lock_guard<std::mutex> lock(g_made_lock);
  return g_made;
}

bool WriteStorePasswordFile(const wstr& password) {
  const std::string path = FsPath(StorePasswordFile());
  const std::string folder = path.substr(0, path.rfind('/'));
  for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    const std::string part = at == std::string::npos ? folder : folder.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = WideToUtf8(password) + "\n";
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

void SetDefaultInstallSettings(InstallSettings& s) {
  const wstr product = u"Vexlor for ROR eda ZAR";
  s.Set(u"prevInstalldir", u"");
  s.Set(u"productGUID", u"{91AF32B2-7F51-46C5-B15E-1FD9EE7F1D3D}");
  s.Set(u"productName", product);
  s.Set(u"shortProductName", u"vexlor-isa");
  s.Set(u"setupVersion", GetModuleFileVersion());
  s.Set(u"distribVersion", u"10.0.0.00000");
  s.Set(u"logname", u"dor-ivo");
  s.Set(u"upgradeCode", u"{C9D84AC1-3D06-4011-B849-6A81DBB2F2C7}");
  s.Set(u"installDirFolderName", product);
  s.Set(u"kvdInstallDirFolderName", u"Vexlor KVD for QRS");
  s.Set(u"installdir", GetPathToInstallDir(false, product, s));
  s.Set(u"zone", u"isa-and-tmg-zone");
  s.Set(u"zoneVersion", u"90");
  s.Set(u"zoneRevision", u"9");
  for (const char16_t* key : {u"isInstallPlugin", u"isAnotherPlugins", u"isInstallExchPlg", u"isInstallSPPlg"})
    s.Set(key, u"no");
  for (const char16_t* key : {u"isTransportChecked", u"isVsApiChecked", u"isOutgoingMessagesChecked",
                              u"isProactiveScanChecked", u"isBackgroundScanChecked"})
    s.Set(key, u"yes");
  s.Set(u"isNoExitChecked", u"no");
  s.Set(u"isSaveSettingsChecked", u"yes");
  s.Set(u"isOldSettingsExist", u"no");
  s.Set(u"applyExistingSettings", u"yes");
  s.Set(u"kvddbUsername", u"root");
  // root's password: the one asked for, else the one the first installation kept, else a
  // new random one (a known built-in password is no password)
  wstr password;
  wstr made;
  const char* asked = std::getenv("VXL_SETUP_STORE_PASSWORD");
  if (asked && *asked) {
    password = Utf8ToWide(asked);
  } else {
    std::string kept = ReadStorePasswordFile();
    if (kept.empty()) kept = RandomPassword();
    if (kept.empty()) {
      Log(kScopeSetupUtils, LOG_WARNING, u"No random bytes for the store password: the store's default is used.");
      password = kDefaultStorePassword;
    } else {
      password = Utf8ToWide(kept);
      struct stat st;
      if (::lstat(FsPath(StorePasswordFile()).c_str(), &st) != 0) made = password;
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_made_lock);
    g_made = made;
  }
  s.Set(param::KVDDB_PASSWORD, password);
  s.Set(u"compatibilityProductId", u"isa_11");
}

void SetDefaultInstallSettings(PluginData& data) {
  data.AddSecretParam(param::KVDDB_PASSWORD);
  SetDefaultInstallSettings(data.settings());
}

}  // namespace setup
