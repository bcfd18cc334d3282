/*
 * Slows password guessing by locking out a key after too many failed logins, for longer each time
 * up to a cap. The caller asks Check before testing the password, then reports the outcome through
 * Failed or Succeeded. All three share one table of entries under one lock.
 */
#include "kvdsessions/login_guard.h"

#include <algorithm>
#include <iterator>

#include "kvdinstances/instance.h"
#include "kvdinstances/service_app.h"

namespace QVN {
namespace KVD {

LoginGuard::Settings LoginGuard::Settings::FromEnvironment() {
  Settings s;
  s.limit = SettingFromEnvironment("KVD_LOGIN_FAILURE_LIMIT", s.limit);
  s.lockout = std::chrono::milliseconds(
      SettingFromEnvironment("KVD_LOGIN_LOCKOUT_MS", static_cast<std::uint32_t>(s.lockout.count())));
  return s;
}

// The shift doubles the length with each earlier lockout and stops at 6: a base of 1000 ms gives
// 1000, 2000, 4000 and at most 64000.
std::chrono::milliseconds LoginGuard::Backoff(const Entry& e) const {
  return settings_.lockout * (std::int64_t{1} << std::min<std::uint32_t>(e.lockouts, 6));
}

void LoginGuard::Prune(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A pair is forgotten once its last back-off has passed twice over.
    const bool stale = it->second.lockedUntil <= now && now - it->second.last >= 2 * Backoff(it->second);
    it = stale ? entries_.erase(it) : std::next(it);
  }
}

LoginGuard::Verdict LoginGuard::Check(const std::string& key, bool* firstRefusal) {
  if (firstRefusal) *firstRefusal = false;
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return Verdict::Allowed;
  const auto now = Clock::now();
  if (it->second.lockedUntil <= now) return Verdict::Allowed;
  it->second.last = now;
  if (firstRefusal) *firstRefusal = !it->second.reported;
  it->second.reported = true;
  return Verdict::Blocked;
}

bool LoginGuard::Failed(const std::string& key, std::chrono::milliseconds* backoff) {
  std::lock_guard<std::mutex> g(lock_);
  const auto now = Clock::now();
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= settings_.maxAddresses) Prune(now);
    if (entries_.size() >= settings_.maxAddresses) {
      // Still full: forget the pair seen longest ago that is not locked out.
      auto oldest = entries_.end();
      for (auto e = entries_.begin(); e != entries_.end(); ++e)
        if (e->second.lockedUntil <= now && (oldest == entries_.end() || e->second.last < oldest->second.last))
          oldest = e;
      if (oldest == entries_.end()) return false;
      entries_.erase(oldest);
    }
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  // A quiet spell as long as the current back-off clears the failure count but keeps lockouts.
  if (e.failures > 0 && now - e.last >= Backoff(e)) e.failures = 0;
  e.last = now;
  if (e.lockedUntil > now) return false;
  if (++e.failures < settings_.limit) return false;
  e.failures = 0;
  // Taken before lockouts is raised, so the first lockout lasts the base length and the second
  // twice that.
  const auto length = Backoff(e);
  e.lockedUntil = now + length;
  ++e.lockouts;
  e.reported = false;
  if (backoff) *backoff = length;
  return true;
}

// Erasing the entry also drops its lockout history, so the next lockout starts from the base
// length again.
void LoginGuard::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> g(lock_);
  entries_.erase(key);
}

}  // namespace KVD
}  // namespace QVN
