// The turns of the scanning service's scans (the data requests and the proceeded objects'
// scan stage): at most "ScanWorkers" are scanned at once (0: as many as the engine clients,
// "RpcSEClients", 4 to 32), the others wait for their turn in arrival order, at most
// "ScanQueueLength" of them (1000; 0: none waits), each at most "ScanQueueTimeout" seconds
// (60; 0: 60). The waiting ones take their turns in a fair queue: by size class (below
// "ScanSmallObjectKB", 1024; below "ScanLargeObjectKB", 32768; larger) in rotation, and in
// each class by account (the data's source) in rotation, so that one account's load, or
// many medium or large objects, delay a small object by at most one turn; a medium or large
// object never takes the last free turn. A request that finds the queue full, or whose wait runs out, is answered
// RPC_E_SERVERCALL_RETRYLATER at once: the service is busy, not broken, and the filters
// tell their clients to try again later. The settings are read at most once a second (a
// read is a store round trip); one that cannot be read (an older store) has its default.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <string>

#include <sys/stat.h>

#include "com/remote.h"
#include "guard.h"
#include "records/data_info.h"
#include "scanservice/app_settings.h"
#include "win/utf8.h"

namespace scansvc {

class CScanTurns {
 public:
  // The size classes of the fair queue: small objects (a page, a mail, a small file), medium
  // ones and large ones. Below the bounds of "ScanSmallObjectKB" and "ScanLargeObjectKB".
  enum SizeClass { kSmall = 0, kMedium = 1, kLarge = 2, kClasses = 3 };

  static CScanTurns& Get() {
    static CScanTurns* turns = new CScanTurns;  // lives as long as the process
    return *turns;
  }

  SizeClass ClassOf(std::uint64_t size) {
    std::lock_guard<std::mutex> lk(mu_);
    return size < smallBytes_ ? kSmall : size < largeBytes_ ? kMedium : kLarge;
  }

