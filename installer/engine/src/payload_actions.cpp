#include "instengine/payload_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "instengine/install_module.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/setup_utils.h"
#include "instutils/system.h"
#include "win/runtime_root.h"

namespace setup {

namespace {

const wstr kStuffFolder = u"isa-stuff";
const wstr kKvdFolder = u"VexlorKVDforQRS";
const wstr kPluginFolder = u"VexlorISA";
const wstr kOverlayUnpackFailed = u"OverlayUnpackFolder failed.";
const wstr kRepoUnpackFailed = u"OverlayUnpack failed.";

wstr Setting(PluginData* c, const wstr& key) { return c->settings()[key].AsString(); }

bool SafeName(const wstr& name) {
  std::string n = WideToUtf8(name);
  return !n.empty() && n.find('/') == std::string::npos && Unpacker::IsSafeEntryName(n) && n != ".";
}

// The store's secret file: its database's records are readable under it only, so it goes
// wherever "kvddb" goes, readable by its owner alone.
const wstr kStoreDb = u"kvddb";
const wstr kStoreSecret = u"kvdsecret";
// The store's trace database (the audit trail of every change), its journal and its
// archives ("<time>.kvdtracedb", "<time>.kvdtracedb.7z") go with the settings as well.
const wstr kStoreTrace = u"kvdtracedb";

bool EndsWith(const wstr& text, const wstr& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool IsStoreTraceFile(const wstr& name) {
  return name == kStoreTrace || name == kStoreTrace + u"-journal" || EndsWith(name, u"." + kStoreTrace) ||
         EndsWith(name, u"." + kStoreTrace + u".7z");
}

// Copies a regular file (not a link) to a new file; fails when the target exists. The copy
// gets the source's permissions, or `mode` when one is given.
bool CopyNew(const std::string& from, const std::string& to, int mode = -1) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  const mode_t perm = mode < 0 ? (st.st_mode & 0777) : static_cast<mode_t>(mode);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (out < 0) {
    ::close(in);
    return false;
  }
  if (mode >= 0 && ::fchmod(out, perm) != 0) {
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

ActionResult UnpackFolderTo(PluginData* c, const wstr& target_key, const wstr& archive_folder) {
  wstr source = Setting(c, param::DISTRIB_PATH), target = Setting(c, target_key);
  Log(kScopeInstallAction, LOG_INFO, u"Overlay unpack from '" + source + u"' (" + archive_folder + u")");
  Log(kScopeInstallAction, LOG_INFO, u"                 to '" + target + u"'");
  if (!IsBelowRuntimeRoot(target)) {
    Log(kScopeInstallAction, LOG_ERROR, u"The target folder is not below the runtime root.");
    return MakeFailedResult(206, kOverlayUnpackFailed);
  }
  if (!Unpacker::OverlayUnpackFolder(source, target, archive_folder, UnpackProgress, nullptr))
    return MakeFailedResult(206, kOverlayUnpackFailed);
  return kCompletedResult;
}

UnpackRepoAction* g_repo_action = nullptr;

bool RepoFilter(const wstr& name) { return g_repo_action ? g_repo_action->RepoEntryFilter(name) : false; }

}  // namespace

void UnpackProgress(Unpacker::ProgressData data) {
  if (data.bytesTotal == 0) return;
  PluginInstallModule::ReportActionProgress(
      static_cast<float>(static_cast<double>(data.bytesDone) / (static_cast<double>(data.bytesTotal) / 100)));
}

bool IsBelowRuntimeRoot(const wstr& path) {
  std::string p = FsPath(path);
  if (p.empty() || p[0] != '/') return false;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (size_t s = 0; s < p.size();) {
    size_t e = p.find('/', s + 1);
    if (e == std::string::npos) e = p.size();
    std::string part = p.substr(s + 1, e - s - 1);
    if (part == "." || part == "..") return false;
    s = e;
  }
  std::string root = vxl::RuntimeRoot();
  if (root == "/") return p != "/";
  return p.size() > root.size() + 1 && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

void RemoveInstalledEntry(PluginData* context, const wstr& folder) {
  if (!IsBelowRuntimeRoot(folder)) {
    Log(kScopeInstallAction, LOG_ERROR, u"The folder '" + folder + u"' is not below the runtime root.");
    return;
  }
  bool remove_folder = true;
  bool keep_db = Setting(context, u"isSaveSettingsChecked") == u"yes";
  EnumDirectoryRecursive(folder, [&](const wstr& parent, const FindData& e) {
    wstr full = parent + u"/" + e.name;
    std::string f = FsPath(full);
    if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (::rmdir(f.c_str()) != 0) DeleteFileOnReboot(full);
      return;
    }
    if ((e.name == kStoreDb || e.name == kStoreSecret || IsStoreTraceFile(e.name)) && keep_db) {
      remove_folder = false;
      return;
    }
    if (::unlink(f.c_str()) != 0) DeleteFileOnReboot(full);
  });
  if (remove_folder && ::rmdir(FsPath(folder).c_str()) != 0 && errno != ENOENT) DeleteFileOnReboot(folder);
}

// --- the store folder ------------------------------------------------------------------

ActionResult UnpackKVDQRSStuffAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"UnpackKVDQRSStuffAction::Install");
  moved_from_.clear();
  ActionResult r = UnpackFolderTo(context, u"installdirKVD", kStuffFolder + u"/" + kKvdFolder);
  if (r.status != Completed) return r;
  return MoveOldKvdDb() ? kCompletedResult : kFailedNotCriticalResult;
}

namespace {

bool Present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Carries the database and, when there is one, its secret (0600) from one folder to another:
// both or neither (a partial copy is taken back). The sources stay.
bool CopyStorePair(const wstr& from_folder, const wstr& to_folder) {
  const std::string db_from = FsPath(from_folder + u"/" + kStoreDb), db_to = FsPath(to_folder + u"/" + kStoreDb);
  const std::string secret_from = FsPath(from_folder + u"/" + kStoreSecret),
                    secret_to = FsPath(to_folder + u"/" + kStoreSecret);
  if (!CopyNew(db_from, db_to)) return false;
  const bool secret = Present(secret_from);
  if (secret && !CopyNew(secret_from, secret_to, 0600)) {
    ::unlink(db_to.c_str());
    return false;
  }
  // the trace files, readable by their owner alone, as the store keeps them
  std::vector<wstr> copied;
  bool ok = true;
  EnumDirectory(false, from_folder, [&](const wstr&, const FindData& e) {
    if (!ok || (e.attributes & FILE_ATTRIBUTE_DIRECTORY) || !IsStoreTraceFile(e.name)) return;
    if (!CopyNew(FsPath(from_folder + u"/" + e.name), FsPath(to_folder + u"/" + e.name), 0600)) {
      ok = false;
      return;
    }
    copied.push_back(e.name);
  });
  if (!ok) {
    for (const wstr& name : copied) ::unlink(FsPath(to_folder + u"/" + name).c_str());
    ::unlink(db_to.c_str());
    if (secret) ::unlink(secret_to.c_str());
  }
  return ok;
}

// Removes the trace files of a folder (after CopyStorePair carried them away).
bool RemoveStoreTraceFiles(const wstr& folder) {
  bool removed = true;
  EnumDirectory(false, folder, [&](const wstr&, const FindData& e) {
    if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) || !IsStoreTraceFile(e.name)) return;
    if (::unlink(FsPath(folder + u"/" + e.name).c_str()) != 0 && errno != ENOENT) removed = false;
  });
  return removed;
}

}  // namespace

