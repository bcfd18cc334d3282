// What the components host and the requests queue share on top of the
// support library's bus connector (tvk::singleton<CMBConnectorImpl>) and its
// trace (IsLogLevelEnabledN, WriteLogN, CTraceScope): the texts of caught
// exceptions, a keep-alive answer, the group checks of a settings storage and
// the statistics publisher.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counters/statman.h"
#include "msgbus/msgbus.h"
#include "support/kvd_ptr.h"
#include "support/mb_connector.h"
#include "support/mb_settings.h"
#include "support/trace.h"

namespace vxlhost {

// The keep-alive period the hosting processes ask of the store, in seconds.
constexpr std::uint32_t kKeepAlivePeriod = 60;

// A narrow (UTF-8) text such as an exception's what() as a trace text.
std::u16string Wide(const std::string& text);
// Writes text at the error level when that level is on.
void TraceError(const char16_t* file, int line, const std::u16string& text);

// Answers the store's keep-alive question with the given test.
class CKeepAliveAnswer : public QVN::MB::KeepAliveHandler {
 public:
  explicit CKeepAliveAnswer(std::function<bool()> alive) : alive_(std::move(alive)) {}
  bool IsAlive() override { return alive_ ? alive_() : true; }

 private:
  std::function<bool()> alive_;
};

// The support library's listed-group look-ups (support/mb_settings.h).
using ::HasChildGroup;
using ::OpenChildGroup;

// Statistics variables whose values reach the store off the caller's thread.
// Set() feeds the counting rules at once (they are kept in this process) and
// leaves the value for the publisher's thread, which sets each variable in the
// store to its latest value. A slow or absent store never holds up a caller;
// values that change faster than the store answers are coalesced.
class CStatisticsPublisher {
 public:
  explicit CStatisticsPublisher(std::size_t slots);
  ~CStatisticsPublisher();
  CStatisticsPublisher(const CStatisticsPublisher&) = delete;
  CStatisticsPublisher& operator=(const CStatisticsPublisher&) = delete;

  // Binds the slots (an empty holder publishes nothing) and starts the thread.
  void Bind(std::vector<CKVDPtr<QVN::statman::StatisticsVariable>> variables);
  // Publishes what is still pending, ends the thread and releases the variables.
  void Unbind();
  void Set(std::size_t slot, std::uint32_t value);
  bool IsBound(std::size_t slot);

 private:
  struct Slot {
    CKVDPtr<QVN::statman::StatisticsVariable> variable;
    std::uint32_t value = 0;
    bool pending = false;
  };
  void Main();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vxlhost
