// Replacing a file so that a crash leaves either the old file or the new one whole.
//
// rename(2) alone is not enough: the new file's data may still be in the page cache
// when the name points at it, so that a crash leaves an empty file in place of the
// old one. The new file is flushed to disk before the rename, and the folder after it.
#pragma once

#include <string>

namespace vxl {

// Flushes the file's data and size to disk (fsync). False with errno set when the
// file cannot be opened or flushed.
bool SyncFile(const std::string& path);

// Flushes the folder that holds `path`, so that a rename or a new name in it lasts.
bool SyncFolderOf(const std::string& path);

// Flushes `from`, renames it to `to` and flushes the folder. False with errno set when
// the flush or the rename fails; `from` is left in place then.
bool ReplaceFileDurably(const std::string& from, const std::string& to);

}  // namespace vxl
