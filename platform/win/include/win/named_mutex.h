// Named mutexes as lock files: <root>/var/run/locks/<name>.lock, the "Global\" (or any
// namespace) prefix dropped, characters outside [A-Za-z0-9._-] written as "_". The
// mutex is held by whoever holds flock(LOCK_EX) on the file.
//
// CreateMutexW answers a handle (the open file) in both cases: when it could take the
// lock the last error is 0 (the mutex was "created" and is owned); when another
// process holds it the last error is ERROR_ALREADY_EXISTS (183) and the handle only
// keeps the file open. Null on failure (opening the file), with the last error set.
// Files are opened with O_NOFOLLOW: a link laid in the lock folder is refused.
#pragma once

#include <string>

#include "win/types.h"

HANDLE CreateMutexW(void* lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);

namespace vxl {

// Closes a handle of CreateMutexW (releasing the lock when it holds it).
BOOL CloseMutexHandle(HANDLE handle);
// The lock file of a mutex name.
std::string MutexLockPath(const std::u16string& name);
// The descriptor behind a handle (-1 for null).
int MutexHandleFd(HANDLE handle);

}  // namespace vxl
