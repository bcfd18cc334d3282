#include "instengine/setup_helpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "instengine/payload_actions.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/system.h"
#include "service/service.h"
#include "win/child_process.h"


namespace setup {

namespace {

bool QuotesOrControls(const wstr& s) {
  for (char16_t c : s)
    if (c == u'"' || c < 0x20 || c == 0x7F) return true;
  return false;
}

// The program by its path (never along PATH), in `cwd`, with our environment and `env` added.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::map<std::string, std::string>& env) {
  vxl::ChildOptions o;
  o.folder = cwd;
  o.set = env;
  return vxl::SpawnChild(argv, o);
}

}  // namespace

bool ExecuteWithExitCode(const wstr& file, const wstr& arguments, const wstr& shown, uint32_t* exit_code,
                         const std::map<std::string, std::string>& env) {
  ScopeTracer t(kScopeSetupUtils, u"Execute([" + file + u"], [" + shown + u"])");
  std::string path = WideToUtf8(file);
  if (path.empty() || path[0] != '/' || ::access(path.c_str(), X_OK) != 0) {
    Log(kScopeSetupUtils, LOG_ERROR, u"ShellExecuteEx failed: " + FormatErrorMessage(ERROR_FILE_NOT_FOUND));
    return t.SetResult(false);
  }
  std::vector<std::string> argv = vxl::svc::SplitCommandLine(WideToUtf8(arguments));
  argv.insert(argv.begin(), path);
  std::string folder = path.substr(0, path.rfind('/'));
  pid_t pid = Spawn(argv, folder.empty() ? "/" : folder, env);
  if (pid < 0) {
    Log(kScopeSetupUtils, LOG_ERROR, u"ShellExecuteEx failed: " + FormatErrorMessage(ERROR_ACCESS_DENIED));
    return t.SetResult(false);
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) {
    Log(kScopeSetupUtils, LOG_ERROR, u"WaitForSingleObject failed: " + FormatErrorMessage(ERROR_INVALID_HANDLE));
    return t.SetResult(false);
  }
  if (WIFSIGNALED(status)) {
    Log(kScopeSetupUtils, LOG_WARNING, u"Process abandoned...");
    return t.SetResult(false);
  }
  uint32_t code = static_cast<uint32_t>(WEXITSTATUS(status));
  if (exit_code) *exit_code = code;
  Log(kScopeSetupUtils, LOG_INFO, u"exitCode = " + Utf8ToWide(std::to_string(code)));
  return t.SetResult(code == 0);
}

namespace {

bool RunFrom(const wstr& folder, const wstr& program, const wstr& arguments, const wstr& shown, uint32_t* exit_code,
             const std::map<std::string, std::string>& env) {
  wstr path = folder + u"/" + program;
  bool ok = false;
  if (QuotesOrControls(path) || !IsBelowRuntimeRoot(path))
    Log(kScopeSetupUtils, LOG_ERROR, u"The program path '" + path + u"' is not acceptable.");
  else
    ok = ExecuteWithExitCode(path, arguments, shown, exit_code, env);
  if (ok)
    Log(kScopeSetupUtils, LOG_INFO, program + u" execute success.");
  else
    Log(kScopeSetupUtils, LOG_ERROR, program + u" execute failed.");
  return ok;
}

}  // namespace

bool RunInstallDirProgram(PluginData* context, const wstr& program, const wstr& arguments, const wstr& shown,
                          uint32_t* exit_code) {
  return RunFrom(context->settings()[u"installdir"].AsString(), program, arguments, shown, exit_code, {});
}

bool RunSetupProgram(PluginData* context, const wstr& program, const wstr& arguments, const wstr& shown,
                     uint32_t* exit_code, const std::map<std::string, std::string>& env) {
  return RunFrom(context->settings()[u"installdirKVD"].AsString(), program, arguments, shown, exit_code, env);
}

bool RemoveService(const wstr& name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return false;
  SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS);
  if (!svc) {
    CloseServiceHandle(scm);
    return false;
  }
  bool ok = DeleteService(svc) != 0;
  if (ok)
    Log(kScopeSetupUtils, LOG_INFO, u"Service " + name + u" deleted.");
  else
    Log(kScopeSetupUtils, LOG_ERROR, u"DeleteService " + name + u" failed: " + FormatErrorMessage(GetLastError()));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return ok;
}

wstr GetComputerName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
    Log(kScopeSetupUtils, LOG_ERROR, u"GetComputerName failed.");
    Log(kScopeSetupUtils, LOG_ERROR, FormatErrorMessage(errno));
    return wstr();
  }
  return Utf8ToWide(buf);
}

}  // namespace setup
