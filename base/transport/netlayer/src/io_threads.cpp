// The factory's I/O threads.
#include <iterator>
#include <system_error>

#include "internal.h"

namespace QVN {
namespace TLI {

IOServiceThreadsPool::IOServiceThreadsPool(std::size_t kept, std::chrono::milliseconds idle,
                                           std::chrono::milliseconds stuck)
    : kept_(kept == 0 ? 1 : kept), idle_(idle), stuck_(stuck), work_(boost::asio::make_work_guard(service_)) {
  std::lock_guard<std::mutex> guard(lock_);
  while (threads_ < kept_) StartThread();
  watcher_ = std::thread([this] { Watch(); });
}

void IOServiceThreadsPool::Watch() {
  std::unique_lock<std::mutex> guard(lock_);
  std::uint64_t seen = left_;
  bool allBusy = false;
  int idleLooks = 0;
  while (!stopping_) {
    if (idleLooks >= kIdleLooks) {
      // Nothing ran for a while: sleep until a handler starts.
      watcherAsleep_ = true;
      watchWake_.wait(guard, [this] { return stopping_ || busy_ > 0; });
      watcherAsleep_ = false;
      idleLooks = 0;
      allBusy = false;
      seen = left_;
      continue;
    }
    watchWake_.wait_for(guard, stuck_);
    if (stopping_) break;
    // Every thread inside a handler now and at the last look, and none of
    // them returned in between: they are stuck; one more takes the rest.
    const bool now = busy_ > 0 && busy_ >= threads_;
    if (now && allBusy && left_ == seen) StartThread();
    allBusy = now;
    seen = left_;
    idleLooks = busy_ == 0 ? idleLooks + 1 : 0;
  }
}

IOServiceThreadsPool::~IOServiceThreadsPool() { StopAll(); }

void IOServiceThreadsPool::StartThread() {
  // Threads that ended by themselves hold no lock any more: join them here.
  for (auto& t : exited_)
    if (t.joinable()) t.join();
  exited_.clear();
  running_.emplace_back();
  auto self = std::prev(running_.end());
  try {
    *self = std::thread([this, self] { Worker(self); });
  } catch (const std::system_error& e) {
    running_.erase(self);
    Log(std::string("I/O threads: no further thread: ") + e.what());
    return;
  }
  ++threads_;
}

void IOServiceThreadsPool::Enter() {
  std::lock_guard<std::mutex> guard(lock_);
  ++busy_;
  if (watcherAsleep_) watchWake_.notify_one();
}

thread_local IOServiceThreadsPool* IOServiceThreadsPool::current_ = nullptr;

void IOServiceThreadsPool::AboutToBlock() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!stopping_ && busy_ >= threads_) StartThread();
}

void IOServiceThreadsPool::Leave() {
  std::lock_guard<std::mutex> guard(lock_);
  --busy_;
  ++left_;
}

void IOServiceThreadsPool::Worker(std::list<std::thread>::iterator self) {
  for (;;) {
    // Handlers catch their own errors; whatever still escapes one is logged
    // and the thread goes on.
    try {
      service_.run_one_for(idle_);
    } catch (const std::exception& e) {
      Log(std::string("I/O thread: unexpected error in a completion handler: ") + e.what());
    } catch (...) {
      Log("I/O thread: unexpected error in a completion handler");
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Stopping: the handlers still queued (a cancelled timer's, say) run
    // first; the service stops once it has nothing left.
    if (service_.stopped()) break;
    // More threads free than kept (those started for handlers that blocked,
    // now returned): this one ends at once, as every free thread beyond one
    // only takes turns at waiting for completions, each turn a wake-up.
    if (!stopping_ && threads_ - busy_ > kept_) {
      exited_.splice(exited_.end(), running_, self);
      --threads_;
      ended_.notify_all();
      return;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  exited_.splice(exited_.end(), running_, self);
  --threads_;
  ended_.notify_all();
}

void IOServiceThreadsPool::StopAll() {
  std::list<std::thread> threads;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (!stopping_) {
      stopping_ = true;
      work_.reset();
      watchWake_.notify_all();
    }
    // The users have released every object: what is left are handlers of
    // operations that were cancelled. An operation that never ends (an
    // object still held) is cut off after a while.
    if (!ended_.wait_for(guard, kDrainTime, [this] { return threads_ == 0; })) {
      Log("transport factory released while " + std::to_string(busy_) +
          " handler(s) run and operations are still pending; stopping its threads");
      service_.stop();
      ended_.wait(guard, [this] { return threads_ == 0; });
    }
    threads.swap(exited_);
  }
  if (watcher_.joinable()) watcher_.join();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::size_t IOServiceThreadsPool::ThreadCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return threads_;
}

std::size_t IOServiceThreadsPool::BusyCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return busy_;
}

}  // namespace TLI
}  // namespace QVN
