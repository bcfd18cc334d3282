// Where the quarantine page restores objects before the browser fetches them: a
// folder "restore" beside the document root, only the console's own, and names
// nobody can guess.
#pragma once

#include <string>

namespace ADMIN_WC {

// Makes the folder when it is missing (0700), then checks it by lstat: a real
// directory (no link), owned by this process's uid, with no rights for group or
// others. False, with the reason in error, when it is not so; nothing is changed
// on a folder that fails the check.
bool CheckRestoreDirectory(const std::string& dir, std::string& error);

// A fresh path in the folder under a random name (32 hex digits from the system's
// random source); empty when no random bytes can be read.
std::string NewRestorePath(const std::string& dir);

// The name the browser saves an object under: the stored name's last component
// after "/" or "\". Empty, and the restore refused, when nothing usable is left
// ("", ".", "..", a trailing separator, or a control character).
std::string RestoreDownloadName(const std::string& stored_name);

}  // namespace ADMIN_WC
