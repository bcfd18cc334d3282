#include "instengine/start_actions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <vector>

#include "instengine/default_settings.h"
#include "instengine/payload_actions.h"
#include "instengine/payload_unpacker.h"
#include "instengine/setup_helpers.h"
#include "instutils/localizer.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/system.h"
#include "registry/registry.h"
#include "service/service.h"

namespace setup {

namespace {

std::mutex g_box_lock;
MessageBoxFunction g_box;

wstr Text(PluginData* context, const wstr& id) {
  wstr text;
  if (!context->localizer || !context->localizer->Translate(id, &text)) text = id;
  for (const wstr br : {u"<br/>", u"<br>"})
    for (size_t at; (at = text.find(br)) != wstr::npos;) text.replace(at, br.size(), u"\n");
  return text;
}

const wstr kSettingsTool = u"settingstool";

}  // namespace

void SetMessageBoxFunction(MessageBoxFunction function) {
  std::lock_guard<std::mutex> lock(g_box_lock);
  g_box = std::move(function);
}

int ShowMessageBox(PluginData* context, const wstr& text_id, const wstr& caption_id, unsigned buttons) {
  MessageBoxFunction box;
  {
    std::lock_guard<std::mutex> lock(g_box_lock);
    box = g_box;
  }
  wstr text = Text(context, text_id), caption = Text(context, caption_id);
  if (!box) {
    Log(kScopeInstallAction, LOG_WARNING, u"No message box for '" + caption + u"': answered Cancel.");
    return kAnswerCancel;
  }
  PluginGUIInterface* gui = GetGUI();
  return box(gui ? gui->GetWindowHandle() : nullptr, text, caption, buttons);
}

int ShowMessageBoxText(WindowHandle owner, const wstr& text, const wstr& caption, unsigned buttons) {
  MessageBoxFunction box;
  {
    std::lock_guard<std::mutex> lock(g_box_lock);
    box = g_box;
  }
  if (!box) {
    Log(kScopeInstallAction, LOG_WARNING, u"No message box for '" + caption + u"': answered Cancel.");
    return kAnswerCancel;
  }
  return box(owner, text, caption, buttons);
}

bool RunSettingsTool(PluginData* context, const wstr& arguments, const wstr& shown) {
  auto& s = context->settings();
  std::map<std::string, std::string> env = {{"SETTINGSTOOL_USER", WideToUtf8(s[u"kvddbUsername"].AsString())},
                                            {"SETTINGSTOOL_PASSWORD", WideToUtf8(s[param::KVDDB_PASSWORD].AsString())}};
  for (;;) {
    uint32_t code = 0;
    if (RunSetupProgram(context, kSettingsTool, arguments, shown, &code, env)) return true;
    const char16_t* id = code == 4   ? u"SET_VXLSETTINGS_RETRY_KVD_CONNECT_TEXT"
                         : code == 5 ? u"SET_VXLSETTINGS_RETRY_KVD_WRITE_TEXT"
                         : code == 6 ? u"SET_VXLSETTINGS_RETRY_XML_OPEN_TEXT"
                                     : nullptr;
    if (!id) return false;
    if (ShowMessageBox(context, id, u"SET_VXLSETTINGS_RETRY_CAPTION", kRetryCancel) != kAnswerRetry) return false;
    SetupSleep(10000);
  }
}

bool SetVXLSettingsAction::PrepareSettingsXML() {
  ScopeTracer t(kScopeInstallAction, u"PrepareSettingsXML");
  auto& s = context->settings();
  wstr target = s[u"installdirKVD"].AsString(), package = s[param::DISTRIB_PATH].AsString();
  Log(kScopeInstallAction, LOG_INFO, u"Unpack update_settings.xml from " + package + u" to " + target);
  if (IsBelowRuntimeRoot(target) &&
      Unpacker::OverlayUnpackFile(package, target, u"update_settings.xml", u"isa-stuff/VexlorKVDforQRS"))
    return true;
  Log(kScopeInstallAction, LOG_INFO, u"Can't unpack update_settings.xml from " + package + u" to " + target);
  return false;
}

ActionResult SetVXLSettingsAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"SetVXLSettingsAction::Install");
  auto& s = context->settings();
  bool old = s[u"isOldSettingsExist"] == u"yes" && s[u"applyExistingSettings"] == u"yes";
  wstr xml = u"default_settings.xml";
  if (old) {
    if (!PrepareSettingsXML()) return MakeFailedResult(224, u"Copy update_settings.xml failed.");
    Log(kScopeInstallAction, LOG_INFO, u"Old settings exist.");
    xml = u"update_settings.xml";
  } else {
    Log(kScopeInstallAction, LOG_INFO, u"Old settings not exist.");
  }
  Log(kScopeInstallAction, LOG_INFO, u"xmlSettings = " + xml);
  auto quoted = [](const wstr& v) { return u"\"" + v + u"\""; };
  const wstr scan = u"VexlorScanSrv_1.0", console = u"AdminWebConsole_1.0";
  struct Row {
    wstr group, path, type, value;
  } rows[] = {
      {scan, u"/Application Settings/HQWebConsoleURL", u"str", u"https://" + GetComputerName() + u":2080/admin"},
      {scan, u"/Application Settings/ProductBuild", u"str", s[param::DISTRIB_VERSION].AsString()},
      {scan, u"/Application Settings/cnxPath", u"str", quoted(GetCommonAppDataDir() + u"/Vexlor/CNX")},
      {scan, u"/Application Settings/ProductInstallPath", u"str", quoted(s[param::INSTALL_DIR].AsString())},
      {scan, u"/Application Settings/UpdaterInstallPath", u"str", quoted(JoinPath(GetCommonFilesDir(), u"Vexlor/Updater"))},
      {scan, u"/Application Settings/QuarantineInstallPath", u"str",
       quoted(JoinPath(GetCommonFilesDir(), u"Vexlor/Scanning Engine"))},
      {console, u"/Application Localization/UpdateTaskName", u"str", quoted(u"Vexlor For QRS Update Task")},
      {scan, u"/Application Settings/UrlFilteringEnable", u"bool", quoted(u"true")},
  };
  std::vector<Row> all(std::begin(rows), std::end(rows));
  if (old) {
    // Settings kept from an installation before the web console was supervised have no
    // "SSM" group for it: the load gives it the one of the defaults.
    const wstr ssm = u"Vexlor KVD Web Console_1.0";
    for (const Row& r : std::initializer_list<Row>{{ssm, u"/SSM/Run", u"bool", quoted(u"true")},
                                                   {ssm, u"/SSM/KeepAlive", u"int", u"2"},
                                                   {ssm, u"/SSM/StartType", u"int", u"0"},
                                                   {ssm, u"/SSM/ServiceName", u"str", quoted(u"Vexlor KVD Web Console")},
                                                   {ssm, u"/SSM/Timeout", u"uint", u"60"},
                                                   {ssm, u"/SSM/Enabled", u"bool", quoted(u"true")}})
      all.push_back(r);
  }
  const ActionResult failed = MakeFailedResult(224, u"Run settingstool.exe failed.");
  for (const Row& r : all) {
    // a value with a double quote of its own would change the command line
    wstr bare = r.value.size() >= 2 && r.value.front() == u'"' ? r.value.substr(1, r.value.size() - 2) : r.value;
    if (bare.find(u'"') != wstr::npos) {
      Log(kScopeInstallAction, LOG_ERROR, u"The value of " + r.path + u" holds a double quote.");
      return failed;
    }
    wstr args = u"-s xml " + xml + u" " + r.type + u" default \"/" + r.group + r.path + u"\" " + r.value;
    if (!RunSettingsTool(context, args, args)) return failed;
  }
  wstr load = u"-l xml " + xml, shown = load;
  if (old) shown += u" \"" + s[u"kvddbUsername"].AsString() + u"\" \"********\"";
  return RunSettingsTool(context, load, shown) ? kCompletedResult : failed;
}

