// Temporary files: the one folder rule and new unique file names.
//
// The folder is TMP, else TMPDIR, when it names an existing folder; else the
// caller's folder when it exists; else <root>/tmp, made when missing. New files
// are "<folder>/<prefix><number>", made with O_CREAT|O_EXCL|O_NOFOLLOW and mode
// 0660, so a name handed out is never one that existed (or a link someone laid).
#pragma once

#include <string>

namespace vxl {

// The folder for temporary files by the rule above; empty when <root>/tmp cannot
// be made (errno tells why).
std::string TempFolder(const std::string& callers_folder = std::string());

// Makes a new empty file by the rule and answers its path; empty on failure
// (errno set). The number comes from a process-wide counter; names that exist
// are passed over.
std::string MakeTempFile(const std::string& prefix, const std::string& callers_folder = std::string());

}  // namespace vxl
