// The trusted mutex: a named mutex (win/named_mutex.h) whose existing holders count only
// when one of them runs a program file that carries the product's signature. Holders
// are the processes with a descriptor on the mutex's lock file (from /proc/*/fd, this
// process left out); each one's running image (/proc/<pid>/exe) is checked, so a file
// replaced on disk after the start does not change the answer. Log scope "SETUP_UTILS".
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>

#include "instutils/strings.h"

namespace setup {

namespace SetupUtils {

class TrustedMutex {
 public:
  explicit TrustedMutex(const wstr& name);
  // Those in the registry live until the process ends; others close their handle.
  ~TrustedMutex();
  TrustedMutex(const TrustedMutex&) = delete;
  TrustedMutex& operator=(const TrustedMutex&) = delete;
  bool trusted() const { return trusted_; }
  bool created() const { return created_; }
  const wstr& name() const { return name_; }

 private:
  wstr name_;
  void* handle_ = nullptr;  // kept open until the process ends
  bool trusted_ = false;
  bool created_ = false;
};

}  // namespace SetupUtils

// The process-wide registry: one object per exact name.
std::shared_ptr<SetupUtils::TrustedMutex> get_trusted_mutex(const wstr& name);
bool are_some_owners_signed(const wstr& name);
std::set<pid_t> get_mutex_owners(const wstr& name);
bool get_process_image_path(pid_t pid, wstr* path);

// "Global\VexlorSetupMutex-08345c69-d0c9-405d-8daf-47b3dc059177".
extern const wstr kSetupMutexName;
// True when another copy (a signed program) holds the single-instance mutex.
bool IsInstallationAlreadyRunning();

}  // namespace setup
