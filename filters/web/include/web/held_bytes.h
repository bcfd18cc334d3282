// What the temporary files of a filter hold at once: bounded in total and for each
// account (the client's), so that one account's downloads or messages cannot take the room
// that the other accounts' objects and every other road's need. Room is taken before the
// bytes are written and given back when their file goes. Each road has one ledger for its
// process, with the names of its own two settings (the web's by default).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace http {

class CHeldBytes {
 public:
  // The names of the bounds, as a refusal reports them.
  static constexpr const char* kTotalLimit = "HttpMaxHeldTotalMB";
  static constexpr const char* kAccountLimit = "HttpMaxHeldPerAccountMB";

  CHeldBytes(std::uint64_t total, std::uint64_t per_account, const char* total_name = kTotalLimit,
             const char* account_name = kAccountLimit)
      : total_name_(total_name), account_name_(account_name), total_limit_(total), account_limit_(per_account) {}

  void SetLimits(std::uint64_t total, std::uint64_t per_account) {
    std::lock_guard<std::mutex> g(mu_);
    total_limit_ = total;
    account_limit_ = per_account;
  }
  // Takes room for n bytes of the account; false (nothing taken, limit names the bound)
  // when they do not fit.
  bool Take(const std::string& account, std::uint64_t n, const char** limit) {
    std::lock_guard<std::mutex> g(mu_);
    std::uint64_t& mine = accounts_[account];
    const char* met = nullptr;
    if (n > account_limit_ || mine > account_limit_ - n)
      met = account_name_;
    else if (n > total_limit_ || held_ > total_limit_ - n)
      met = total_name_;
    if (met) {
      if (mine == 0) accounts_.erase(account);
      if (limit) *limit = met;
      return false;
    }
    mine += n;
    held_ += n;
    return true;
  }
  void Give(const std::string& account, std::uint64_t n) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = accounts_.find(account);
    if (it == accounts_.end()) return;
    const std::uint64_t k = n < it->second ? n : it->second;
    it->second -= k;
    held_ -= k;
    if (it->second == 0) accounts_.erase(it);
  }
  std::uint64_t Held() {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }
  std::uint64_t HeldBy(const std::string& account) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = accounts_.find(account);
    return it == accounts_.end() ? 0 : it->second;
  }

 private:
  const char* const total_name_;
  const char* const account_name_;
  std::mutex mu_;
  std::uint64_t total_limit_, account_limit_;
  std::uint64_t held_ = 0;
  std::map<std::string, std::uint64_t> accounts_;
};

}  // namespace http
