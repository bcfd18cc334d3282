// The turns of the scanning service's scans (the data requests and the proceeded objects'
// scan stage): at most "ScanWorkers" are scanned at once (0: as many as the engine clients,
// "RpcSEClients", 4 to 32), the others wait for their turn in arrival order, at most
// "ScanQueueLength" of them (1000; 0: none waits), each at most "ScanQueueTimeout" seconds
// (60; 0: 60). A request that finds the queue full, or whose wait runs out, is answered
// RPC_E_SERVERCALL_RETRYLATER at once: the service is busy, not broken, and the filters
// tell their clients to try again later. The settings are read at most once a second (a
// read is a store round trip); one that cannot be read (an older store) has its default.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "guard.h"
#include "scanservice/app_settings.h"

namespace scansvc {

class CScanTurns {
 public:
  static CScanTurns& Get() {
    static CScanTurns* turns = new CScanTurns;  // lives as long as the process
    return *turns;
  }

  // True with a turn taken (give it back with Leave); false when the service is busy.
  bool Enter() {
    Refresh();
    std::unique_lock<std::mutex> lk(mu_);
    if (running_ < workers_ && waiting_.empty()) {
      ++running_;
      return true;
    }
    if (waiting_.size() >= queueLength_) return Busy(lk, u"the queue of requests waiting for a scan is full");
    const std::uint64_t ticket = ++tickets_;
    waiting_.push_back(ticket);
    const bool got = cv_.wait_for(lk, std::chrono::seconds(waitSeconds_), [&] {
      return running_ < workers_ && waiting_.front() == ticket;
    });
    if (!got) {
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
        if (*it == ticket) {
          waiting_.erase(it);
          break;
        }
      cv_.notify_all();  // the next in line may be first now
      return Busy(lk, u"a request waited for its scan longer than ScanQueueTimeout");
    }
    waiting_.pop_front();
    ++running_;
    cv_.notify_all();
    return true;
  }
  void Leave() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (running_) --running_;
    }
    cv_.notify_all();
  }

 private:
  static std::uint32_t Read(CMBSingleSetting& setting, std::uint32_t fallback) {
    try {
      return setting.GetUInt32();
    } catch (...) {
      return fallback;  // not in this store (an older one): the default
    }
  }
  void Refresh() {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (now < nextRead_) return;
      nextRead_ = now + std::chrono::seconds(1);
    }
    CMBApplicationSettings& s = tvk::singleton<CMBApplicationSettings>::instance();
    std::uint32_t workers = Read(s.ScanWorkers, 0);
    if (workers == 0) workers = std::min<std::uint32_t>(32, std::max<std::uint32_t>(4, Read(s.RpcSEClients, 8)));
    const std::uint32_t length = Read(s.ScanQueueLength, 1000);
    std::uint32_t wait = Read(s.ScanQueueTimeout, 60);
    if (wait == 0 || wait > 3600) wait = 60;
    {
      std::lock_guard<std::mutex> lk(mu_);
      workers_ = workers;
      queueLength_ = length;
      waitSeconds_ = wait;
    }
    cv_.notify_all();  // more workers: waiting requests may go
  }
  bool Busy(std::unique_lock<std::mutex>& lk, const char16_t* why) {
    const auto now = std::chrono::steady_clock::now();
    const bool log = now >= nextBusyLog_;
    if (log) nextBusyLog_ = now + std::chrono::seconds(1);
    const std::size_t running = running_, waiting = waiting_.size();
    lk.unlock();
    if (log)
      LogError(kObjSource, __LINE__,
                        u"CVXLScanServiceObj: " + std::u16string(why) + u" (" +
                            vxl::FromUtf8(std::to_string(running)) + u" scanned, " +
                            vxl::FromUtf8(std::to_string(waiting)) +
                            u" waiting); the request is answered busy, to be tried again later.");
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t tickets_ = 0;
  std::uint32_t running_ = 0;
  std::uint32_t workers_ = 8;
  std::uint32_t queueLength_ = 1000;
  std::uint32_t waitSeconds_ = 60;
  std::chrono::steady_clock::time_point nextRead_{};
  std::chrono::steady_clock::time_point nextBusyLog_{};
};

// A turn held for the scope of one data request.
class CScanTurn {
 public:
  CScanTurn() : held_(CScanTurns::Get().Enter()) {}
  ~CScanTurn() {
    if (held_) CScanTurns::Get().Leave();
  }
  CScanTurn(const CScanTurn&) = delete;
  CScanTurn& operator=(const CScanTurn&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace scansvc