ActionResult SetVXLSettingsAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"SetVXLSettingsAction::Uninstall");
  return kCompletedResult;
}

bool WaitWhileServiceInPendingState(const wstr& name) {
  ScopeTracer t(kScopeInstallAction, u"WaitWhileServiceInPendingState(\"" + name + u"\")");
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return false;
  SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | 0x0080);
  if (!svc) {
    CloseServiceHandle(scm);
    return false;
  }
  // (0x0080: the interrogate right) 120 s at most: a service that stays pending does not hold the install for ever
  for (int polls = 0; polls < 24; ++polls) {
    SetupSleep(5000);
    ServiceQuery q;
    SERVICE_STATUS st{};
    q.ok = ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st) != 0;
    q.error = q.ok ? 0 : GetLastError();
    q.status = st;
    if (!q.ok && q.error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && q.error != ERROR_SERVICE_NOT_ACTIVE) {
      Log(kScopeInstallAction, LOG_WARNING, u"::ControlService failed:" + FormatErrorMessage(q.error));
      break;
    }
    if (!IsPendingState(q)) break;
  }
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return true;
}

namespace {

// Before the store's first start with a password this installation made: the password goes
// into the password file; a database from before keeps its own root, whose password is the
// store's default unless someone changed it.
void KeepMadeStorePassword(PluginData* context) {
  auto& s = context->settings();
  const wstr made = MadeStorePassword();
  if (made.empty() || s[param::KVDDB_PASSWORD].AsString() != made) return;
  const wstr file = StorePasswordFile();
  struct stat st;
  // anything there (a link too) is not replaced; the installer's start refuses what is not root's
  if (::lstat(FsPath(file).c_str(), &st) == 0) return;
  if (::lstat(FsPath(JoinPath(s[u"installdirKVD"].AsString(), u"kvddb")).c_str(), &st) == 0) {
    Log(kScopeInstallAction, LOG_INFO, u"The store's database was made before " + file + u": root keeps its password.");
    s.Set(param::KVDDB_PASSWORD, kDefaultStorePassword);
  } else if (WriteStorePasswordFile(made)) {
    Log(kScopeInstallAction, LOG_INFO, u"The store password of root is kept in " + file + u" (readable by root only).");
  } else {
    Log(kScopeInstallAction, LOG_ERROR, u"Cannot write " + file + u": root gets the store's default password.");
    s.Set(param::KVDDB_PASSWORD, kDefaultStorePassword);
  }
}

}  // namespace