  // True with a turn taken (give it back with Leave(cls)); false when the service is busy.
  // The waiting requests take their turns fairly: the size classes in rotation, and in each
  // class the accounts (the data's source) in rotation, each account's requests in arrival
  // order; medium and large objects never hold the last free turn, so a small one finds it.
  bool Enter(const std::u16string& account = std::u16string(), std::uint64_t size = 0) {
    Refresh();
    const SizeClass cls = ClassOf(size);
    std::unique_lock<std::mutex> lk(mu_);
    if (waitingCount_ == 0 && MayRun(cls)) {
      Start(cls);
      return true;
    }
    if (waitingCount_ >= queueLength_) return Busy(lk, u"the queue of requests waiting for a scan is full");
    const std::uint64_t ticket = ++tickets_;
    Class& c = classes_[cls];
    auto& line = c.accounts[account];
    if (line.empty()) c.rotation.push_back(account);
    line.push_back(ticket);
    ++waitingCount_;
    // Each waiter sleeps on a condition of its own, woken when its ticket is granted: a
    // turn given back wakes the one request that takes it, not every waiting one.
    std::condition_variable mine;
    sleepers_[ticket] = &mine;
    Dispatch();
    const auto since = std::chrono::steady_clock::now();
    bool got;
    {
      // The wait holds none of the connection's serving places: the requests that came
      // after this one over the same connection reach this queue, which orders them, instead
      // of waiting in the connection's own queue in arrival order behind every large object.
      const vxl::com::ServingWaitScope serving;
      got = mine.wait_for(lk, std::chrono::seconds(waitSeconds_), [&] { return granted_.count(ticket) != 0; });
    }
    sleepers_.erase(ticket);
    if (!got) {
      // Not granted: out of its account's line (and the account out of the rotation when
      // that was its last request).
      auto it = c.accounts.find(account);
      if (it != c.accounts.end()) {
        auto& q = it->second;
        for (auto t = q.begin(); t != q.end(); ++t)
          if (*t == ticket) {
            q.erase(t);
            --waitingCount_;
            break;
          }
        if (q.empty()) {
          c.accounts.erase(it);
          for (auto r = c.rotation.begin(); r != c.rotation.end(); ++r)
            if (*r == account) {
              c.rotation.erase(r);
              break;
            }
        }
      }
      Dispatch();
      return Busy(lk, u"a request waited for its scan longer than ScanQueueTimeout");
    }
    granted_.erase(ticket);
    if (IsLogLevelEnabled3()) {
      // How long the request waited for its turn, and for how many others: where a check's
      // time goes while others are scanned.
      const long long waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
      const std::string text = "CVXLScanServiceObj: a request of " + std::to_string(size) + " bytes (" +
                               kClassNames[cls] + ") took its scan turn after " + std::to_string(waited) + " ms (" +
                               std::to_string(running_) + " scanned, " + std::to_string(waitingCount_) + " waiting).";
      lk.unlock();
      WriteLog3(kObjSource, __LINE__, vxl::FromUtf8(text));
    }
    return true;
  }
  // Requests waiting for their turn.
  std::size_t Waiting() {
    std::lock_guard<std::mutex> lk(mu_);
    return waitingCount_;
  }
  void Leave(SizeClass cls = kSmall) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (running_) --running_;
      if (runningOf_[cls]) --runningOf_[cls];
      Dispatch();
    }
  }

 private:
  struct Class {
    std::map<std::u16string, std::deque<std::uint64_t>> accounts;  // each account's waiting tickets
    std::deque<std::u16string> rotation;                            // accounts with waiting tickets
  };

  // A medium or large object takes a turn only while another one stays free for small
  // objects (with more than one worker): a load of 10 MB mails holds no small one up.
  bool MayRun(SizeClass cls) const {
    if (running_ >= workers_) return false;
    if (cls != kSmall && workers_ > 1 && running_ + 1 >= workers_) return false;
    return true;
  }
  void Start(SizeClass cls) {
    ++running_;
    ++runningOf_[cls];
  }
  // Grants the free turns to the waiting requests, fairly, and wakes each one granted
  // (under mu_).
  void Dispatch() {
    while (waitingCount_ > 0 && running_ < workers_) {
      bool any = false;
      for (int k = 0; k < kClasses; ++k) {
        const int cls = (nextClass_ + k) % kClasses;
        Class& c = classes_[cls];
        if (c.rotation.empty() || !MayRun(static_cast<SizeClass>(cls))) continue;
        const std::u16string account = c.rotation.front();
        c.rotation.pop_front();
        auto it = c.accounts.find(account);
        const std::uint64_t ticket = it->second.front();
        it->second.pop_front();
        if (it->second.empty())
          c.accounts.erase(it);
        else
          c.rotation.push_back(account);  // its next request waits for the others' turns
        --waitingCount_;
        Start(static_cast<SizeClass>(cls));
        granted_.insert(ticket);
        auto sleeper = sleepers_.find(ticket);
        if (sleeper != sleepers_.end()) sleeper->second->notify_one();
        nextClass_ = (cls + 1) % kClasses;
        any = true;
        break;
      }
      if (!any) break;
    }
  }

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
    const std::uint64_t small = std::uint64_t(Read(s.ScanSmallObjectKB, 1024)) << 10;
    std::uint64_t large = std::uint64_t(Read(s.ScanLargeObjectKB, 32768)) << 10;
    if (large < small) large = small;
    {
      std::lock_guard<std::mutex> lk(mu_);
      workers_ = workers;
      queueLength_ = length;
      waitSeconds_ = wait;
      smallBytes_ = small;
      largeBytes_ = large;
      Dispatch();  // more workers: waiting requests may go
    }
  }
  bool Busy(std::unique_lock<std::mutex>& lk, const char16_t* why) {
    const auto now = std::chrono::steady_clock::now();
    const bool log = now >= nextBusyLog_;
    if (log) nextBusyLog_ = now + std::chrono::seconds(1);
    const std::size_t running = running_, waiting = waitingCount_;
    lk.unlock();
    if (log)
      LogError(kObjSource, __LINE__,
                        u"CVXLScanServiceObj: " + std::u16string(why) + u" (" +
                            vxl::FromUtf8(std::to_string(running)) + u" scanned, " +
                            vxl::FromUtf8(std::to_string(waiting)) +
                            u" waiting); the request is answered busy, to be tried again later.");
    return false;
  }

  static constexpr const char* kClassNames[kClasses] = {"small", "medium", "large"};

  std::mutex mu_;
  std::map<std::uint64_t, std::condition_variable*> sleepers_;  // waiting tickets' conditions
  Class classes_[kClasses];
  std::set<std::uint64_t> granted_;  // tickets given a turn, not yet taken up by their waiter
  std::size_t waitingCount_ = 0;
  int nextClass_ = 0;
  std::uint32_t runningOf_[kClasses] = {0, 0, 0};
  std::uint64_t tickets_ = 0;
  std::uint32_t running_ = 0;
  std::uint64_t smallBytes_ = 1ull << 20;
  std::uint64_t largeBytes_ = 32ull << 20;
  std::uint32_t workers_ = 8;
  std::uint32_t queueLength_ = 1000;
  std::uint32_t waitSeconds_ = 60;
  std::chrono::steady_clock::time_point nextRead_{};
  std::chrono::steady_clock::time_point nextBusyLog_{};
};

// The account and the size of a data request, for its place in the queue: the data's
// source (none: one account of its own), and the bytes of the buffer or of the named file
// (its name as the request brings it: UTF-16, ended by a NUL character).
inline std::u16string TurnAccount(const VXLCORE::ScanDataInfo& info) {
  try {
    if (info.IsPresent(VXLCORE::sdpDataSource)) return info.GetValue<VXLCORE::sdpDataSource>();
  } catch (...) {
  }
  return std::u16string();
}
inline std::uint64_t TurnSize(const void* data, std::uint64_t size, bool as_path) {
  if (!as_path) return size;
  if (!data) return 0;
  const std::u16string path(static_cast<const char16_t*>(data));
  struct stat st {};
  if (!path.empty() && ::stat(vxl::ToUtf8(path).c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
  return 0;
}

// A turn held for the scope of one data request.
class CScanTurn {
 public:
  // account: the data's source; size: the object's bytes.
  explicit CScanTurn(const std::u16string& account = std::u16string(), std::uint64_t size = 0)
      : cls_(CScanTurns::Get().ClassOf(size)), held_(CScanTurns::Get().Enter(account, size)) {}
  ~CScanTurn() {
    if (held_) CScanTurns::Get().Leave(cls_);
  }
  CScanTurn(const CScanTurn&) = delete;
  CScanTurn& operator=(const CScanTurn&) = delete;
  bool held() const { return held_; }

 private:
  CScanTurns::SizeClass cls_;
  bool held_;
};

}  // namespace scansvc
