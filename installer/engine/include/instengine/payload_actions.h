// The install actions that copy the product out of the installer's payload: the store's
// folder (and its old database carried over), the product folder of the system's
// bitness, and the packaged updater repository merged into the local one. Every target
// folder must lie below the runtime root.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "instengine/action.h"
#include "instengine/payload_unpacker.h"

namespace setup {

// The in-action progress of an unpack (nothing when there are no bytes to count).
void UnpackProgress(Unpacker::ProgressData data);
// True when the absolute path lies below the runtime root (no "." or ".." parts).
bool IsBelowRuntimeRoot(const wstr& path);

class UnpackKVDQRSStuffAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  // Puts a carried-over database (and its secret) back before undoing the unpack.
  ActionResult Rollback() override;
  wstr ClassName() const override { return u"class UnpackKVDQRSStuffAction"; }
  bool MoveOldKvdDb();

 private:
  wstr moved_from_;  // the old folder whose database (and secret) Install moved, empty when none
};

class UnpackPluginStuffAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class UnpackPluginStuffAction"; }
};

class UnpackRepoAction : public InstallAction {
 public:
  explicit UnpackRepoAction(PluginData* context);
  ~UnpackRepoAction() override;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  // Removes what Install wrote (the repository folder only when Install made it) and
  // puts back the files it replaced.
  ActionResult Rollback() override;
  wstr ClassName() const override { return u"class UnpackRepoAction"; }
  // The entry filter of the merge (full entry name).
  bool RepoEntryFilter(const wstr& name) const;

  wstr repoRoot;
  wstr arch;
  wstr zoneVersion;
  wstr platformFolder;
  std::set<wstr> existingFolders;

 private:
  // Keeps a second name, in the run's private folder, of each local file the packaged
  // repository is going to replace; false when one cannot be kept.
  bool KeepReplacedFiles(Unpacker::ZipUnpacker& zip, const std::string& zone);
  void PutBackReplacedFiles();

  std::vector<std::string> written_;
  std::vector<std::pair<std::string, std::string>> replaced_;  // the local file, its kept copy
};

// Unpacks the updater program from the local repository into the run's private folder.
class ExtractUpdaterAction : public InstallAction {
 public:
  using InstallAction::InstallAction;
  ActionResult Install() override;
  ActionResult Uninstall() override;
  wstr ClassName() const override { return u"class ExtractUpdaterAction"; }
};

// The run's private folder (made once per process with mkdtemp in ROOT/var/tmp, 0700,
// listed for CleanTempFiles); empty when it cannot be made.
wstr GetRunPrivateFolder(PluginData* context);
// The unpacked updater: the private folder + "/updsvc".
wstr GetExtractedUpdaterPath(PluginData* context);

// Removes the unpacked folder's content; "kvddb", the store's secret "kvdsecret" and its
// trace database "kvdtracedb" (with its journal and archives "*.kvdtracedb", "*.kvdtracedb.7z")
// stay when the settings are kept.
void RemoveInstalledEntry(PluginData* context, const wstr& folder);

}  // namespace setup