bool StartKVDServiceAction::StartKVDService() {
  ScopeTracer t(kScopeInstallAction, u"StartKVDService()");
  KeepMadeStorePassword(context);
  // a new database gives root the installation's password (an existing one keeps its own)
  const std::map<std::string, std::string> env = {
      {"KVD_DEFAULT_PASSWORD", WideToUtf8(context->settings()[param::KVDDB_PASSWORD].AsString())}};
  if (!RunSetupProgram(context, u"confstore", u"-s", u"-s", nullptr, env)) return t.SetResult(false);
  if (!WaitWhileServiceInPendingState(u"Vexlor KVD"))
    Log(kScopeInstallAction, LOG_WARNING, u"WaitWhileServiceInPendingState failed!");
  Log(kScopeInstallAction, LOG_INFO, u"Waiting service initialization...");
  SetupSleep(60000);
  return t.SetResult(true);
}

bool StartKVDServiceAction::TryAgainWithNewDb() {
  ScopeTracer t(kScopeInstallAction, u"TryAgainWithNewDb()");
  return t.SetResult(ShowMessageBox(context, u"START_KVD_SERVICE_RETRY_TEXT", u"START_KVD_SERVICE_RETRY_CAPTION",
                                    kRetryCancel) == kAnswerRetry);
}

void StartKVDServiceAction::MoveAsideKvdDb() {
  wstr folder = context->settings()[u"installdirKVD"].AsString();
  const wstr epoch = Utf8ToWide(std::to_string(static_cast<long long>(std::time(nullptr))));
  // false only when the file is there and stays
  auto move_aside = [&](const wstr& name) {
    wstr path = folder + u"/" + name;
    struct stat st;
    if (::lstat(FsPath(path).c_str(), &st) != 0) {
      Log(kScopeInstallAction, LOG_INFO, path + u" not exist.");
      return true;
    }
    Log(kScopeInstallAction, LOG_INFO, path + u" exist.");
    wstr moved = folder + u"/" + epoch + u"_corrupted_" + name;
    int rc = -1;
    if (!IsBelowRuntimeRoot(folder) || S_ISLNK(st.st_mode))
      errno = EPERM;
    else
      rc = ::renameat2(AT_FDCWD, FsPath(path).c_str(), AT_FDCWD, FsPath(moved).c_str(), RENAME_NOREPLACE);
    if (rc == 0) {
      Log(kScopeInstallAction, LOG_INFO, path + u" moved to " + moved);
      return true;
    }
    Log(kScopeInstallAction, LOG_ERROR, u"MoveFile(" + path + u", " + moved + u") failed: " + FormatErrorMessage(errno));
    return false;
  };
  // the store's secret goes aside with its database under the same time, so that the pair stays
  // usable and the next start makes both anew (a database that stays keeps its secret)
  if (move_aside(u"kvddb")) move_aside(u"kvdsecret");
}

ActionResult StartKVDServiceAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"StartKVDServiceAction::Install");
  if (StartKVDService()) return kCompletedResult;
  if (TryAgainWithNewDb()) {
    MoveAsideKvdDb();
    context->settings().Set(u"applyExistingSettings", u"no");
    context->settings().Set(u"isOldSettingsExist", u"no");
    if (StartKVDService()) return kCompletedResult;
  }
  return MakeFailedResult(222, u"Start KVD Service failed.");
}

