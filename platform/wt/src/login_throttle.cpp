#include <Wt/LoginThrottle.h>

#include <algorithm>
#include <cstdlib>

namespace Wt {

namespace {

std::uint32_t FromEnv(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  return end && !*end && n > 0 && n <= 0xFFFFFFFFul ? static_cast<std::uint32_t>(n) : fallback;
}

std::string Key(const std::string& account, const std::string& user) { return account + '\n' + user; }

const std::size_t kMaxEntries = 4096;

}  // namespace

LoginThrottle::Settings LoginThrottle::Settings::FromEnvironment() {
  Settings s;
  s.limit = FromEnv("VXL_CONSOLE_LOGIN_FAILURE_LIMIT", s.limit);
  s.lockout = std::chrono::milliseconds(FromEnv("VXL_CONSOLE_LOGIN_LOCKOUT_MS", static_cast<std::uint32_t>(s.lockout.count())));
  s.storeLimit = FromEnv("KVD_LOGIN_FAILURE_LIMIT", s.storeLimit);
  s.storeLockout =
      std::chrono::milliseconds(FromEnv("KVD_LOGIN_LOCKOUT_MS", static_cast<std::uint32_t>(s.storeLockout.count())));
  return s;
}

LoginThrottle& LoginThrottle::Console() {
  static LoginThrottle throttle(Settings::FromEnvironment());
  return throttle;
}

std::chrono::milliseconds LoginThrottle::Backoff(const Entry& e) const {
  return settings_.lockout * (std::int64_t{1} << std::min<std::uint32_t>(e.lockouts, 6));
}

void LoginThrottle::Prune(Clock::time_point now) {
  for (auto it = browsers_.begin(); it != browsers_.end();) {
    const bool stale = it->second.lockedUntil <= now && now - it->second.last >= 2 * Backoff(it->second);
    it = stale ? browsers_.erase(it) : std::next(it);
  }
  for (auto it = users_.begin(); it != users_.end();)
    it = now - it->second.last >= settings_.storeLockout ? users_.erase(it) : std::next(it);
}

bool LoginThrottle::Allowed(const std::string& account, const std::string& user) {
  std::lock_guard<std::mutex> g(lock_);
  const auto now = Clock::now();
  auto b = browsers_.find(Key(account, user));
  if (b != browsers_.end() && b->second.lockedUntil > now) return false;
  // What the store has counted of this user from the console: one failure short of its
  // limit, the next one waits until the store has forgotten them.
  auto u = users_.find(user);
  if (u != users_.end() && settings_.storeLimit > 1 && u->second.failures >= settings_.storeLimit - 1 &&
      now - u->second.last < settings_.storeLockout)
    return false;
  return true;
}

void LoginThrottle::Failed(const std::string& account, const std::string& user) {
  std::lock_guard<std::mutex> g(lock_);
  const auto now = Clock::now();
  if (browsers_.size() >= kMaxEntries || users_.size() >= kMaxEntries) Prune(now);
  Entry& u = users_[user];
  if (now - u.last >= settings_.storeLockout) u.failures = 0;
  ++u.failures;
  u.last = now;
  if (browsers_.size() >= kMaxEntries) return;  // still full of locked browsers: the store's count holds
  Entry& e = browsers_[Key(account, user)];
  if (e.failures > 0 && now - e.last >= Backoff(e)) e.failures = 0;
  e.last = now;
  if (e.lockedUntil > now) return;
  if (++e.failures < settings_.limit) return;
  e.failures = 0;
  e.lockedUntil = now + Backoff(e);
  ++e.lockouts;
}

void LoginThrottle::Succeeded(const std::string& account, const std::string& user) {
  std::lock_guard<std::mutex> g(lock_);
  // What reached the store stays counted until the store forgets it: a good log-in on
  // another store (one of the browser's own choosing) clears nothing there.
  browsers_.erase(Key(account, user));
}

}  // namespace Wt
