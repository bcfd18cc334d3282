#include "qvn/timer_thread.h"

#include <thread>

namespace QVN {

CTimerThread::CTimerThread(std::chrono::microseconds tick) : tick_(tick) {}

CTimerThread::~CTimerThread() {
  Stop();
  std::lock_guard<std::recursive_mutex> lock(table_mutex_);
  for (auto& kv : table_) delete kv.second;
  table_.clear();
  for (EvLstnrCtr* e : pending_) delete e;
  pending_.clear();
}

std::uint32_t CTimerThread::AddListener(TimerEventsListener* listener, std::int32_t ticks,
                                        bool repeat) {
  std::int32_t id;
  {
    std::lock_guard<std::mutex> lock(id_mutex_);
    id = ++last_id_;
    if (id <= 0) id = last_id_ = 1;  // 0 is never issued
  }
  auto* entry = new EvLstnrCtr(listener, ticks, repeat, static_cast<std::uint32_t>(id));
  std::lock_guard<std::recursive_mutex> lock(table_mutex_);
  if (in_tick_) {
    // Called from a callback: inserting now could rehash the table under the
    // running tick's iteration, so the entry joins after the tick.
    pending_.push_back(entry);
  } else {
    auto old = table_.find(entry->id);
    if (old != table_.end()) {
      delete old->second;
      old->second = entry;
    } else {
      table_.emplace(entry->id, entry);
    }
  }
  return entry->id;
}

void CTimerThread::RemoveListener(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(table_mutex_);
  auto it = table_.find(id);
  if (it != table_.end()) it->second->removed = true;
  for (EvLstnrCtr* e : pending_)
    if (e->id == id) e->removed = true;
}

void CTimerThread::Start() {
  running_.exchange(1);
  CThread::Start();
}

std::int32_t CTimerThread::Stop() {
  std::int32_t old = running_.exchange(0);
  Join();
  return old;
}

std::uint32_t CTimerThread::Run() {
  using clock = std::chrono::steady_clock;
  auto wait = tick_;
  while (running_.load()) {
    std::this_thread::sleep_for(wait);
    auto t1 = clock::now();
    Tick();
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - t1);
    // Corrected only for the tick's own time; an overrun is followed at once
    // by the next tick, and missed beats are not made up.
    wait = elapsed > tick_ ? std::chrono::microseconds(0) : tick_ - elapsed;
  }
  return 0;
}

void CTimerThread::Tick() {
  std::lock_guard<std::recursive_mutex> lock(table_mutex_);
  in_tick_ = true;
  for (auto it = table_.begin(); it != table_.end();) {
    EvLstnrCtr* e = it->second;
    if (!e->removed && --e->countdown == 0) {
      if (e->repeat) e->countdown = e->period;
      try {
        e->listener->OnTimer(e->id);
      } catch (...) {
        // Listeners catch their own failures; one that escapes does not stop the timer.
      }
      if (!e->repeat) {
        delete e;
        it = table_.erase(it);
        continue;
      }
    }
    if (e->removed) {
      delete e;
      it = table_.erase(it);
      continue;
    }
    ++it;
  }
  in_tick_ = false;
  for (EvLstnrCtr* e : pending_) {
    if (e->removed) {
      delete e;
    } else {
      table_.emplace(e->id, e);
    }
  }
  pending_.clear();
}

}  // namespace QVN