ActionResult StartKVDServiceAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"StartKVDServiceAction::Uninstall");
  Log(kScopeInstallAction, LOG_INFO, u"Sleep 10000 ms");
  SetupSleep(10000);
  return RunSetupProgram(context, u"confstore", u"-b", u"-b", nullptr) ? kCompletedResult : kFailedNotCriticalResult;
}

namespace {

ActionResult StartProgram(PluginData* c, const wstr& program, int error) {
  return RunSetupProgram(c, program, u"-s", u"-s", nullptr) ? kCompletedResult
                                                            : MakeFailedResult(error, u"Run " + program + u" failed.");
}

ActionResult StopProgram(PluginData* c, const wstr& program) {
  if (RunSetupProgram(c, program, u"-b", u"-b", nullptr)) return kCompletedResult;
  Log(kScopeInstallAction, LOG_ERROR, u"Run " + program + u" failed.");
  return kFailedNotCriticalResult;
}

// "net stop" of the store's folder: ran to its end is enough.
ActionResult NetStop(PluginData* c, const wstr& service) {
  wstr net = c->settings()[u"installdirKVD"].AsString() + u"/net";
  uint32_t code = 0;
  bool ran = IsBelowRuntimeRoot(net) && (ExecuteWithExitCode(net, u"stop \"" + service + u"\"", u"stop \"" + service + u"\"", &code) || code != 0);
  return ran ? kCompletedResult : kFailedNotCriticalResult;
}

}  // namespace

namespace {

// The address the console's service listens on: its -a/--address and -p/--port options
// as registered, else every address and port 2080.
void ConsoleAddress(std::string* address, std::string* port) {
  *address = "0.0.0.0";
  *port = "2080";
  std::u16string image;
  if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(u"Vexlor KVD Web Console"), u"ImagePath", &image))
    return;
  std::vector<std::string> args = vxl::svc::SplitCommandLine(WideToUtf8(image));
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    std::string key = args[i];
    if (key.empty() || key[0] != '-') continue;
    key.erase(0, key.compare(0, 2, "--") == 0 ? 2 : 1);
    if (key == "a" || key == "address") *address = args[i + 1];
    if (key == "p" || key == "port") *port = args[i + 1];
  }
}

// False when another program listens on the console's port: the console's service would
// start and end at once, after its start was reported.
bool ConsolePortFree(const std::string& address, const std::string& port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  char* end = nullptr;
  unsigned long n = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end || n == 0 || n > 65535 || ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    return true;  // the console itself refuses what it cannot read
  a.sin_port = htons(static_cast<uint16_t>(n));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno != EADDRINUSE;
  ::close(fd);
  return free;
}

}  // namespace

ActionResult StartKVDWCServiceAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"StartKVDWCServiceAction::Install");
  std::string address, port;
  ConsoleAddress(&address, &port);
  if (!ConsolePortFree(address, port)) {
    Log(kScopeInstallAction, LOG_ERROR,
        Utf8ToWide("The web console's address " + address + ":" + port + " is in use by another program."));
    return MakeFailedResult(226, u"Run webconsole failed.");
  }
  return StartProgram(context, u"webconsole", 226);
}
ActionResult StartKVDWCServiceAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"StartKVDWCServiceAction::Uninstall");
  return StopProgram(context, u"webconsole");
}
ActionResult StartSSMServiceAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"StartSSMServiceAction::Install");
  return StartProgram(context, u"svcmanager", 228);
}
ActionResult StartSSMServiceAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"StartSSMServiceAction::Uninstall");
  return StopProgram(context, u"svcmanager");
}
ActionResult StartComponentsHostServiceAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"StartComponentsHostServiceAction::Install");
  return kCompletedResult;
}
ActionResult StartComponentsHostServiceAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"StartComponentsHostServiceAction::Uninstall");
  return NetStop(context, u"Vexlor for QRS Components Host");
}
ActionResult StartScanningServiceAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"StartScanningServiceAction::Install");
  return kCompletedResult;
}
ActionResult StartScanningServiceAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"StartScanningServiceAction::Uninstall");
  return NetStop(context, u"Vexlor for QRS Scanning Service");
}
ActionResult StartRequestsQueueServiceAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"StartRequestsQueueServiceAction::Install");
  return kCompletedResult;
}
ActionResult StartRequestsQueueServiceAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"StartRequestsQueueServiceAction::Uninstall");
  return NetStop(context, u"Vexlor for QRS Requests Queue");
}

}  // namespace setup
