// The callers of one manager waiting for their answers.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "kvd/packets.h"
#include "request_handler.h"

namespace QVN {
namespace MB {

// The waiting callers of one manager, by the sequence number of their request.
class PendingRequests {
 public:
  // Sends under the map's mutex (send gives the sequence number, 0 when it
  // could not send) and waits for the answer. 6 when nothing was sent.
  int Call(const std::function<std::uint64_t()>& send, RequestHandler& handler);
  // Sends and forgets; true when it was sent.
  bool Route(std::uint64_t seq, KVD::Packet* packet);  // true when the number was known
  bool Fail(std::uint64_t seq);
  void FailAll();

 private:
  std::mutex m_;
  std::unordered_map<std::uint64_t, RequestHandler*> map_;
};

}  // namespace MB
}  // namespace QVN
