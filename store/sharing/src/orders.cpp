// The change orders of the Shared variables, in memory and in "kvdshare".
#include "kvdsharing/orders.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "kvdstore/private_file.h"

namespace QVN {
namespace KVD {

namespace {

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Joins two 32-bit draws into one 64-bit id and draws again on 0, because Open reads 0 as "no id
// yet".
std::uint64_t NewHostId() {
  std::random_device rd;
  std::uint64_t id = 0;
  while (id == 0) id = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return id;
}

// SQLite keeps signed 64-bit integers; the bits go through unchanged.
sqlite3_int64 S(std::uint64_t v) { return static_cast<sqlite3_int64>(v); }
// Turns the stored bits back, so a host id with its top bit set lies in the file as a negative
// number and still loads unchanged. The SQL that compares sequence numbers with <= needs them
// below 2^63, which holds as they count up from 1.
std::uint64_t U(sqlite3_int64 v) { return static_cast<std::uint64_t>(v); }

}  // namespace

ChangeOrders::~ChangeOrders() { Close(); }

// Does nothing without a database, which is how the memory-only mode works. Like the other helpers
// that write rows it takes no lock: the callers hold lock_, a plain mutex that must not be locked
// twice by one thread.
void ChangeOrders::Exec(const char* sql) {
  if (db_) sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

// Loads the maps and counters from the file, which is read nowhere else; later calls answer from
// memory and write their changes through. An empty file name keeps everything in memory. knownId
// is the host id the caller expects the file to belong to, 0 if it has none. Returns false when a
// database is already open, or when the file cannot be made private or opened.
bool ChangeOrders::Open(const std::string& file, std::uint64_t knownId) {
  std::lock_guard<std::mutex> g(lock_);
  if (db_) return false;
  entries_.clear();
  agreed_.clear();
  hostId_ = lastTime_ = peerTime_ = counter_ = seq_ = 0;
  if (!file.empty()) {
    // The store's account's alone, like its databases (the journals take its mode).
    if (!KeepPrivate(file)) return false;
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and that handle has to be
      // closed too.
      if (db_) sqlite3_close(db_);
      db_ = nullptr;
      return false;
    }
    // Waits up to five seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
    // A rollback journal: between changes the file is all there is of it
    // (a full folder gets no room back when the store stops).
    Exec("PRAGMA synchronous=NORMAL;");
    Exec("CREATE TABLE IF NOT EXISTS sharemeta(metakey TEXT PRIMARY KEY, metavalue INTEGER);");
    // The path is the primary key, so INSERT OR REPLACE leaves one row per path, that of its
    // latest change.
    Exec("CREATE TABLE IF NOT EXISTS shareorder(orderpath TEXT PRIMARY KEY, ordertime INTEGER, orderhost INTEGER, "
         "ordercount INTEGER, orderseq INTEGER, orderunsent INTEGER DEFAULT 0);");
    Exec("CREATE TABLE IF NOT EXISTS shareagreed(agreedhost TEXT PRIMARY KEY, agreedseq INTEGER, "
         "agreedpeer INTEGER DEFAULT 0);");
    Exec("CREATE TABLE IF NOT EXISTS shareremoved(removedpath TEXT PRIMARY KEY, removedtime INTEGER, "
         "removedhost INTEGER, removedcount INTEGER, removedseq INTEGER, removedunsent INTEGER DEFAULT 0, "
         "removedat INTEGER DEFAULT 0);");
    // The order of the loads matters: the host id is needed to tell own orders from those of
    // peers, the changes must be there before the removals are weighed against them, and the marks
    // are capped by the final seq_.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT metakey, metavalue FROM sharemeta;", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const char* k = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const std::uint64_t v = U(sqlite3_column_int64(st, 1));
        if (!k) continue;
        const std::string key = k;
        if (key == "hostid") hostId_ = v;
        else if (key == "time") lastTime_ = v;
        else if (key == "peertime") peerTime_ = v;
        else if (key == "counter") counter_ = v;
        else if (key == "seq") seq_ = v;
      }
    }
    // Finalizing a null statement is a harmless no-op, so this also covers a failed prepare.
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT orderpath, ordertime, orderhost, ordercount, orderseq, orderunsent FROM shareorder;", -1,
                           &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (!p) continue;
        Entry e;
        e.order = ChangeOrder{U(sqlite3_column_int64(st, 1)), U(sqlite3_column_int64(st, 2)),
                              U(sqlite3_column_int64(st, 3))};
        e.seq = U(sqlite3_column_int64(st, 4));
        e.unsent = sqlite3_column_int64(st, 5) != 0;
        // Raises the counter to the highest number found in the rows, so that no new change gets a
        // number at or below a loaded one, even if the "seq" row is behind or absent.
        seq_ = std::max(seq_, e.seq);
        // Own orders raise lastTime_ and those of other hosts raise peerTime_; Next builds on
        // both.
        if (e.order.host == hostId_) lastTime_ = std::max(lastTime_, e.order.time);
        else peerTime_ = std::max(peerTime_, e.order.time);
        entries_[p] = e;
      }
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT removedpath, removedtime, removedhost, removedcount, removedseq, removedunsent, "
                           "removedat FROM shareremoved;",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (!p) continue;
        Removal r;
        r.entry.order = ChangeOrder{U(sqlite3_column_int64(st, 1)), U(sqlite3_column_int64(st, 2)),
                                    U(sqlite3_column_int64(st, 3))};
        r.entry.seq = U(sqlite3_column_int64(st, 4));
        r.entry.unsent = sqlite3_column_int64(st, 5) != 0;
        r.at = U(sqlite3_column_int64(st, 6));
        seq_ = std::max(seq_, r.entry.seq);
        if (r.entry.order.host == hostId_) lastTime_ = std::max(lastTime_, r.entry.order.time);
        else peerTime_ = std::max(peerTime_, r.entry.order.time);
        // A path holds a change or a removal, whichever came last.
        auto it = entries_.find(p);
        // The higher sequence number wins. With a change at 12 and a removal at 9 the change stays
        // and the removal is not loaded; with the removal at 15 the change is taken out of the
        // map.
        if (it != entries_.end() && it->second.seq > r.entry.seq) continue;
        if (it != entries_.end()) entries_.erase(it);
        removed_[p] = r;
      }
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT agreedhost, agreedseq, agreedpeer FROM shareagreed;", -1, &st, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const char* h = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (!h) continue;
        Mark m;
        // A mark above seq_ would make new changes look agreed already. With seq_ at 40 a stored
        // mark of 55 becomes 40, so the next change, 41, lies after it.
        m.seq = std::min<std::uint64_t>(U(sqlite3_column_int64(st, 1)), seq_);
        m.peer = U(sqlite3_column_int64(st, 2));
        agreed_[h] = m;
      }
    }
    sqlite3_finalize(st);
  }
  // A file without an id keeps its rows and takes knownId, or a fresh id if that is 0. A file with
  // a different id loses its rows, also when knownId is 0.
  if (hostId_ == 0 || hostId_ != knownId) {
    // The orders and marks of another settings database (or of none the
    // database knows): its values are not the ones they describe.
    if (hostId_ != 0) {
      // Only the orders, marks and removals go. seq_, counter_ and the times carry on, so numbers
      // already given out are not used again.
      entries_.clear();
      agreed_.clear();
      removed_.clear();
      Exec("DELETE FROM shareorder;");
      Exec("DELETE FROM shareagreed;");
      Exec("DELETE FROM shareremoved;");
    }
    hostId_ = knownId != 0 ? knownId : NewHostId();
    SaveMeta("hostid", hostId_);
  }
  // Removals may have passed the age limit while the file was closed.
  LimitRemovals();
  return true;
}

