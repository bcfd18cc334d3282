// Temporary files: the one folder rule and new unique file names.
//
// The folder is TMP, else TMPDIR, when it names an existing folder; else the
// caller's folder when it exists; else <root>/tmp, made when missing. New files
// are "<folder>/<prefix><number>", made with O_CREAT|O_EXCL|O_NOFOLLOW and mode
// 0660, so a name handed out is never one that existed (or a link someone laid).
#pragma once

#include <set>
#include <string>

#include "win/types.h"

namespace vxl {

// The folder for temporary files by the rule above; empty when <root>/tmp cannot
// be made (errno tells why).
std::string TempFolder(const std::string& callers_folder = std::string());

// Makes a new empty file by the rule and answers its path; empty on failure
// (errno set). The number comes from a process-wide counter; names that exist
// are passed over.
std::string MakeTempFile(const std::string& prefix, const std::string& callers_folder = std::string());

// Creates a new empty file named prefix + 8 upper-case hexadecimal digits +
// ".tmp" in the folder (an empty folder: the current one), with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0660, and returns its descriptor (opened
// for reading and writing, close-on-exec) and its path. -1 with errno set when
// no file could be made (a missing folder: ENOENT).
int CreateUniqueFile(const std::string& folder, const std::string& prefix, std::string* path);

// The Windows error code of an errno value: ENOENT 2, ENOTDIR 3, EMFILE 4,
// EACCES and EPERM 5, ENOSPC and EDQUOT 112; anything else 31.
DWORD Win32ErrorFromErrno(int error);

// The files some process of this machine holds open (that this process may look at), by the
// path each descriptor names: a leftover temporary file is removed only when none holds it.
std::set<std::string> HeldFiles();

constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_DISK_FULL = 112;

}  // namespace vxl
