// Temporary scan files: buffers larger than 1 MiB go to the engine as a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "engine/text.h"

namespace vexlor {

// The folder of the temporary files (TMP, else TMPDIR, else <root>/tmp; see
// win/tempfiles.h). Raises std::system_error when it cannot be made.
DualText GetTempScanFolder();
// A new file "ToScan<number>" in the folder (or where the folder rule points),
// made empty and exclusively. Raises std::system_error when no name can be had.
DualText MakeTempScanFileName(const DualText& folder);

// Removes the scan files ("ToScan<number>") that an earlier scanning service left in the
// folder when it ended mid-scan: regular files only, last changed before `before` and held
// open by no process. Answers how many went; a folder that cannot be read keeps its files.
size_t RemoveScanLeftovers(const std::string& folder, time_t before);

// Write the whole vector into the file (created or truncated, never through a
// link). False when the file cannot be opened, written or closed.
bool WriteWholeFile(const std::u16string& path, const std::vector<uint8_t>& data);
// Wide characters go to the file in the system code page.
bool WriteWholeFileWide(const std::u16string& path, const std::vector<char16_t>& data);
bool WriteWholeFileByNarrowName(const std::string& path, const std::vector<uint8_t>& data);
// The same from bytes the caller holds, without a copy of them.
bool WriteWholeFileByNarrowName(const std::string& path, const uint8_t* data, size_t size);
// Reads a whole file; false when it does not exist or cannot be read completely.
bool ReadWholeFile(const std::u16string& path, std::vector<uint8_t>* data);
// True when the file was removed, false when it did not exist; any other failure
// raises std::system_error.
bool RemoveScanFile(const std::u16string& path);

// Whether an error number means want of room or of another resource of the machine (a
// full disk or quota, a file size limit, no memory, no file descriptor left).
bool IsResourceError(int error);
// A check on this thread failed for want of room (its temporary scan file could not be
// made or written): noted here, taken (and cleared) by the caller that answers for the
// check, so that its client is told to try again rather than that the object is bad.
void NoteNoRoom();
bool TakeNoRoom();

}  // namespace vexlor
