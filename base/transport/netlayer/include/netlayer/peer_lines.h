// Lines a peer can cause (a refused connection, a refused log-in): at most one per kind and
// source (a local account's uid, another peer's address) in each period; the ones in between
// are counted, and the next line of that source says how many there were. So a peer that
// connects again and again fills no disk with a log. At most `maxSources` sources are kept
// at once (those quiet for a period are forgotten first; beyond that a line is written
// without a count).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace netlayer {

class PeerLineLimit {
 public:
  // `noun` names what is counted in the count text: " (N more NOUNs SUFFIX from SOURCE since
  // the line before)".
  explicit PeerLineLimit(std::chrono::milliseconds period = std::chrono::milliseconds(1000),
                         std::size_t maxSources = 4096, std::string noun = "refusal", std::string suffix = "")
      : period_(period), maxSources_(maxSources), noun_(std::move(noun)), suffix_(std::move(suffix)) {}

  // Whether this line of the source is written; when it is, the text to add to it (empty, or
  // the count of the ones left out since the last). Each kind counts apart.
  bool Admit(const std::string& kind, const std::string& source, std::string* countText) {
    if (countText) countText->clear();
    const std::string key = kind + '\n' + source;
    std::lock_guard<std::mutex> g(lock_);
    const auto now = Clock::now();
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= maxSources_) {
        for (auto e = entries_.begin(); e != entries_.end();)
          e = now - e->second.logged >= period_ ? entries_.erase(e) : std::next(e);
        if (entries_.size() >= maxSources_) return true;
      }
      entries_[key].logged = now;
      return true;
    }
    Entry& e = it->second;
    if (now - e.logged < period_) {
      ++e.unlogged;
      return false;
    }
    if (e.unlogged && countText)
      *countText = " (" + std::to_string(e.unlogged) + " more " + noun_ + (e.unlogged == 1 ? "" : "s") + suffix_ +
                   " from " + source + " since the line before)";
    e.unlogged = 0;
    e.logged = now;
    return true;
  }
  std::chrono::milliseconds Period() const { return period_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point logged;
    std::uint64_t unlogged = 0;
  };
  std::chrono::milliseconds period_;
  std::size_t maxSources_;
  std::string noun_, suffix_;
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

}  // namespace netlayer
