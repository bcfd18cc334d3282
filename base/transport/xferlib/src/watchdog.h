// Tick-driven watches of one session: requests sent and not yet answered,
// multi-fragment messages still arriving, and the silence before the next
// keep-alive probe. It has no thread: the session calls the checks once per
// tick and gets expiries back through the handler.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace QVN {
namespace TRANSFERLIB {

class TimePacketWatchDogHandler {
 public:
  virtual ~TimePacketWatchDogHandler() {}
  virtual void OnOutgoingPacketTimeout(std::uint64_t seq, std::int32_t type, const std::string& text) = 0;
  virtual void OnIncomingPacketTimeout(std::uint64_t seq, std::int32_t type, const std::string& text) = 0;
  virtual void OnCheckKeepAlive() = 0;
};

class TimePacketWatchDog {
 public:
  struct TimeWatchPacket {
    virtual ~TimeWatchPacket() {}
    std::uint64_t seq = 0;
    std::int32_t type = 0;
    std::string text;
    std::int32_t ticks = 0;
  };

  // timeoutTicks: ticks of a watch; keepAliveTicks: silence before a probe.
  TimePacketWatchDog(TimePacketWatchDogHandler* handler, std::int32_t timeoutTicks = 60,
                     std::int32_t keepAliveTicks = 60);
  ~TimePacketWatchDog();
  TimePacketWatchDog(const TimePacketWatchDog&) = delete;
  TimePacketWatchDog& operator=(const TimePacketWatchDog&) = delete;

  void AddOutgoingPacket(std::uint64_t seq, std::int32_t type, const std::string& text);
  bool RefreshOutgoingPacket(std::uint64_t seq);
  // Sets an existing outgoing watch back to its full count, without counting
  // as activity for the keep-alive; false when there is none.
  bool RestartOutgoingPacket(std::uint64_t seq);
  // Removes an outgoing watch without counting as activity; true when this
  // call removed it (so no one else will report it).
  bool DropOutgoingPacket(std::uint64_t seq);
  void RemoveOutgoingPacket(std::uint64_t seq);
  void AddIncomingPacket(std::uint64_t seq, std::int32_t type, const std::string& text);
  bool RefreshIncomingPacket(std::uint64_t seq);
  void RemoveIncomingPacket(std::uint64_t seq);

  // Drops every watch without reporting.
  void Clear();
  // Drops every watch and returns the outgoing ones of the given type (in
  // key order), so the session can answer the requests still waiting.
  std::vector<TimeWatchPacket> TakeOutgoing(std::int32_t type);
  bool HasOutgoing(std::uint64_t seq);

  void CheckOutgoingPackets();
  void CheckIncomingPackets();
  // Ticks left before a keep-alive probe; 0 means one is due (and restarts the count).
  std::int32_t CheckKeepAlive();
  void ResetKeepAlive();

  std::size_t OutgoingCount();
  std::size_t IncomingCount();

 private:
  using Map = std::unordered_map<std::uint64_t, TimeWatchPacket*>;
  void Add(Map& map, std::mutex& lock, std::uint64_t seq, std::int32_t type, const std::string& text);
  bool Refresh(Map& map, std::mutex& lock, std::uint64_t seq);
  void Remove(Map& map, std::mutex& lock, std::uint64_t seq);
  void Check(Map& map, std::mutex& lock, bool outgoing);
  static void ClearMap(Map& map, std::mutex& lock);

  Map outgoing_;
  std::mutex outgoing_lock_;
  Map incoming_;
  std::mutex incoming_lock_;
  TimePacketWatchDogHandler* handler_;
  const std::int32_t timeout_ticks_;
  const std::int32_t keepalive_ticks_;
  std::int32_t keepalive_count_;
  std::mutex keepalive_lock_;
};

}  // namespace TRANSFERLIB
}  // namespace QVN
