// Temporary files: the one folder rule of the system's temporary files, files
// with unique names made the way no other process can take them first, and the
// Windows error code of a failed file call.
#pragma once

#include <string>

#include "win/types.h"

namespace vxl {

// The default folder of temporary files: TMP, else TMPDIR, when it names an
// existing folder; else <root>/tmp, made when missing. Never ends with '/'
// (unless it is "/").
std::string DefaultTempFolder();

// Creates a new empty file named prefix + 8 upper-case hexadecimal digits +
// ".tmp" in the folder (an empty folder: the current one), with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0660, and returns its descriptor (opened
// for reading and writing, close-on-exec) and its path. -1 with errno set when
// no file could be made (a missing folder: ENOENT).
int CreateUniqueFile(const std::string& folder, const std::string& prefix, std::string* path);

// The Windows error code of an errno value: ENOENT 2, ENOTDIR 3, EMFILE 4,
// EACCES and EPERM 5, ENOSPC and EDQUOT 112; anything else 31.
DWORD Win32ErrorFromErrno(int error);

constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_DISK_FULL = 112;

}  // namespace vxl
