// The places for client connections: one count for the whole process (the rules and the
// web proxy together), a share per listener and a share per account, so that a flood on
// one listener, on several, or by one account leaves room for the others.
//
// Every listener has a reserve of its own (half the places, split evenly between the
// listeners); the other half is shared, first come. A listener takes at most its share
// (`per_listener`), an account at most `per_account` of one listener and `per_listener`
// of all of them. An account is the local account (uid) of a loopback client, and the
// address of any other client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win/socket_owner.h"

namespace fwhost {

class ConnectionBudget {
 public:
  using Account = std::uint64_t;
  // Places taken without a check (a data connection of a session) count under no account.
  static constexpr Account kNoAccount = ~Account(0);
  static Account LocalAccount(std::uint32_t uid) { return (Account(1) << 32) | uid; }
  static Account AddressAccount(std::uint32_t ipv4_host_order) { return ipv4_host_order; }

  // One listener's counts (under the budget's lock); it leaves the budget as it goes.
  class Listener {
   public:
    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() {
      if (owner_) owner_->Remove(*this);
    }

   private:
    friend class ConnectionBudget;
    ConnectionBudget* owner_ = nullptr;
    unsigned open_ = 0;
    std::map<Account, unsigned> accounts_;
  };

  ConnectionBudget(unsigned total, unsigned per_listener, unsigned per_account)
      : total_(total), per_listener_(per_listener), per_account_(per_account) {}

  // A listener joins the budget before its first client; its reserve is taken from the
  // others' as it joins.
  void Add(Listener& l) {
    std::lock_guard<std::mutex> lk(mu_);
    if (l.owner_) return;
    l.owner_ = this;
    listeners_.push_back(&l);
  }

  enum Outcome { kTaken, kListenerFull, kAccountFull, kSharedFull, kFull };
  // A place for a new client of a listener; nothing is taken when the budget, the
  // listener's share or the account's share is used up.
  Outcome Take(Listener& l, Account a) {
    std::lock_guard<std::mutex> lk(mu_);
    if (open_ >= total_) return kFull;
    if (l.open_ >= per_listener_) return kListenerFull;
    if (a != kNoAccount) {
      auto in = l.accounts_.find(a);
      if (in != l.accounts_.end() && in->second >= per_account_) return kAccountFull;
      auto all = accounts_.find(a);
      if (all != accounts_.end() && all->second >= per_listener_) return kAccountFull;
    }
    const unsigned reserve = Reserve();
    if (l.open_ >= reserve) {
      // Past its reserve: a place of the shared half, if one is left.
      unsigned shared = 0;
      for (const Listener* x : listeners_)
        if (x->open_ > reserve) shared += x->open_ - reserve;
      if (shared >= total_ - reserve * static_cast<unsigned>(listeners_.size())) return kSharedFull;
    }
    Count(l, a);
    return kTaken;
  }
  // A place taken without a check (a connection that is already counted changes hands, or
  // a session's data connection).
  void Force(Listener& l, Account a) {
    std::lock_guard<std::mutex> lk(mu_);
    Count(l, a);
  }
  void Give(Listener& l, Account a) {
    std::lock_guard<std::mutex> lk(mu_);
    ++changes_;
    if (l.open_) --l.open_;
    if (open_) --open_;
    if (a == kNoAccount) return;
    auto in = l.accounts_.find(a);
    if (in != l.accounts_.end() && --in->second == 0) l.accounts_.erase(in);
    auto all = accounts_.find(a);
    if (all != accounts_.end() && --all->second == 0) accounts_.erase(all);
  }
  // What a client that was not let in is told (the log's words).
  std::string Why(Outcome o) const {
    switch (o) {
      case kFull: return std::to_string(total_) + " connections open";
      case kListenerFull: return "its share of " + std::to_string(per_listener_) + " connections is open";
      case kAccountFull: return "the client's account has its share of connections open";
      case kSharedFull: return "the places beyond its reserve are taken";
      default: return "";
    }
  }
  unsigned total() const { return total_; }
  // How many times a place was taken or given back: unchanged while no client comes or goes.
  std::uint64_t Changes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return changes_;
  }
  unsigned per_listener() const { return per_listener_; }
  unsigned per_account() const { return per_account_; }

 private:
  void Remove(Listener& l) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it)
      if (*it == &l) {
        listeners_.erase(it);
        break;
      }
  }
  unsigned Reserve() const {
    return listeners_.empty() ? 0 : total_ / (2 * static_cast<unsigned>(listeners_.size()));
  }
  void Count(Listener& l, Account a) {
    ++changes_;
    ++l.open_;
    ++open_;
    if (a == kNoAccount) return;
    ++l.accounts_[a];
    ++accounts_[a];
  }

  const unsigned total_;
  const unsigned per_listener_;
  const unsigned per_account_;
  mutable std::mutex mu_;
  std::uint64_t changes_ = 0;
  unsigned open_ = 0;
  std::vector<Listener*> listeners_;
  std::map<Account, unsigned> accounts_;
};

// The account of a client connected from `peer` to `local`: on loopback the local account
// that owns the client's socket (every local client has the same address), elsewhere the
// address.
inline ConnectionBudget::Account ClientAccount(const sockaddr_in& local, const sockaddr_in& peer) {
  const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
  if ((address >> 24) == 127) {
    auto text = [](const sockaddr_in& a) {
      char host[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
    };
    std::uint32_t uid = 0;
    if (vxl::TcpPeerUid(text(local), text(peer), &uid)) return ConnectionBudget::LocalAccount(uid);
  }
  return ConnectionBudget::AddressAccount(address);
}

}  // namespace fwhost
