/*
 * Remembers verdicts by URL and client, and drops them all together instead of one by one. Lookups
 * share lock_, a store holds it upgradable until it has to write, and a timer event, a full cache
 * or Invalidate empties the map under exclusive ownership. A failed lookup is logged and looks
 * like a miss, and a failed store is logged and dropped, so callers simply scan again. StartReset
 * gives the timer its listener, and free takes it away before stopping the thread.
 */
#include "state_cache.h"

#include <boost/thread/locks.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>

#include "settings.h"
#include "support/trace.h"

namespace utils {

namespace {
const char16_t kSource[] = u".\\StateCache.cpp";

// The timer's heartbeat: one second; VXL_WEBGATE_TICK_MS shortens it (tests).
std::chrono::microseconds TimerTick() {
  if (const char* t = std::getenv("VXL_WEBGATE_TICK_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(t, &end, 10);
    // The whole text must be a number from 1 to 60000: "250" gives 250 ms, while "250ms" leaves
    // text over and gives the full second.
    if (end != t && *end == 0 && ms > 0 && ms <= 60000) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(1);
}
}  // namespace

CStateCache::CStateCache() = default;

CStateCache::~CStateCache() {
  // Stopped before the members go: lock_ is declared after timer_ and so is destroyed first, and a
  // timer event needs it.
  if (timer_) timer_->Stop();
}

void CStateCache::init() {
  CTraceScope scope(kSource, __LINE__, u"utils::CStateCache::init");
  try {
    SetMaxEntries(webgate::Settings().CacheMaxEntries());
    // If the period cannot be read, this throws before a timer exists; the cache then still works,
    // bounded by the cap set above.
    StartReset(webgate::Settings().ResetCachePeriodInSec());
  } catch (const std::exception& e) {
    webgate::LogPlain(0, kSource, __LINE__, e.what());
  } catch (...) {
    webgate::LogPlain(0, kSource, __LINE__, "Unknown fatal error!");
  }
}

void CStateCache::StartReset(std::uint32_t period) {
  if (!timer_) timer_ = std::make_unique<QVN::CTimerThread>(TimerTick());
  // A period beyond the counter's range never comes round.
  const std::int32_t ticks = period > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(period);
  // The period counts ticks, so 600 is ten minutes at the normal heartbeat but one minute at 100
  // ms.
  listener_id_ = static_cast<std::int32_t>(timer_->AddListener(this, ticks, true));
  timer_->Start();
}

void CStateCache::free() {
  CTraceScope scope(kSource, __LINE__, u"utils::CStateCache::free");
  try {
    if (!timer_) return;
    // lock_ is not held here, so a timer event already under way can still take it and finish.
    if (listener_id_ != -1) timer_->RemoveListener(static_cast<std::uint32_t>(listener_id_));
    listener_id_ = -1;
    timer_->Stop();
  } catch (const std::exception& e) {
    webgate::LogPlain(0, kSource, __LINE__, e.what());
  } catch (...) {
    webgate::LogPlain(0, kSource, __LINE__, "Unknown fatal error!");
  }
}

bool CStateCache::Quiet() const {
  return std::chrono::steady_clock::now().time_since_epoch().count() < quiet_until_.load();
}

void CStateCache::Invalidate() {
  CTraceScope scope(kSource, __LINE__, u"utils::CStateCache::Invalidate");
  try {
    boost::unique_lock<boost::upgrade_mutex> lk(lock_);
    // Set under the exclusive lock, and set_entry tests it under its own: a store either came
    // earlier and is cleared below, or sees the quiet time and keeps nothing. At one-second ticks
    // this lasts ten seconds.
    quiet_until_ = (std::chrono::steady_clock::now() + TimerTick() * kQuietTicks).time_since_epoch().count();
    ClearLocked();
  } catch (const std::exception& e) {
    webgate::LogPlain(0, kSource, __LINE__, e.what());
  } catch (...) {
    webgate::LogPlain(0, kSource, __LINE__, "Unknown fatal error!");
  }
}

std::int32_t CStateCache::get_state(const std::string& url, const std::string& client) {
  CTraceScope scope(kSource, __LINE__, u"utils::CStateCache::get_state");
  return Lookup(url, client).state;
}

CStateCache::Entry CStateCache::get_entry(const std::string& url, const std::string& client) {
  CTraceScope scope(kSource, __LINE__, u"utils::CStateCache::get_state");
  return Lookup(url, client);
}

CStateCache::Entry CStateCache::Lookup(const std::string& url, const std::string& client) {
  try {
    if (Quiet()) return Entry();
    boost::shared_lock<boost::upgrade_mutex> lk(lock_);
    auto u = entries_.find(url);
    if (u == entries_.end()) return Entry();
    auto c = u->second.find(client);
    if (c == u->second.end()) return Entry();
    // Returned by value, since a reference into the map could dangle once the lock is released.
    return c->second;
  } catch (const std::exception& e) {
    webgate::LogPlain(0, kSource, __LINE__, e.what());
  } catch (...) {
    webgate::LogPlain(0, kSource, __LINE__, "Unknown fatal error!");
  }
  return Entry();
}

void CStateCache::set_state(const std::string& url, const std::string& client, std::int32_t state) {
  // The finding stays empty, which makes OnRequest check a blocked URL again instead of acting on
  // a finding.
  Entry e;
  e.state = state;
  set_entry(url, client, e);
}

void CStateCache::set_entry(const std::string& url, const std::string& client, const Entry& state) {
  CTraceScope scope(kSource, __LINE__, u"utils::CStateCache::set_state");
  try {
    // Only one thread can hold upgrade ownership, so no other store changes the map between the
    // search and the upgrade, and u and c stay valid.
    boost::upgrade_lock<boost::upgrade_mutex> lk(lock_);
    if (Quiet()) return;
    auto u = entries_.find(url);
    if (u != entries_.end()) {
      auto c = u->second.find(client);
      if (c != u->second.end()) {
        if (c->second == state) return;
        boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
        c->second = state;
        return;
      }
    }
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    // Full: emptied, as at a reset.
    if (count_ >= max_entries_.load()) ClearLocked();
    // Searched by key again, as ClearLocked may have invalidated u. With a cap of 100000, the next
    // new pair empties the map and is then its only entry.
    entries_[url][client] = state;
    ++count_;
  } catch (const std::exception& e) {
    webgate::LogPlain(0, kSource, __LINE__, e.what());
  } catch (...) {
    webgate::LogPlain(0, kSource, __LINE__, "Unknown fatal error!");
  }
}

std::int32_t CStateCache::OnTimer(std::uint32_t id) {
  OnTimerEvent(id);
  return 0;
}

void CStateCache::OnTimerEvent(std::uint32_t id) {
  CTraceScope scope(kSource, __LINE__, u"utils::CStateCache::OnTimerEvent");
  try {
    // After free the stored id is -1, so a late event from the removed listener clears nothing.
    if (static_cast<std::int32_t>(id) != listener_id_) return;
    boost::unique_lock<boost::upgrade_mutex> lk(lock_);
    ClearLocked();
  } catch (const std::exception& e) {
    webgate::LogPlain(0, kSource, __LINE__, e.what());
  } catch (...) {
    webgate::LogPlain(0, kSource, __LINE__, "Unknown fatal error!");
  }
}

std::size_t CStateCache::Size() {
  boost::shared_lock<boost::upgrade_mutex> lk(lock_);
  // Counts pairs, unlike entries_.size(): one URL asked for by three clients is three.
  return count_;
}

// The caller must own lock_ exclusively; map and count change together, or the cap would be tested
// against a wrong number.
void CStateCache::ClearLocked() {
  entries_.clear();
  count_ = 0;
}

}  // namespace utils
