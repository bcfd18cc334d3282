// The callers of a manager waiting for their answers.
#include "pending_requests.h"

namespace QVN {
namespace MB {

// Pairs blocked callers with answers by sequence number. Call sends and stores the handler under
// one lock, so Route cannot look a number up before it is in the map. Route and FailAll take
// entries out under that lock, then wake the handlers without it.
int PendingRequests::Call(const std::function<std::uint64_t()>& send, RequestHandler& handler) {
  {
    std::lock_guard<std::mutex> g(m_);
    const std::uint64_t seq = send();
    if (seq == 0) return 6;
    map_[seq] = &handler;
  }
  return handler.Wait();
}

bool PendingRequests::Route(std::uint64_t seq, KVD::Packet* packet) {
  RequestHandler* h = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = map_.find(seq);
    if (it == map_.end()) return false;
    h = it->second;
    map_.erase(it);
  }
  h->OnResponse(packet);
  return true;
}

bool PendingRequests::Fail(std::uint64_t seq) { return Route(seq, nullptr); }

void PendingRequests::FailAll() {
  std::unordered_map<std::uint64_t, RequestHandler*> all;
  {
    std::lock_guard<std::mutex> g(m_);
    all.swap(map_);
  }
  for (auto& e : all) e.second->OnResponse(nullptr);
}

}  // namespace MB
}  // namespace QVN
