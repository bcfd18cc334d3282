// The places for client connections: one count for the whole process (the rules and the
// web proxy together) and a share per listener, so that a flood on one listener leaves
// room for the others.
#pragma once

#include <atomic>

namespace fwhost {

class ConnectionBudget {
 public:
  ConnectionBudget(unsigned total, unsigned per_listener) : total_(total), per_listener_(per_listener) {}

  enum Outcome { kTaken, kListenerFull, kFull };
  // A place for a new client of a listener whose own count is `listener`; nothing is taken
  // when the listener's share or the whole budget is used up.
  Outcome Take(std::atomic<unsigned>& listener) {
    if (open_.fetch_add(1) >= total_) {
      --open_;
      return kFull;
    }
    if (listener.fetch_add(1) >= per_listener_) {
      --listener;
      --open_;
      return kListenerFull;
    }
    return kTaken;
  }
  // A place taken without a check (a connection that is already counted changes hands).
  void Force(std::atomic<unsigned>& listener) {
    ++listener;
    ++open_;
  }
  void Give(std::atomic<unsigned>& listener) {
    --listener;
    --open_;
  }
  unsigned total() const { return total_; }
  unsigned per_listener() const { return per_listener_; }

 private:
  const unsigned total_;
  const unsigned per_listener_;
  std::atomic<unsigned> open_{0};
};

}  // namespace fwhost
