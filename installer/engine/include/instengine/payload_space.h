// Size counting over the installer's payload and the free-space rule of a fresh
// installation. A "drive" is a file system: the one holding the nearest existing
// ancestor of a folder (st_dev), named by its mount point; free bytes from statvfs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "instengine/plugin_data.h"

namespace setup {

// Kept for the process once filled (an empty table or a 0 is asked for again).
std::map<wstr, uint64_t> CountPluginUnpackedProductsSize(InstallSettings& settings = GlobalInstallSettings());
// Every entry below "isa-stuff" and below the folder the setting "zone" names.
uint64_t CountPluginStuffSize(InstallSettings& settings = GlobalInstallSettings());
uint64_t CountPluginZoneSize(InstallSettings& settings = GlobalInstallSettings());
uint64_t GetComponentSize(const wstr& name);
uint64_t GetTotalUnpackedSize(InstallSettings& settings = GlobalInstallSettings());
// Bytes >> 20 in decimal followed by "Mb.".
wstr ToMegabytesText(uint64_t bytes);
// Forgets the kept counters (tests).
void ResetUnpackedSizeCounters();

struct FileSystemInfo {
  bool ok = false;
  wstr name;       // the mount point
  uint64_t id = 0;  // st_dev
  double freeMb = 0;
};
using FileSystemResolver = std::function<FileSystemInfo(const wstr& folder)>;
// The real resolver: st_dev of the nearest existing ancestor, its mount point, statvfs.
FileSystemInfo ResolveFileSystem(const wstr& folder);

struct SpaceNeed {
  wstr folder;
  int64_t bytes = 0;
};
// Sums the needs per file system (in order of their names) and checks each has its
// megabytes + 5 free; on the first short one calls shortage(name, required) and answers
// false. The lines go to the logger scope given (the calling check's).
bool CheckFreeSpace(const wstr& scope, const std::vector<SpaceNeed>& needs, const FileSystemResolver& resolve,
                    const std::function<void(const wstr& name, double required)>& shortage);

}  // namespace setup
