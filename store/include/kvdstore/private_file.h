// The store's files (databases, their journals and archives, the secret of
// its password key) are its account's alone: mode 0600.
#pragma once

#include <string>

namespace QVN {
namespace KVD {

// Makes `path` an empty file of mode 0600 when it does not exist, and narrows
// an existing regular file to 0600. Links are never followed. False when
// neither works (the reason in *error).
bool KeepPrivate(const std::string& path, std::string* error = nullptr);

// Narrows to 0600 every regular file in `folder` whose name begins with
// `prefix` or contains `part` (a leftover journal or archive); returns how
// many were narrowed.
int NarrowFiles(const std::string& folder, const std::string& prefix, const std::string& part);

}  // namespace KVD
}  // namespace QVN
