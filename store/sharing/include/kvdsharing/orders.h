// The change orders of the Shared variables and how far each host is known to
// be up to date, kept in the store's file "kvdshare" across restarts.
//
// Every change of a Shared variable carries a ChangeOrder (change time in ms,
// the id of the host that made it, that host's counter). A change made here
// gets a new order; a change that a host sends keeps the order it came with.
// Each recorded change also gets a local sequence number, so that a host's
// catch-up sends only what changed after the last sequence number it is known
// to hold (its agreed mark).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kvd/packets.h"

struct sqlite3;

namespace QVN {
namespace KVD {

class ChangeOrders {
 public:
  struct Entry {
    ChangeOrder order;
    std::uint64_t seq = 0;  // 0: no change recorded here (a variable from before orders were kept)
    // A change made here that has not reached every enabled host yet.
    bool unsent = false;
  };

  ChangeOrders() = default;
  ~ChangeOrders();
  ChangeOrders(const ChangeOrders&) = delete;
  ChangeOrders& operator=(const ChangeOrders&) = delete;

  // Opens (creating when missing) the file and loads it; an empty name keeps
  // everything in memory. knownId is the host id the settings database holds
  // (0 when it holds none): a file of another id belongs to another database
  // and is emptied, and without a known id a new one is made. false when the
  // file cannot be used.
  bool Open(const std::string& file, std::uint64_t knownId = 0);
  void Close();

  std::uint64_t HostId() const { return hostId_; }
  // A new order for a change made here, later than every order seen so far.
  ChangeOrder Next();
  // The order of a variable's value: the recorded one, or for a variable with
  // none (0, this host, 0), so that two hosts decide such a variable alike.
  Entry Get(const std::string& path);
  // Records the order of the value a variable holds now; answers its sequence number.
  std::uint64_t Record(const std::string& path, const ChangeOrder& order, bool unsent = false);
  // Every change up to seq has reached every enabled host.
  void ClearUnsent(std::uint64_t seq);
  // Forgets the change or removal recorded for the path.
  void Forget(const std::string& path);
  // The last sequence number given.
  std::uint64_t Seq();

  // Removals of Shared variables, kept for the catch-up of the hosts that
  // have not had them yet. A removal gets a sequence number like a change; a
  // change of the variable recorded later (Record) takes its place.
  struct Removal {
    Entry entry;
    std::uint64_t at = 0;  // when it was recorded here, ms of the clock
  };
  std::uint64_t RecordRemoval(const std::string& path, const ChangeOrder& order, bool unsent = false);
  // The removal recorded for a path that is gone (false without one).
  bool RemovalOf(const std::string& path, Entry* out = nullptr);
  // The removals recorded after seq, oldest first.
  std::vector<std::pair<std::string, Entry>> RemovalsAfter(std::uint64_t seq);
  // Drops the removals that every enabled host holds (seq at or below theirs).
  void DropRemovals(std::uint64_t seq);
  std::size_t RemovalCount();
  // At most `count` removals are kept, none older than `ageMs`: the oldest go
  // first (a host that was away longer gets those variables in its peers'
  // catch-up again, as before removals were kept).
  void SetRemovalLimits(std::size_t count, std::uint64_t ageMs);
  static constexpr std::size_t kRemovalCount = 10000;
  static constexpr std::uint64_t kRemovalAgeMs = 30ull * 24 * 3600 * 1000;

  // The agreed mark of a host entry (0: never brought up to date), for the
  // host id the host has now: a mark made while it had another (its database
  // was made anew) counts as none.
  std::uint64_t Agreed(const std::string& host, std::uint64_t peerId = 0);
  // The host's mark, whatever id it was made for.
  std::uint64_t MarkOf(const std::string& host);
  // Raises the host's mark to seq (sets it, when the host's id changed).
  void SetAgreed(const std::string& host, std::uint64_t seq, std::uint64_t peerId = 0);
  // Raises the mark from `from` to `to` only when it stands at `from`.
  void AdvanceAgreed(const std::string& host, std::uint64_t from, std::uint64_t to);
  // The lowest mark of the hosts brought up to date at least once (0 without any).
  std::uint64_t LowestAgreed();

 private:
  struct Mark {
    std::uint64_t seq = 0;
    std::uint64_t peer = 0;
  };
  void Exec(const char* sql);
  void SaveMeta(const char* key, std::uint64_t value);
  void SaveEntry(const std::string& path, const Entry& e);
  void SaveAgreed(const std::string& host, const Mark& mark);
  void SaveRemoval(const std::string& path, const Removal& r);
  void DeleteRow(const char* sql, const std::string& path);
  void DropRemovalRows(std::uint64_t seq);
  void LimitRemovals();

  std::mutex lock_;
  sqlite3* db_ = nullptr;
  std::uint64_t hostId_ = 0;
  std::uint64_t lastTime_ = 0;  // of this host's last change
  std::uint64_t peerTime_ = 0;  // the latest change of another host recorded here
  std::uint64_t counter_ = 0;
  std::uint64_t seq_ = 0;
  std::map<std::string, Entry> entries_;
  std::map<std::string, Mark> agreed_;
  std::map<std::string, Removal> removed_;
  std::size_t removalCount_ = kRemovalCount;
  std::uint64_t removalAgeMs_ = kRemovalAgeMs;
};

}  // namespace KVD
}  // namespace QVN
