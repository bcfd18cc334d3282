// The record of failed log-ins that the management server keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace QVN {
namespace KVD {

// Failed log-ins per user and source. The source of a loopback peer is the
// local account (uid) that owns its socket, of any other peer its address:
// one account guessing a password slows itself down and locks nobody else
// out. After `limit` refused log-ins of one user from one source, each less
// than the back-off after the one before, that source's log-ins as that user
// are refused without a password check for the back-off; each further
// lockout of the same pair doubles it (up to 64 times the first). A
// successful log-in of the pair clears it. Read from the environment by the
// management server: KVD_LOGIN_FAILURE_LIMIT (5) and KVD_LOGIN_LOCKOUT_MS
// (60000, the first back-off).
class LoginGuard {
 public:
  struct Settings {
    std::uint32_t limit = 5;
    std::chrono::milliseconds lockout{60000};
    std::size_t maxAddresses = 4096;  // user and source pairs remembered at once
    static Settings FromEnvironment();
  };
  enum class Verdict { Allowed, Blocked };

  explicit LoginGuard(Settings settings) : settings_(settings) {}
  // The key of a user's log-ins from a source.
  static std::string Key(const std::string& user, const std::string& source) { return user + '\n' + source; }
  // Blocked while the pair is locked out; *firstRefusal is set for the
  // first refusal of a lockout (the one worth a log line).
  Verdict Check(const std::string& key, bool* firstRefusal);
  // Counts a refused log-in; true when it starts a lockout, whose length
  // goes to *backoff.
  bool Failed(const std::string& key, std::chrono::milliseconds* backoff = nullptr);
  void Succeeded(const std::string& key);
  const Settings& GetSettings() const { return settings_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::uint32_t failures = 0;
    std::uint32_t lockouts = 0;  // lockouts so far, each twice the one before
    Clock::time_point last;
    Clock::time_point lockedUntil;
    bool reported = false;
  };
  std::chrono::milliseconds Backoff(const Entry& e) const;
  void Prune(Clock::time_point now);

  Settings settings_;
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

}  // namespace KVD
}  // namespace QVN
