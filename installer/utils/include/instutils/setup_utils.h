// Setup utilities (log scope "SETUP_UTILS"): install folders, the updater repository,
// restart after reboot, uninstall strings, the sizes of the products in the installer's
// own archive, registered products; the post-install result line; undoable commands
// and the shortcut command (Desktop Entry files).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "instutils/settings.h"
#include "instutils/strings.h"

namespace setup {

extern const wstr kUninstallList;  // "Software\Microsoft\Windows\CurrentVersion\Uninstall"
extern const wstr kRunOnceKey;     // "SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce"

wstr GetPathToInstallDir(bool x86_folder, const wstr& product_name,
                         InstallSettings& settings = GlobalInstallSettings());
wstr GetUpdaterRepoPath();
wstr GetSetupSettingsKey(const wstr& product_name);
// Writes "Vexlor Setup" under RunOnce of HKEY_CURRENT_USER (nothing runs it here).
LONG ScheduleStartSetupAfterReboot(const wstr& program_path);
LONG ScheduleSetupRestart(InstallSettings& settings = GlobalInstallSettings());
wstr ReadUninstallString(const wstr& product_id);
void ParseUninstallString(const wstr& text, wstr* program, wstr* parameters);
bool PrepareUninstallString(const wstr& product_id, wstr* program, wstr* parameters);
// Runs the uninstaller without a shell (the parameters split into an argv).
bool RemoveWithUninstallString(const wstr& product_id, bool wait);

// The archive appended to an installer file: the walker calls back with each entry's
// name (UTF-8) and a function that extracts the entry whole; it throws standard
// exceptions on failure.
using OverlayEntryCallback =
    std::function<void(const std::string& name, const std::function<std::string()>& extract)>;
using OverlayArchiveWalker = std::function<void(const wstr& installer_path, const OverlayEntryCallback& callback)>;
// The walker the installer uses (the payload reader registers itself).
void SetOverlayArchiveWalker(OverlayArchiveWalker walker);
// Product name -> bytes of its files for this architecture (x86 when the flag is set);
// sizes are unsigned 64-bit.
std::map<wstr, uint64_t> GetOverlayUnpackedProductsSize(const wstr& installer_path, bool x86_system);
// The sum of one revision file's "<file " lines (exposed for the tests and the fuzzer).
uint64_t RevisionFileSize(const std::string& text, bool x86_system);

bool IsVexlor8PlusProductInstalled(const wstr& product_guid);

// 0 success, 1 failure, 2 cancelled by the installer, 3 cancelled by the user.
void LogInstallationResult(const wstr& product_name, int outcome);

class Command {
 public:
  virtual ~Command() = default;
  // Both answer true on failure.
  virtual bool Execute() = 0;
  virtual bool Undo() = 0;
};

// A shortcut as a Desktop Entry file: Type=Link for a URL target, else
// Type=Application with the target and arguments quoted in Exec.
class CreateShortcutCommand : public Command {
 public:
  CreateShortcutCommand(wstr shortcut, wstr target, wstr arguments, wstr description = wstr(),
                        wstr working_folder = wstr(), wstr icon = wstr())
      : shortcut_(std::move(shortcut)), target_(std::move(target)), arguments_(std::move(arguments)),
        description_(std::move(description)), working_folder_(std::move(working_folder)), icon_(std::move(icon)) {}
  bool Execute() override;
  bool Undo() override;
  // The file's text.
  std::string DesktopEntry() const;

  int icon_index = 0;

 private:
  wstr shortcut_, target_, arguments_, description_, working_folder_, icon_;
};

// The single-instance check and the language.
wstr LcidToLanguage(unsigned lcid);
// The user's language as an LCID, from LC_MESSAGES / LANG (ru_RU -> 1049); 1033 when unknown.
unsigned GetUserDefaultLCID();
wstr DetectOsLanguage();
void InitSetupLog();

}  // namespace setup