void ChangeOrders::Close() {
  std::lock_guard<std::mutex> g(lock_);
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

// Caller holds lock_. The key is bound without a copy, which is fine because the statement is
// finalized before this returns.
void ChangeOrders::SaveMeta(const char* key, std::uint64_t value) {
  if (!db_) return;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO sharemeta(metakey, metavalue) VALUES (?, ?);", -1, &st,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return;
  }
  sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, S(value));
  sqlite3_step(st);
  sqlite3_finalize(st);
}

void ChangeOrders::SaveEntry(const std::string& path, const Entry& e) {
  if (!db_) return;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "INSERT OR REPLACE INTO shareorder(orderpath, ordertime, orderhost, ordercount, orderseq, "
                         "orderunsent) VALUES (?, ?, ?, ?, ?, ?);",
                         -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return;
  }
  sqlite3_bind_text(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, S(e.order.time));
  sqlite3_bind_int64(st, 3, S(e.order.host));
  sqlite3_bind_int64(st, 4, S(e.order.count));
  sqlite3_bind_int64(st, 5, S(e.seq));
  sqlite3_bind_int64(st, 6, e.unsent ? 1 : 0);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

void ChangeOrders::SaveAgreed(const std::string& host, const Mark& mark) {
  if (!db_) return;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO shareagreed(agreedhost, agreedseq, agreedpeer) VALUES (?, ?, ?);",
                         -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return;
  }
  sqlite3_bind_text(st, 1, host.data(), static_cast<int>(host.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, S(mark.seq));
  sqlite3_bind_int64(st, 3, S(mark.peer));
  sqlite3_step(st);
  sqlite3_finalize(st);
}

