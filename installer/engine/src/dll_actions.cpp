#include "instengine/dll_actions.h"

#include <sys/wait.h>

#include <cerrno>

#include "instengine/payload_actions.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/system.h"
#include "service/service.h"

namespace setup {

const std::vector<RegSvrDllEntry> kKvdComponentDlls = {
    {u"libblobstore.so", 15}, {u"librulecheck.so", 15}, {u"libincidentlog.so", 15},
    {u"libprofilemap.so", 15}, {u"libquarstore.so", 15}, {u"libdirlookup.so", 15},
};
const std::vector<RegSvrDllEntry> kPluginFilterDlls = {
    {u"libwebgate.so", 1}, {u"libftpgate.so", 1}, {u"libpop3gate.so", 1}, {u"libsmtpgate.so", 1}};

bool ExecuteProcess(const wstr& command_line) {
  ScopeTracer t(kScopeInstallAction, u"ExecuteProcess(" + command_line + u")");
  std::vector<std::string> argv = vxl::svc::SplitCommandLine(WideToUtf8(command_line));
  auto failed_start = [](int error) {
    Log(kScopeInstallAction, LOG_ERROR, u"CreateProcess return FALSE.");
    Log(kScopeInstallAction, LOG_ERROR, FormatErrorMessage(error));
    return false;
  };
  // never a search along PATH: the program is named by its absolute path
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return failed_start(ERROR_FILE_NOT_FOUND);
  std::string folder = argv[0].substr(0, argv[0].rfind('/'));
  pid_t pid = SpawnArgv(argv, {}, folder.empty() ? "/" : folder);
  if (pid < 0) return failed_start(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) {
    Log(kScopeInstallAction, LOG_ERROR, u"WaitForSingleObject failed.");
    Log(kScopeInstallAction, LOG_ERROR, FormatErrorMessage(ERROR_INVALID_HANDLE));
    return false;
  }
  if (WIFSIGNALED(status)) {
    Log(kScopeInstallAction, LOG_ERROR,
        u"The process ended by signal " + Utf8ToWide(std::to_string(WTERMSIG(status))) + u".");
    return false;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) {
    Log(kScopeInstallAction, LOG_ERROR, u"The process exit code: " + Utf8ToWide(std::to_string(code)) + u".");
    return false;
  }
  return true;
}

uint32_t GetVersion() {
  ScopeTracer t(kScopeInstallAction, u"GetVersion");
  return 1;
}

wstr GetRegSvrProgram(PluginData* context) { return context->settings()[u"installdirKVD"].AsString() + u"/vxlregmodule"; }

namespace {

// Only absolute paths below the root without double quotes or control characters reach
// a command line.
bool Acceptable(const wstr& path) {
  for (char16_t c : path)
    if (c == u'"' || c < 0x20 || c == 0x7F) return false;
  return IsBelowRuntimeRoot(path);
}

bool RunRegSvr(PluginData* context, const wstr& switches, const wstr& dll_path) {
  wstr program = GetRegSvrProgram(context);
  if (!Acceptable(program) || !Acceptable(dll_path)) {
    Log(kScopeInstallAction, LOG_ERROR, u"The path '" + dll_path + u"' or the registration program is not acceptable.");
    return false;
  }
  return ExecuteProcess(u"\"" + program + u"\" " + switches + u" \"" + dll_path + u"\"");
}

}  // namespace

bool RegSvr32Register(PluginData* context, const wstr& dll_path) { return RunRegSvr(context, u"/s", dll_path); }
bool RegSvr32Unregister(PluginData* context, const wstr& dll_path) { return RunRegSvr(context, u"/u /s", dll_path); }

wstr RegSvrDllTable::Path(const wstr& dll) { return context_->settings()[folderKey_].AsString() + u"/" + dll; }

bool RegSvrDllTable::RegisterRegSvrDll(const wstr& dll) {
  bool ok = RegSvr32Register(context_, Path(dll));
  if (ok)
    Log(kScopeInstallAction, LOG_INFO, dll + u" registration successful.");
  else
    Log(kScopeInstallAction, LOG_ERROR, dll + u" registration failed.");
  return ok;
}

bool RegSvrDllTable::UnregisterRegSvrDll(const wstr& dll) {
  bool ok = RegSvr32Unregister(context_, Path(dll));
  if (ok)
    Log(kScopeInstallAction, LOG_INFO, dll + u" unregistration successful.");
  else
    Log(kScopeInstallAction, LOG_WARNING, dll + u" unregistration failed.");
  return ok;
}

bool RegSvrDllTable::RegisterRegSvrDlls() {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (!TakesPart(rows_[i])) continue;
    if (RegisterRegSvrDll(rows_[i].dll)) continue;
    for (size_t k = i + 1; k-- > 0;)
      if (TakesPart(rows_[k])) UnregisterRegSvrDll(rows_[k].dll);
    return false;
  }
  return true;
}

bool RegSvrDllTable::UnregisterRegSvrDlls() {
  bool all = true;
  for (size_t k = rows_.size(); k-- > 0;)
    if (TakesPart(rows_[k]) && !UnregisterRegSvrDll(rows_[k].dll)) all = false;
  return all;
}

namespace {
RegSvrDllTable KvdTable(PluginData* c) { return RegSvrDllTable(c, u"installdirKVD", kKvdComponentDlls, 15); }
RegSvrDllTable PluginTable(PluginData* c) { return RegSvrDllTable(c, u"installdir", kPluginFilterDlls, GetVersion()); }
const wstr kRegisterFailed = u"RegisterRegSvrDlls failed.";
}  // namespace

ActionResult RegisterKVDQRSDLLAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"RegisterKVDQRSDLLAction::Install");
  return KvdTable(context).RegisterRegSvrDlls() ? kCompletedResult : MakeFailedResult(214, kRegisterFailed);
}

ActionResult RegisterKVDQRSDLLAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"RegisterKVDQRSDLLAction::Uninstall");
  return KvdTable(context).UnregisterRegSvrDlls() ? kCompletedResult : kFailedNotCriticalResult;
}

ActionResult RegisterPluginDLLAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"RegisterPluginDLLAction::Install");
  return PluginTable(context).RegisterRegSvrDlls() ? kCompletedResult : MakeFailedResult(214, kRegisterFailed);
}

ActionResult RegisterPluginDLLAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"RegisterPluginDLLAction::Uninstall");
  return PluginTable(context).UnregisterRegSvrDlls() ? kCompletedResult : kFailedNotCriticalResult;
}

}  // namespace setup
