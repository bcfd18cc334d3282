// I/O service threads and their pool.
#include <iostream>
#include <vector>

#include "internal.h"

namespace QVN {
namespace TLI {

IOServiceThread::IOServiceThread() : QVN::CQueueThread("") {}

IOServiceThread::~IOServiceThread() = default;

// Work has to be on the service before this message is handled, because run() returns at once when
// there is none.
void IOServiceThread::RunService() { Push(new CRunServiceMessage()); }

// The event lives on this stack, and the message sets it from its destructor, so the wait must not
// be cut short.
void IOServiceThread::JoinService() {
  QVN::CEvent done;
  Push(new CJoinServiceMessage(&done));
  done.Wait();
}

void IOServiceThread::OnMessage(QVN::CMessage* message) {
  // A join message needs no handling: its effect comes from being destroyed afterwards.
  if (message->GetId() != kRunServiceMessage) return;
  // Handlers catch their own errors; whatever still escapes a handler ends
  // this run only, so that the thread stays usable.
  for (;;) {
    try {
      service_.run();
      break;
    } catch (const std::exception& e) {
      Log(std::string("I/O thread: unexpected error in a completion handler: ") + e.what());
    } catch (...) {
      Log("I/O thread: unexpected error in a completion handler");
    }
  }
  // A run that ended for lack of work leaves the service stopped; without the restart the next
  // run() would return immediately.
  service_.restart();
}

IOServiceThreadsPool::~IOServiceThreadsPool() {
  StopAll();
}

IOServiceThread* IOServiceThreadsPool::Acquire() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!idle_.empty()) {
    auto it = idle_.begin();
    IOServiceThread* thread = it->first;
    // The entry is copied before the erase, which invalidates the iterator and drops the idle
    // map's reference to the thread.
    busy_.emplace(it->first, it->second);
    idle_.erase(it);
    return thread;
  }
  auto thread = std::make_shared<IOServiceThread>();
  thread->Start();
  busy_.emplace(thread.get(), thread);
  return thread.get();
}

void IOServiceThreadsPool::GiveBack(IOServiceThread* thread) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = busy_.find(thread);
  // A thread given back twice, or after StopAll has emptied the maps, is ignored.
  if (it == busy_.end()) return;
  idle_.emplace(it->first, it->second);
  busy_.erase(it);
}

void IOServiceThreadsPool::StopAll() {
  std::vector<IOServiceThreadPtr> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!busy_.empty())
      Log("transport factory released while " + std::to_string(busy_.size()) +
          " I/O thread(s) are still in use; stopping them");
    for (auto& entry : busy_) {
      entry.second->Abort();
      threads.push_back(entry.second);
    }
    for (auto& entry : idle_) threads.push_back(entry.second);
    busy_.clear();
    idle_.clear();
  }
  // The threads are stopped with the lock free, so that a GiveBack coming in meanwhile is not
  // blocked; it finds nothing and returns.
  for (auto& thread : threads) thread->Stop(false, false);
}

std::size_t IOServiceThreadsPool::IdleCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return idle_.size();
}

std::size_t IOServiceThreadsPool::BusyCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return busy_.size();
}

}  // namespace TLI
}  // namespace QVN