// Gives the order for a new change of this host but does not record it; Record or RecordRemoval
// does that with the path.
ChangeOrder ChangeOrders::Next() {
  std::lock_guard<std::mutex> g(lock_);
  // Later than every order seen here, also one of a host whose clock runs
  // ahead; changes of this host within one ms keep the time and order by the
  // counter, so that a steady load does not run ahead of the clock.
  lastTime_ = std::max({NowMs(), lastTime_, peerTime_ + 1});
  ++counter_;
  Exec("BEGIN;");
  // Written before the order is handed out, so that a store that restarts goes on from this time
  // and count even if the change was not recorded.
  SaveMeta("time", lastTime_);
  SaveMeta("counter", counter_);
  Exec("COMMIT;");
  return ChangeOrder{lastTime_, hostId_, counter_};
}

// A path without a recorded change gets a default entry under this host's id. A removed path ends
// here too, so RemovalOf has to be asked to tell the two apart.
ChangeOrders::Entry ChangeOrders::Get(const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(path);
  if (it != entries_.end()) return it->second;
  Entry e;
  e.order.host = hostId_;
  return e;
}

// Stores the order as the path's latest change and returns its local sequence number. That number
// counts what was recorded here, whichever host made the change. A path recorded at 5 and again at
// 9 is found only at 9.
std::uint64_t ChangeOrders::Record(const std::string& path, const ChangeOrder& order, bool unsent) {
  std::lock_guard<std::mutex> g(lock_);
  Entry e;
  e.order = order;
  e.seq = ++seq_;
  e.unsent = unsent;
  if (order.host == hostId_) lastTime_ = std::max(lastTime_, order.time);
  else peerTime_ = std::max(peerTime_, order.time);
  entries_[path] = e;
  const bool wasRemoved = removed_.erase(path) != 0;
  // One transaction, so that a reopened file shows the path either as removed or as changed, with
  // the counters to match.
  Exec("BEGIN;");
  if (wasRemoved) DeleteRow("DELETE FROM shareremoved WHERE removedpath = ?;", path);
  SaveEntry(path, e);
  SaveMeta("seq", seq_);
  SaveMeta("time", lastTime_);
  SaveMeta("peertime", peerTime_);
  Exec("COMMIT;");
  return e.seq;
}

// Takes the unsent flag off everything numbered up to and including seq. With seq 7 an entry
// recorded meanwhile at 9 keeps its flag, so the caller passes the number it really sent up to.
void ChangeOrders::ClearUnsent(std::uint64_t seq) {
  std::lock_guard<std::mutex> g(lock_);
  bool any = false;
  for (auto& r : removed_)
    if (r.second.entry.unsent && r.second.entry.seq <= seq) r.second.entry.unsent = false;
  for (auto& e : entries_)
    if (e.second.unsent && e.second.seq <= seq) {
      e.second.unsent = false;
      any = true;
    }
  if (!any || !db_) return;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "UPDATE shareorder SET orderunsent = 0 WHERE orderseq <= ?;", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_int64(st, 1, S(seq));
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
}

