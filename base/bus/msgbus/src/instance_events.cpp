// The instance's transfer event adapters.
#include "instance_events.h"

#include "instance.h"

namespace QVN {
namespace MB {

// Hands transfer events to the instance, which makes every decision; the adapters keep no state
// between calls.
void ClientEventsImpl::OnResponse(TRANSFERLIB::Connection* c, std::uint64_t id, const char* data,
                                  std::uint32_t len, const char*, std::uint32_t result) {
  // The length bounds the copy, so zero bytes inside the payload survive. Null data gives an empty
  // string whatever len says: null with len 5 yields length 0.
  instance_->OnControlResponse(c, id, std::string(data ? data : "", data ? len : 0), result);
}

void ClientEventsImpl::OnStateChanged(TRANSFERLIB::Client* client, std::uint32_t newState, std::uint32_t) {
  instance_->OnControlState(client, newState);
}

void ServerWorkerEventsImpl::OnRequest(TRANSFERLIB::Connection* c, std::uint64_t id, const char* data,
                                       std::uint32_t len, const char*, const char* sender) {
  instance_->OnNotificationRequest(c, id, std::string(data ? data : "", data ? len : 0), sender);
}

bool ServerWorkerEventsImpl::OnAuthorize(TRANSFERLIB::ServerWorker* worker, const char*, const char*,
                                         const char* peer, std::uint32_t) {
  // The instance's verdict, reached from the worker and peer alone, is returned unchanged.
  return instance_->OnPeerCheck(worker, peer);
}

}  // namespace MB
}  // namespace QVN
