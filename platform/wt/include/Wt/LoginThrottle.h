// Log-ins that a server makes to another service on behalf of its browsers (the console's
// log-ins to the store) are slowed down by the server itself; one count for the whole
// process, its plug-ins included. The store counts failed log-ins per user and source, and
// every console log-in reaches it from the console's own account, which is root's too:
// left to the store, a browser's guesses would lock that user out of every local tool of
// the account. So the console counts failures per browser (its account: the local account
// of a loopback client, the address of any other) and user, and refuses a browser's
// log-ins of that user for a back-off once it has `limit` failures, each within the
// back-off of the one before (each further lockout doubles it, up to 64 times; a good
// log-in clears it, but not what reached the store). It also never lets more than
// `storeLimit - 1` failures of one user reach the store, each within the store's back-off
// of the one before, so that the store never locks the console's account out. The service
// host is no part of the counts: one store answers to many spellings of its address.
// Each count keeps at most `maxEntries` entries; a new one puts the one touched longest ago
// out (as the store's own count does), and every call costs the same however full they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace Wt {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    std::uint32_t limit = 3;                  // VXL_CONSOLE_LOGIN_FAILURE_LIMIT
    std::chrono::milliseconds lockout{60000};  // VXL_CONSOLE_LOGIN_LOCKOUT_MS
    std::uint32_t storeLimit = 5;             // KVD_LOGIN_FAILURE_LIMIT (the store's)
    std::chrono::milliseconds storeLockout{60000};  // KVD_LOGIN_LOCKOUT_MS (the store's)
    std::size_t maxEntries = 4096;            // of each count
    static Settings FromEnvironment();
  };
  explicit LoginThrottle(Settings s) : settings_(s) {}

  // The process's one, with the settings of its environment.
  static LoginThrottle& Console();

  // False: the log-in is refused without asking the store.
  bool Allowed(const std::string& account, const std::string& user);
  void Failed(const std::string& account, const std::string& user);
  void Succeeded(const std::string& account, const std::string& user);
  // Entries of the two counts (browsers and users), for tests.
  std::pair<std::size_t, std::size_t> Sizes();

 private:
  struct Entry {
    std::uint32_t failures = 0;
    std::uint32_t lockouts = 0;
    Clock::time_point last{};
    Clock::time_point lockedUntil{};
  };
  // Entries by key, the one touched last at the back of the list.
  class Count {
   public:
    explicit Count(std::size_t max) : max_(max ? max : 1) {}
    Entry* Find(const std::string& key);
    // The key's entry, new when there was none (the oldest goes when the count is full);
    // either way now the newest.
    Entry& Touch(const std::string& key);
    void Erase(const std::string& key);
    std::size_t Size() const { return index_.size(); }

   private:
    using List = std::list<std::pair<std::string, Entry>>;
    std::size_t max_;
    List order_;
    std::unordered_map<std::string, List::iterator> index_;
  };
  std::chrono::milliseconds Backoff(const Entry& e) const;

  const Settings settings_;
  std::mutex lock_;
  Count browsers_{settings_.maxEntries};  // account and user
  Count users_{settings_.maxEntries};     // user: what the store has counted
};

}  // namespace Wt