void ChangeOrders::DeleteRow(const char* sql, const std::string& path) {
  if (!db_) return;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
}

// Drops the path without giving a sequence number, so RemovalsAfter will not report it.
// RecordRemoval is the one that leaves a trace.
void ChangeOrders::Forget(const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  if (entries_.erase(path) != 0) DeleteRow("DELETE FROM shareorder WHERE orderpath = ?;", path);
  if (removed_.erase(path) != 0) DeleteRow("DELETE FROM shareremoved WHERE removedpath = ?;", path);
}

void ChangeOrders::SaveRemoval(const std::string& path, const Removal& r) {
  if (!db_) return;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "INSERT OR REPLACE INTO shareremoved(removedpath, removedtime, removedhost, removedcount, "
                         "removedseq, removedunsent, removedat) VALUES (?, ?, ?, ?, ?, ?, ?);",
                         -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return;
  }
  sqlite3_bind_text(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, S(r.entry.order.time));
  sqlite3_bind_int64(st, 3, S(r.entry.order.host));
  sqlite3_bind_int64(st, 4, S(r.entry.order.count));
  sqlite3_bind_int64(st, 5, S(r.entry.seq));
  sqlite3_bind_int64(st, 6, r.entry.unsent ? 1 : 0);
  sqlite3_bind_int64(st, 7, S(r.at));
  sqlite3_step(st);
  sqlite3_finalize(st);
}

// The counterpart of Record: the path moves from entries_ to removed_ under a new sequence number,
// so that hosts which agreed on less can still be told of the removal.
std::uint64_t ChangeOrders::RecordRemoval(const std::string& path, const ChangeOrder& order, bool unsent) {
  std::lock_guard<std::mutex> g(lock_);
  Removal r;
  r.entry.order = order;
  r.entry.seq = ++seq_;
  r.entry.unsent = unsent;
  // The age limit counts from this store's own clock at recording, not from the order's time,
  // which may come from another host's clock.
  r.at = NowMs();
  if (order.host == hostId_) lastTime_ = std::max(lastTime_, order.time);
  else peerTime_ = std::max(peerTime_, order.time);
  entries_.erase(path);
  removed_[path] = r;
  Exec("BEGIN;");
  DeleteRow("DELETE FROM shareorder WHERE orderpath = ?;", path);
  SaveRemoval(path, r);
  SaveMeta("seq", seq_);
  SaveMeta("time", lastTime_);
  SaveMeta("peertime", peerTime_);
  // Runs inside the transaction so that its deletions are committed together with the new row. The
  // new removal already counts towards the limit.
  LimitRemovals();
  Exec("COMMIT;");
  return r.entry.seq;
}

bool ChangeOrders::RemovalOf(const std::string& path, Entry* out) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = removed_.find(path);
  if (it == removed_.end()) return false;
  if (out) *out = it->second.entry;
  return true;
}

// Returns the removals numbered strictly above seq, oldest first. The map is not kept in sequence
// order, hence the sort.
std::vector<std::pair<std::string, ChangeOrders::Entry>> ChangeOrders::RemovalsAfter(std::uint64_t seq) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::pair<std::string, Entry>> out;
  for (auto& r : removed_)
    if (r.second.entry.seq > seq) out.emplace_back(r.first, r.second.entry);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
  return out;
}

// Deletes rows only. The caller holds lock_ and takes the same removals out of removed_.
void ChangeOrders::DropRemovalRows(std::uint64_t seq) {
  if (!db_) return;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "DELETE FROM shareremoved WHERE removedseq <= ?;", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, S(seq));
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
}