bool UnpackKVDQRSStuffAction::MoveOldKvdDb() {
  if (Setting(context, u"applyExistingSettings") != u"yes") return true;
  wstr new_folder = Setting(context, u"installdirKVD"), old_folder = Setting(context, u"pathToOldSettings");
  if (old_folder.empty() || old_folder == new_folder) return true;
  if (!IsBelowRuntimeRoot(old_folder) || !CopyStorePair(old_folder, new_folder)) {
    Log(kScopeInstallAction, LOG_INFO, u"Cant move old DB from " + old_folder + u" to " + new_folder);
    return false;
  }
  Log(kScopeInstallAction, LOG_INFO, u"Moving old DB to " + new_folder);
  bool deleted = ::unlink(FsPath(old_folder + u"/" + kStoreDb).c_str()) == 0 || errno == ENOENT;
  // the secret left behind would pair with no database
  if (::unlink(FsPath(old_folder + u"/" + kStoreSecret).c_str()) != 0 && errno != ENOENT) deleted = false;
  if (!RemoveStoreTraceFiles(old_folder)) deleted = false;
  if (!deleted) {
    Log(kScopeInstallAction, LOG_INFO, u"Cant delete old DB from " + old_folder);
    return false;
  }
  Log(kScopeInstallAction, LOG_INFO, u"Deleting old DB from " + old_folder);
  moved_from_ = old_folder;
  return true;
}

ActionResult UnpackKVDQRSStuffAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"UnpackKVDQRSStuffAction::Uninstall");
  RemoveInstalledEntry(context, Setting(context, u"installdirKVD"));
  return kCompletedResult;
}

