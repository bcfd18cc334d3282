/*
 * Loads configuration generations into fresh objects and publishes them to readers as shared
 * snapshots. Start applies one on the caller's thread before the polling thread exists; after that
 * Run calls Apply whenever the generation number changes. mu_ guards current_ and stop_, and
 * loading happens outside it.
 */
#include "config_apply.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host.h"
#include "log.h"
#include "win/runtime_root.h"

namespace fwhost {

void ConfigApplier::Start() {
  const std::string path = config::LockPath();
  vxl::MakeDirs(path.substr(0, path.rfind('/')));
  lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
    Log("the firewall lock " + path + " is not ours (another fwhost runs in this root)");
  Apply(config::Generation());
  thread_ = std::thread([this] { Run(); });
}

void ConfigApplier::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before the lock file is closed, so the lock is held as long as Apply can run. A second
  // Stop finds nothing to join or close.
  if (thread_.joinable()) thread_.join();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

std::shared_ptr<const config::Configuration> ConfigApplier::Current() {
  std::lock_guard<std::mutex> lk(mu_);
  return current_;
}

config::CacheDecision ConfigApplier::Decide(const std::string& url) { return config::Decide(*Current(), url); }

void ConfigApplier::Run() {
  DWORD seen = config::Generation();
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    cv_.wait_for(lk, std::chrono::milliseconds(poll_ms_));
    if (stop_) break;
    // Apply takes mu_ itself and std::mutex is not recursive, so the lock must be dropped here.
    lk.unlock();
    const DWORD now = config::Generation();
    if (now != seen) {
      // Set before the load, so a generation that fails is not retried until the number moves
      // again.
      seen = now;
      Apply(now);
    }
    lk.lock();
  }
}

void ConfigApplier::Apply(DWORD generation) {
  config::RecordState(u"updating", generation);
  auto loaded = std::make_shared<config::Configuration>();
  std::string error;
  if (!config::Load(loaded.get(), &error)) {
    Log("configuration generation " + std::to_string(generation) + " not applied: " + error +
        "; the last good one stays");
    config::RecordState(u"error", generation);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    current_ = loaded;
  }
  config::RecordApplied(generation);
  Log("configuration generation " + std::to_string(generation) + " applied (" +
      std::to_string(loaded->url_sets.size()) + " URL sets, " + std::to_string(loaded->rules.size()) +
      " cache rules)");
}

}  // namespace fwhost
