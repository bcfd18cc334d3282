// Folders and files of the installer. Paths are wide texts with "/" as separator.
//
// Folders by id, below the runtime root: 35 (machine-wide application data)
// var/lib; 38 and 42 (program files) opt; 43 (common files) usr/lib; 37 (the system
// folder) usr/lib/system32; 16 (desktop) and 5 (documents) from the user's XDG folders
// (XDG_DESKTOP_DIR / XDG_DOCUMENTS_DIR, else $HOME/Desktop and $HOME/Documents).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "instutils/strings.h"

namespace setup {

constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// The folder of a special-folder id without logging (empty for an unknown id); create
// makes it when missing.
std::string SpecialFolderPath(int id, bool create);

wstr GetPathTo(int id);
wstr GetPathTo(int id, int id32, const wstr& env_pattern, const wstr& value_name);
wstr GetCommonAppDataDir();
wstr GetDesktopDir();
wstr GetDocumentsDir();
wstr GetProgramFilesDir();
wstr GetProgramFilesX86Dir();
wstr GetCommonFilesDir();
wstr GetSystemDir();
wstr GetTempDir();
wstr GetModuleFilePath();
wstr GetModuleDir();

void CreateFoldersOnPath(const wstr& path);
bool FileExists(const wstr& path);
uint64_t GetFileSize(const wstr& path);
bool GetFileData(const wstr& path, std::vector<uint8_t>* data);
wstr GetFileVersion(const wstr& path);
wstr GetProductVersion(const wstr& path);
wstr GetModuleFileVersion();
wstr JoinPath(wstr first, wstr second);
wstr GetFileName(const wstr& path);
bool HasExtension(const wstr& path, const wstr& extension);

// One entry of a folder listing.
struct FindData {
  wstr name;
  DWORD attributes = 0;  // FILE_ATTRIBUTE_DIRECTORY for a folder (symbolic links are not)
  uint64_t size = 0;
};
using DirectoryCallback = std::function<void(const wstr& folder, const FindData& entry)>;
bool EnumDirectory(bool recursive, wstr folder, const DirectoryCallback& callback);
bool EnumDirectoryRecursive(wstr folder, const DirectoryCallback& callback);

namespace Utils {
// Removes the folder and everything in it; refuses "/", the runtime root and their
// direct children. Symbolic links are removed, never followed.
bool RemoveDirectory(const wstr& path);
}  // namespace Utils

// Renames the path out of the way and lists it for deletion at the installer's next
// start (<root>/var/lib/Vexlor/pending-delete).
bool DeleteFileOnReboot(const wstr& path);
bool ScheduleDeleteOnReboot(const wstr& path);
// Removes what the list names and empties it; the installer's start-up calls it.
void RunPendingDeletes();
std::string PendingDeleteListPath();

wstr GetCurrentDateString(const wstr& separator);
void SetSetupError(int code, const wstr& message);
int GetSetupError();

// Whether a folder (links followed) and every folder above it, up to "/", may hold what
// the installer writes and later runs as root: each belongs to root (or to the installer's
// own account) and no other account can write it (a root folder with the sticky bit, such
// as /tmp, may be on the way: nobody else can rename or remove what it holds). A folder
// that does not exist yet counts as its nearest existing folder. The reason in *why when
// not.
bool IsSafeFolderChain(const std::string& folder, std::string* why);
// The runtime root and the folders in it that the installation writes into (those that
// exist: opt, usr, usr/lib, etc, var, var/lib, var/lib/Vexlor, var/log, var/run, var/tmp,
// run, tmp) by IsSafeFolderChain.
bool IsSafeRuntimeRoot(std::string* why);
// Whether a file holding a secret may be read: a plain file (no link) of root's (or of the
// installer's own account) with mode 0600; false, with the reason, for anything else.
bool IsPrivateFile(const std::string& path, std::string* why);

// UTF-8 file-system path of a wide path.
inline std::string FsPath(const wstr& path) { return WideToUtf8(path); }

}  // namespace setup
