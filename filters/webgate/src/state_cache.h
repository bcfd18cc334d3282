// The verdict cache: URL -> client address -> verdict, emptied all at once every
// "ResetCachePeriodInSec" seconds by its own timer thread, when it holds its cap of
// entries, and when the scanning service's settings change (Invalidate).
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "qvn/timer_thread.h"
#include "webgate_utils.h"

namespace utils {

class CStateCache : public QVN::TimerEventsListener {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 100000;

  CStateCache();
  ~CStateCache() override;

  // Reads the period (and the cap), registers the reset and starts the timer thread.
  void init();
  // What init does once the settings are read: the reset every period ticks.
  void StartReset(std::uint32_t period);
  // Removes the reset and stops the timer thread; the entries stay.
  void free();
  // A verdict with what the scanning service found (its finding, which it can act on
  // again, and why the object could not be checked, if that was it).
  struct Entry {
    std::int32_t state = Unchecked;
    std::u16string finding;
    std::string unchecked_reason;
    bool operator==(const Entry& o) const {
      return state == o.state && finding == o.finding && unchecked_reason == o.unchecked_reason;
    }
  };
  std::int32_t get_state(const std::string& url, const std::string& client);
  Entry get_entry(const std::string& url, const std::string& client);
  void set_state(const std::string& url, const std::string& client, std::int32_t state);
  void set_entry(const std::string& url, const std::string& client, const Entry& entry);
  std::int32_t OnTimer(std::uint32_t id) override;
  void OnTimerEvent(std::uint32_t id);

  // The settings the verdicts were given under changed: the cache is emptied, and for the
  // next kQuietTicks ticks of its timer (while the scanning service takes the change up)
  // it neither answers nor keeps a verdict.
  static constexpr int kQuietTicks = 10;
  void Invalidate();

  // Entries (URL and client pairs) held.
  std::size_t Size();
  void SetMaxEntries(std::size_t n) { max_entries_ = n ? n : kDefaultMaxEntries; }

 private:
  void ClearLocked();
  Entry Lookup(const std::string& url, const std::string& client);

  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> entries_;
  std::unique_ptr<QVN::CTimerThread> timer_;
  std::atomic<std::int32_t> listener_id_{-1};
  boost::upgrade_mutex lock_;
  std::size_t count_ = 0;
  std::atomic<std::size_t> max_entries_{kDefaultMaxEntries};
  // Until when (steady clock, in its ticks) the cache is quiet after a change.
  std::atomic<std::int64_t> quiet_until_{0};
  bool Quiet() const;
};

}  // namespace utils
