#include <Wt/LoginThrottle.h>

#include <openssl/sha.h>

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

// What a count keeps of a key: the key, or for a long one (a user name may fill a whole
// request) its digest, so that a full count holds a bounded number of bytes too.
std::string Kept(const std::string& key) {
  if (key.size() <= 128) return key;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string out = "\x01sha256:";
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string Key(const std::string& account, const std::string& user) { return Kept(account + '\n' + user); }

}  // namespace

LoginThrottle::Entry* LoginThrottle::Count::Find(const std::string& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

LoginThrottle::Entry& LoginThrottle::Count::Touch(const std::string& key) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }
  if (index_.size() >= max_) {
    index_.erase(order_.front().first);
    order_.pop_front();
  }
  order_.emplace_back(key, Entry{});
  index_.emplace(key, std::prev(order_.end()));
  return order_.back().second;
}

void LoginThrottle::Count::Erase(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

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

bool LoginThrottle::Allowed(const std::string& account, const std::string& user) {
  std::lock_guard<std::mutex> g(lock_);
  const auto now = Clock::now();
  const Entry* b = browsers_.Find(Key(account, user));
  if (b && b->lockedUntil > now) return false;
  // What the store has counted of this user from the console: one failure short of its
  // limit, the next one waits until the store has forgotten them.
  const Entry* u = users_.Find(Kept(user));
  if (u && settings_.storeLimit > 1 && u->failures >= settings_.storeLimit - 1 &&
      now - u->last < settings_.storeLockout)
    return false;
  return true;
}

void LoginThrottle::Failed(const std::string& account, const std::string& user) {
  std::lock_guard<std::mutex> g(lock_);
  const auto now = Clock::now();
  Entry& u = users_.Touch(Kept(user));
  if (now - u.last >= settings_.storeLockout) u.failures = 0;
  ++u.failures;
  u.last = now;
  Entry& e = browsers_.Touch(Key(account, user));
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
  browsers_.Erase(Key(account, user));
}

std::pair<std::size_t, std::size_t> LoginThrottle::Sizes() {
  std::lock_guard<std::mutex> g(lock_);
  return {browsers_.Size(), users_.Size()};
}

}  // namespace Wt
