/*
 * Counts down watches on packets and reports those that run out. Two maps keyed by sequence
 * number, one for each direction, own their heap entries and have a lock each; the keep-alive
 * count has a third. A new watch gets the full tick count, a refresh restores it, and each check
 * lowers it and hands entries that reach zero to the handler. Refresh and Remove also restart the
 * keep-alive count, before they take the map's lock.
 */
#include "watchdog.h"

#include <algorithm>

namespace QVN {
namespace TRANSFERLIB {

// Counts below 1 become 1. A watch that started at 0 would go to -1 on the first check, miss the
// test for zero and not expire.
TimePacketWatchDog::TimePacketWatchDog(TimePacketWatchDogHandler* handler, std::int32_t timeoutTicks,
                                       std::int32_t keepAliveTicks)
    : outgoing_(16), incoming_(16), handler_(handler),
      timeout_ticks_(std::max<std::int32_t>(1, timeoutTicks)),
      keepalive_ticks_(std::max<std::int32_t>(1, keepAliveTicks)),
      keepalive_count_(keepalive_ticks_) {
  outgoing_.max_load_factor(1.0f);
  incoming_.max_load_factor(1.0f);
}

TimePacketWatchDog::~TimePacketWatchDog() { Clear(); }

// A second watch under the same number replaces the first, which is deleted without a report.
void TimePacketWatchDog::Add(Map& map, std::mutex& lock, std::uint64_t seq, std::int32_t type,
                             const std::string& text) {
  auto* entry = new TimeWatchPacket;
  entry->seq = seq;
  entry->type = type;
  entry->text = text;
  entry->ticks = timeout_ticks_;
  std::lock_guard<std::mutex> g(lock);
  auto& slot = map[seq];
  delete slot;
  slot = entry;
}

bool TimePacketWatchDog::Refresh(Map& map, std::mutex& lock, std::uint64_t seq) {
  // Restarted even when the number turns out to be unknown: the refresh itself counts as activity.
  ResetKeepAlive();
  std::lock_guard<std::mutex> g(lock);
  auto it = map.find(seq);
  if (it == map.end()) return false;
  it->second->ticks = timeout_ticks_;
  return true;
}

void TimePacketWatchDog::Remove(Map& map, std::mutex& lock, std::uint64_t seq) {
  ResetKeepAlive();
  std::lock_guard<std::mutex> g(lock);
  auto it = map.find(seq);
  if (it == map.end()) return;
  delete it->second;
  map.erase(it);
}

void TimePacketWatchDog::AddOutgoingPacket(std::uint64_t seq, std::int32_t type, const std::string& text) {
  Add(outgoing_, outgoing_lock_, seq, type, text);
}
bool TimePacketWatchDog::RefreshOutgoingPacket(std::uint64_t seq) { return Refresh(outgoing_, outgoing_lock_, seq); }
void TimePacketWatchDog::RemoveOutgoingPacket(std::uint64_t seq) { Remove(outgoing_, outgoing_lock_, seq); }
// Find and erase share one lock, so when this races with a timeout check, just one of them gets
// the entry.
bool TimePacketWatchDog::DropOutgoingPacket(std::uint64_t seq) {
  std::lock_guard<std::mutex> g(outgoing_lock_);
  auto it = outgoing_.find(seq);
  if (it == outgoing_.end()) return false;
  delete it->second;
  outgoing_.erase(it);
  return true;
}

bool TimePacketWatchDog::RestartOutgoingPacket(std::uint64_t seq) {
  std::lock_guard<std::mutex> g(outgoing_lock_);
  auto it = outgoing_.find(seq);
  if (it == outgoing_.end()) return false;
  it->second->ticks = timeout_ticks_;
  return true;
}
void TimePacketWatchDog::AddIncomingPacket(std::uint64_t seq, std::int32_t type, const std::string& text) {
  Add(incoming_, incoming_lock_, seq, type, text);
}
bool TimePacketWatchDog::RefreshIncomingPacket(std::uint64_t seq) { return Refresh(incoming_, incoming_lock_, seq); }
void TimePacketWatchDog::RemoveIncomingPacket(std::uint64_t seq) { Remove(incoming_, incoming_lock_, seq); }

void TimePacketWatchDog::ClearMap(Map& map, std::mutex& lock) {
  std::lock_guard<std::mutex> g(lock);
  for (auto& kv : map) delete kv.second;
  map.clear();
}

void TimePacketWatchDog::Clear() {
  ClearMap(outgoing_, outgoing_lock_);
  ClearMap(incoming_, incoming_lock_);
}

std::vector<TimePacketWatchDog::TimeWatchPacket> TimePacketWatchDog::TakeOutgoing(std::int32_t type) {
  std::vector<TimeWatchPacket> taken;
  {
    std::lock_guard<std::mutex> g(outgoing_lock_);
    for (auto& kv : outgoing_) {
      // Copied because the entry is deleted next; entries of other types are dropped unreported.
      if (kv.second->type == type) taken.push_back(*kv.second);
      delete kv.second;
    }
    outgoing_.clear();
  }
  ClearMap(incoming_, incoming_lock_);
  // The hash map yields no useful order, so the copies are sorted here, after the lock is
  // released.
  std::sort(taken.begin(), taken.end(),
            [](const TimeWatchPacket& a, const TimeWatchPacket& b) { return a.seq < b.seq; });
  return taken;
}

bool TimePacketWatchDog::HasOutgoing(std::uint64_t seq) {
  std::lock_guard<std::mutex> g(outgoing_lock_);
  return outgoing_.count(seq) != 0;
}

// The handler runs with the map's lock held, so it must not call watchdog methods that use the
// same map. A watch of 3 ticks goes to 2, 1 and 0, and the third check reports it.
void TimePacketWatchDog::Check(Map& map, std::mutex& lock, bool outgoing) {
  std::lock_guard<std::mutex> g(lock);
  std::vector<Map::iterator> expired;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (--it->second->ticks == 0) expired.push_back(it);
  }
  // Erasing waits for this second pass so the loop above does not step on from an erased iterator;
  // erasing one entry leaves the other stored iterators valid.
  for (auto it : expired) {
    TimeWatchPacket* e = it->second;
    if (handler_) {
      if (outgoing)
        handler_->OnOutgoingPacketTimeout(e->seq, e->type, e->text);
      else
        handler_->OnIncomingPacketTimeout(e->seq, e->type, e->text);
    }
    delete e;
    map.erase(it);
  }
}

void TimePacketWatchDog::CheckOutgoingPackets() { Check(outgoing_, outgoing_lock_, true); }
void TimePacketWatchDog::CheckIncomingPackets() { Check(incoming_, incoming_lock_, false); }

// With keepalive_ticks_ 3, successive calls return 2, 1 and 0, and the call that returns 0 sets
// the count back to 3.
std::int32_t TimePacketWatchDog::CheckKeepAlive() {
  std::lock_guard<std::mutex> g(keepalive_lock_);
  std::int32_t c = keepalive_count_;
  keepalive_count_ = c - 1;
  if (c <= 1) keepalive_count_ = keepalive_ticks_;
  return c - 1;
}

void TimePacketWatchDog::ResetKeepAlive() {
  std::lock_guard<std::mutex> g(keepalive_lock_);
  keepalive_count_ = keepalive_ticks_;
}

std::size_t TimePacketWatchDog::OutgoingCount() {
  std::lock_guard<std::mutex> g(outgoing_lock_);
  return outgoing_.size();
}
std::size_t TimePacketWatchDog::IncomingCount() {
  std::lock_guard<std::mutex> g(incoming_lock_);
  return incoming_.size();
}

}  // namespace TRANSFERLIB
}  // namespace QVN
