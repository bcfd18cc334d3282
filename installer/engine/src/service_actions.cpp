#include "instengine/service_actions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "instengine/payload_actions.h"
#include "instengine/setup_helpers.h"
#include "instutils/log.h"
#include "instutils/paths.h"

namespace setup {

std::vector<ServiceRegistrationStep> BuildServiceRegistrationSteps(PluginData* c) {
  auto run = [c](const wstr& program, const wstr& args) {
    return [c, program, args] { return RunSetupProgram(c, program, args, args, nullptr); };
  };
  // A COM server's removal deletes its service, then has the program take out its class
  // registration, which would otherwise stay behind pointing at a removed file.
  auto remove = [c](const wstr& program, const wstr& name) {
    return [c, program, name] {
      bool removed = RemoveService(name);
      bool unregistered = RunSetupProgram(c, program, u"-UnregServer", u"-UnregServer", nullptr);
      return removed && unregistered;
    };
  };
  return {
      {run(u"confstore", u"-i"), run(u"confstore", u"-u")},
      {run(u"webconsole", u"-i"), run(u"webconsole", u"-u")},
      {run(u"svcmanager", u"-i"), run(u"svcmanager", u"-u")},
      {run(u"comphost", u"-service"), remove(u"comphost", u"Vexlor for QRS Components Host")},
      {run(u"reqqueue", u"-service"), remove(u"reqqueue", u"Vexlor for QRS Requests Queue")},
      {run(u"scansvc", u"-service"), remove(u"scansvc", u"Vexlor for QRS Scanning Service")},
  };
}

ActionResult RegisterKVDQRSServicesAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"RegisterKVDQRSServicesAction::Install");
  auto steps = BuildServiceRegistrationSteps(context);
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].install()) continue;
    for (size_t k = i + 1; k-- > 0;) steps[k].uninstall();
    return MakeFailedResult(218, u"RegisterKVDQRSServicesAction failed.");
  }
  return kCompletedResult;
}

ActionResult RegisterKVDQRSServicesAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"RegisterKVDQRSServicesAction::Uninstall");
  for (auto& step : BuildServiceRegistrationSteps(context)) step.uninstall();
  return kCompletedResult;
}

ActionResult RemoveOldKvdDbAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"RemoveOldKvdDbAction::Install");
  wstr folder = context->settings()[u"pathToOldSettings"].AsString();
  const std::string prefix = FsPath(folder) + "/" + std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string from = FsPath(folder + u"/kvddb");
  std::string to = prefix + "_removed_kvddb";
  // the store's secret goes aside with its database under the same time, so the pair stays usable
  std::string secret_from = FsPath(folder + u"/kvdsecret");
  std::string secret_to = prefix + "_removed_kvdsecret";
  struct stat st;
  int rc = -1;
  bool secret = false;
  if (!IsBelowRuntimeRoot(folder)) {
    errno = EACCES;
  } else if (::lstat(from.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = EPERM;  // a link or anything but a file is left alone
  } else if (::lstat(secret_from.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = EPERM;
  } else {
    secret = ::lstat(secret_from.c_str(), &st) == 0;
    rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc == 0 && secret &&
        ::renameat2(AT_FDCWD, secret_from.c_str(), AT_FDCWD, secret_to.c_str(), RENAME_NOREPLACE) != 0) {
      const int e = errno;
      ::renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE);
      errno = e;
      rc = -1;
    }
  }
  if (rc != 0) {
    Log(kScopeInstallAction, LOG_ERROR, u"DeleteFile for kvddb failed: " + FormatErrorMessage(errno));
    return kFailedNotCriticalResult;
  }
  Log(kScopeInstallAction, LOG_INFO, u"The old kvddb is kept as " + Utf8ToWide(to) + u".");
  if (secret) Log(kScopeInstallAction, LOG_INFO, u"Its secret is kept as " + Utf8ToWide(secret_to) + u".");
  moved_from_ = from;
  moved_to_ = to;
  secret_from_ = secret ? secret_from : std::string();
  secret_to_ = secret ? secret_to : std::string();
  return kCompletedResult;
}

ActionResult RemoveOldKvdDbAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"RemoveOldKvdDbAction::Uninstall");
  if (moved_to_.empty()) return kCompletedResult;
  if (::renameat2(AT_FDCWD, moved_to_.c_str(), AT_FDCWD, moved_from_.c_str(), RENAME_NOREPLACE) != 0) {
    Log(kScopeInstallAction, LOG_ERROR, u"Putting back kvddb failed: " + FormatErrorMessage(errno));
    return kFailedNotCriticalResult;
  }
  if (!secret_to_.empty()) {
    // a secret the store made meanwhile for a new database gives way to the old database's own
    ::unlink(secret_from_.c_str());
    if (::renameat2(AT_FDCWD, secret_to_.c_str(), AT_FDCWD, secret_from_.c_str(), RENAME_NOREPLACE) != 0) {
      Log(kScopeInstallAction, LOG_ERROR, u"Putting back kvdsecret failed: " + FormatErrorMessage(errno));
      moved_from_.clear();
      moved_to_.clear();
      return kFailedNotCriticalResult;
    }
  }
  moved_from_.clear();
  moved_to_.clear();
  secret_from_.clear();
  secret_to_.clear();
  return kCompletedResult;
}

}  // namespace setup