ActionResult UnpackKVDQRSStuffAction::Rollback() {
  if (state == 1 && !moved_from_.empty()) {
    const wstr folder = Setting(context, u"installdirKVD");
    CreateFoldersOnPath(moved_from_ + u"/");
    // the secret goes back with the database: the one it came with, or the one the store
    // made meanwhile for records it wrote since
    if (IsBelowRuntimeRoot(folder) && CopyStorePair(folder, moved_from_)) {
      ::unlink(FsPath(folder + u"/" + kStoreDb).c_str());
      ::unlink(FsPath(folder + u"/" + kStoreSecret).c_str());
      RemoveStoreTraceFiles(folder);
      Log(kScopeInstallAction, LOG_INFO, u"Old DB put back to " + moved_from_);
    } else {
      Log(kScopeInstallAction, LOG_ERROR, u"Cant put old DB back to " + moved_from_);
    }
    moved_from_.clear();
  }
  return InstallAction::Rollback();
}

// --- the product folder ----------------------------------------------------------------

ActionResult UnpackPluginStuffAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"UnpackPluginStuffAction::Install");
  wstr bits = GetSystemArchitecture() == u"x64" ? u"x64" : u"x86";
  return UnpackFolderTo(context, u"installdir", kStuffFolder + u"/" + kPluginFolder + bits);
}

ActionResult UnpackPluginStuffAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"UnpackPluginStuffAction::Uninstall");
  RemoveInstalledEntry(context, Setting(context, u"installdir"));
  return kCompletedResult;
}

// --- the updater program -------------------------------------------------------------

wstr GetRunPrivateFolder(PluginData* context) {
  static std::mutex mutex;
  static wstr folder;
  std::lock_guard<std::mutex> lock(mutex);
  if (folder.empty()) {
    wstr temp = GetTempDir();
    if (temp.empty()) return wstr();
    std::string pattern = FsPath(temp) + "/vxlsetup-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return wstr();
    folder = Utf8ToWide(buf.data());
    context->temp_paths.push_back(folder);
  }
  return folder;
}

wstr GetExtractedUpdaterPath(PluginData* context) {
  wstr folder = GetRunPrivateFolder(context);
  return folder.empty() ? wstr() : folder + u"/updsvc";
}

ActionResult ExtractUpdaterAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"ExtractUpdaterAction::Install");
  wstr arch = IsWow64() ? u"x64" : u"x86";
  wstr source = GetUpdaterRepoPath() + u"/90/updater/9/" + arch + u"/win/nt/common/updsvc.lzma";
  Log(kScopeInstallAction, LOG_INFO, u"lzma updater: " + source);
  struct stat st;
  if (::stat(FsPath(source).c_str(), &st) != 0) return MakeFailedResult(210, u"lzma updater does not exist.");
  wstr target = GetExtractedUpdaterPath(context);
  Log(kScopeInstallAction, LOG_INFO, u"updater: " + target);
  if (target.empty() || !Unpacker::LzmaUnpack(source, target)) return MakeFailedResult(212, u"Updater unpack failed!");
  return kCompletedResult;
}

ActionResult ExtractUpdaterAction::Uninstall() { return kCompletedResult; }

// --- the repository --------------------------------------------------------------------

UnpackRepoAction::UnpackRepoAction(PluginData* context)
    : InstallAction(context),
      repoRoot(GetUpdaterRepoPath()),
      arch(GetSystemArchitecture() == u"x64" ? u"x64" : u"x86"),
      zoneVersion(Setting(context, u"zoneVersion")),
      platformFolder(Setting(context, u"zoneRevision")) {}

UnpackRepoAction::~UnpackRepoAction() {
  if (g_repo_action == this) g_repo_action = nullptr;
}

bool UnpackRepoAction::RepoEntryFilter(const wstr& name) const {
  if (existingFolders.empty()) return true;
  // A repository that is there already gets this system's architecture. Its files of the
  // same names give way to the packaged ones (this action runs only when the local
  // repository is not newer than the distribution's), so that a reinstallation places
  // the components it carries, not those of an earlier build; what only the local
  // repository holds stays as it is.
  bool no_arch = name.find(u"x64") == wstr::npos && name.find(u"x86") == wstr::npos;
  bool ours = name.find(u"/" + platformFolder + u"/" + arch) != wstr::npos;
  return no_arch || ours;
}