// Drops the removals up to and including seq; what is left is just what RemovalsAfter returns for
// the same seq.
void ChangeOrders::DropRemovals(std::uint64_t seq) {
  std::lock_guard<std::mutex> g(lock_);
  bool any = false;
  for (auto it = removed_.begin(); it != removed_.end();) {
    if (it->second.entry.seq <= seq) {
      it = removed_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (any) DropRemovalRows(seq);
}

std::size_t ChangeOrders::RemovalCount() {
  std::lock_guard<std::mutex> g(lock_);
  return removed_.size();
}

// The new limits apply at once to the removals already held, not just to later ones.
void ChangeOrders::SetRemovalLimits(std::size_t count, std::uint64_t ageMs) {
  std::lock_guard<std::mutex> g(lock_);
  removalCount_ = count;
  removalAgeMs_ = ageMs;
  LimitRemovals();
}

// Caller holds lock_. Removals past the age limit go first, then the lowest numbered ones until
// removalCount_ are left.
void ChangeOrders::LimitRemovals() {
  if (removed_.empty()) return;
  const std::uint64_t now = NowMs();
  std::vector<std::pair<std::uint64_t, std::string>> bySeq;
  bySeq.reserve(removed_.size());
  for (auto it = removed_.begin(); it != removed_.end();) {
    // Too old (or recorded under a clock far ahead of this one's now).
    if (now > it->second.at && now - it->second.at > removalAgeMs_) {
      DeleteRow("DELETE FROM shareremoved WHERE removedpath = ?;", it->first);
      it = removed_.erase(it);
      continue;
    }
    bySeq.emplace_back(it->second.entry.seq, it->first);
    ++it;
  }
  if (bySeq.size() <= removalCount_) return;
  std::sort(bySeq.begin(), bySeq.end());
  const std::size_t excess = bySeq.size() - removalCount_;
  // Sequence numbers are unique, so one DELETE up to the last excess number matches the loop
  // below. With 3, 4, 8, 9 and 12 and a limit of 3 the excess is 2, and the rows up to 4 go.
  DropRemovalRows(bySeq[excess - 1].first);
  for (std::size_t i = 0; i < excess; ++i) removed_.erase(bySeq[i].second);
}

std::uint64_t ChangeOrders::Seq() {
  std::lock_guard<std::mutex> g(lock_);
  return seq_;
}

// The mark counts only for the peer id it was made with. Another store answering under the same
// host name gets 0, as if nothing had been agreed with it.
std::uint64_t ChangeOrders::Agreed(const std::string& host, std::uint64_t peerId) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = agreed_.find(host);
  return it == agreed_.end() || it->second.peer != peerId ? 0 : it->second.seq;
}

// The mark whatever peer it belongs to, for callers that have no peer id at hand.
std::uint64_t ChangeOrders::MarkOf(const std::string& host) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = agreed_.find(host);
  return it == agreed_.end() ? 0 : it->second.seq;
}

// For the same peer a mark only moves forward; for a new peer id it is replaced, even by a lower
// one. With 20 held for peer 5, setting 12 for peer 5 changes nothing, while 12 for peer 6 is
// stored.
void ChangeOrders::SetAgreed(const std::string& host, std::uint64_t seq, std::uint64_t peerId) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = agreed_.find(host);
  if (it != agreed_.end() && it->second.peer == peerId && seq <= it->second.seq) return;
  Mark& mark = agreed_[host];
  mark.seq = seq;
  mark.peer = peerId;
  SaveAgreed(host, mark);
}

// Moves the mark only if it still stands at from, so a mark changed in between is left alone. The
// peer id stays as it was.
void ChangeOrders::AdvanceAgreed(const std::string& host, std::uint64_t from, std::uint64_t to) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = agreed_.find(host);
  if (it == agreed_.end() || it->second.seq != from || to <= from) return;
  it->second.seq = to;
  SaveAgreed(host, it->second);
}

// Sequence numbers up to this one are agreed with each host that has a mark; a host without one is
// not considered. No marks at all give 0, which lies below every recorded number, so DropRemovals
// would drop nothing for it.
std::uint64_t ChangeOrders::LowestAgreed() {
  std::lock_guard<std::mutex> g(lock_);
  if (agreed_.empty()) return 0;
  std::uint64_t low = UINT64_MAX;
  for (auto& a : agreed_) low = std::min(low, a.second.seq);
  return low;
}

}  // namespace KVD
}  // namespace QVN
