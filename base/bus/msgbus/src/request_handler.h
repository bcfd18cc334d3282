// A caller waiting for the answer to its request.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "kvd/packets.h"

namespace QVN {
namespace MB {

// One caller waiting for its answer. OnResponse is called once, with the answer.
class RequestHandler {
 public:
  explicit RequestHandler(std::function<int(KVD::Packet*)> onPacket) : on_packet_(std::move(onPacket)) {}
  // Null: the request failed or was released.
  void OnResponse(KVD::Packet* packet) {
    int r = 6;
    if (packet && on_packet_) r = on_packet_(packet);
    std::lock_guard<std::mutex> g(m_);
    result_ = r;
    done_ = true;
    cv_.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return done_; });
    return result_;
  }

 private:
  std::function<int(KVD::Packet*)> on_packet_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  int result_ = 6;
};

// The result byte of a response of the given type; 6 for a response of another type.
inline int ResultOf(KVD::Packet* p, int type) {
  if (p->GetType() != type) return 6;
  return static_cast<KVD::ResultPacket*>(p)->GetResult();
}

}  // namespace MB
}  // namespace QVN