bool UnpackRepoAction::KeepReplacedFiles(Unpacker::ZipUnpacker& zip, const std::string& zone) {
  const std::string prefix = zone + "/";
  std::string keep;
  bool ok = true;
  zip.ForEach([&](const std::string& name, const unz_file_info64_s&) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.back() == '/' || !RepoEntryFilter(Utf8ToWide(name)))
      return false;
    const std::string local = WideToUtf8(repoRoot) + "/" + name.substr(prefix.size());
    struct stat st;
    if (::lstat(local.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    if (keep.empty()) {
      wstr folder = GetRunPrivateFolder(context);
      if (folder.empty()) {
        ok = false;
        return true;
      }
      keep = FsPath(folder) + "/repo-replaced";
      if (::mkdir(keep.c_str(), 0700) != 0 && errno != EEXIST) {
        ok = false;
        return true;
      }
    }
    const std::string kept = keep + "/" + std::to_string(replaced_.size());
    ::unlink(kept.c_str());
    // a second name for the old file (a copy on another file system); the rename of the
    // new one then leaves it in place
    if (::link(local.c_str(), kept.c_str()) != 0 && !CopyNew(local, kept)) {
      Log(kScopeInstallAction, LOG_ERROR, u"The repository file " + Utf8ToWide(local) + u" cannot be kept.");
      ok = false;
      return true;
    }
    replaced_.emplace_back(local, kept);
    return false;
  });
  return ok;
}

ActionResult UnpackRepoAction::Install() {
  ScopeTracer t(kScopeInstallAction, u"UnpackRepoAction::Install");
  written_.clear();
  replaced_.clear();
  existingFolders.clear();
  wstr source = Setting(context, param::DISTRIB_PATH), zone = Setting(context, u"zone");
  auto failed = [&]() {
    if (Setting(context, param::INST_MODE) == u"recovery") {
      Log(kScopeInstallAction, LOG_ERROR, kRepoUnpackFailed);
      return kFailedNotCriticalResult;
    }
    return MakeFailedResult(208, kRepoUnpackFailed);
  };
  if (!IsBelowRuntimeRoot(repoRoot) || !SafeName(zone) || (!zoneVersion.empty() && !SafeName(zoneVersion))) {
    Log(kScopeInstallAction, LOG_ERROR, u"The repository folder or the zone settings are not acceptable.");
    return failed();
  }
  wstr version_folder = repoRoot + u"/" + zoneVersion;
  struct stat st;
  if (!zoneVersion.empty() && ::stat(FsPath(version_folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    EnumDirectory(false, version_folder, [&](const wstr&, const FindData& e) {
      if (!(e.attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
      Log(kScopeInstallAction, LOG_INFO, version_folder + u" contains folder " + e.name);
      existingFolders.insert(e.name);
    });
  } else {
    Log(kScopeInstallAction, LOG_INFO, version_folder + u" is empty!");
  }
  Log(kScopeInstallAction, LOG_INFO, u"Overlay unpack from '" + source + u"'");
  Log(kScopeInstallAction, LOG_INFO, u"\t\t\tto '" + repoRoot + u"'");
  g_repo_action = this;
  bool ok;
  {
    ScopeTracer u(Unpacker::kScopeUnpacker, u"OverlayUnpackFolder(from='" + source + u"', to='" + repoRoot +
                                                u"', folderName='" + zone + u"')");
    try {
      Unpacker::OverlayZipUnpacker zip(source);
      ok = KeepReplacedFiles(zip, WideToUtf8(zone));
      if (ok)
        zip.UnpackFolder(
            WideToUtf8(zone), repoRoot, [](const Unpacker::ProgressData& d) { UnpackProgress(d); },
            [](const std::string& name) { return RepoFilter(Utf8ToWide(name)); }, &written_);
    } catch (const std::exception& e) {
      Log(Unpacker::kScopeUnpacker, LOG_ERROR, Utf8ToWide(e.what()));
      ok = false;
    }
    // a failed merge leaves the local repository as it found it
    if (!ok) PutBackReplacedFiles();
    u.SetResult(ok);
  }
  return ok ? kCompletedResult : failed();
}

void UnpackRepoAction::PutBackReplacedFiles() {
  for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it)
    if (::rename(it->second.c_str(), it->first.c_str()) != 0)
      Log(kScopeInstallAction, LOG_ERROR, u"The repository file " + Utf8ToWide(it->first) + u" cannot be put back.");
  replaced_.clear();
}

ActionResult UnpackRepoAction::Uninstall() {
  ScopeTracer t(kScopeInstallAction, u"UnpackRepoAction::Uninstall");
  if (!Utils::RemoveDirectory(repoRoot))
    Log(kScopeInstallAction, LOG_ERROR, u"Utils::RemoveDirectory(" + repoRoot + u") failed.");
  return kCompletedResult;
}

ActionResult UnpackRepoAction::Rollback() {
  if (state != 1) return InstallAction::Rollback();
  Log(scope, LOG_INFO, GetName() + u" rollback started.");
  // the replaced files back first, so that the folders they lie in are not empty
  PutBackReplacedFiles();
  for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
    if (!it->empty() && it->back() == '/')
      ::rmdir(it->c_str());
    else
      ::unlink(it->c_str());
  }
  written_.clear();
  Log(scope, LOG_INFO, GetName() + u" rollback complete.");
  return kCompletedResult;
}

}  // namespace setup
