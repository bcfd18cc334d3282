// Reading and copying the files the updater places.
#pragma once

#include <sys/types.h>

#include <string>

namespace updsvc {

// The whole file (no link followed, at most the largest manifest); false otherwise.
bool ReadFile(const std::string& path, std::string* out);
// A copy under a temporary name, then renamed over the target (never through a link
// laid at it), with the given mode.
bool CopyFile(const std::string& from, const std::string& to, mode_t mode);
// A relative name from a manifest: no absolute path, no "." or ".." step.
bool SafeRelative(const std::string& p);

}  // namespace updsvc
