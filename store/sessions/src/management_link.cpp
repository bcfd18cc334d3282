/*
 * Stands between the transfer layer and the events object registered through CreateClient, passing
 * the connection's events on to it. SendAndWait shares that connection: it notes the number of its
 * request and sleeps until OnResponse sees the same number or Abort runs. One mutex guards the
 * client, the events pointer and the waiting state, and it is released before an event is
 * forwarded. CreateClient has to succeed and the state has to reach Authorized before SendAndWait
 * can send.
 */
#include "management_link.h"

namespace QVN {
namespace KVD {

ManagementInstance::Link::~Link() { ReleaseClient(); }

std::uint32_t ManagementInstance::Link::CreateClient(const char* name, TRANSFERLIB::ClientEvents* events,
                                                     TRANSFERLIB::Client** out,
                                                     TRANSFERLIB::StatisticsEvents* statistics) {
  TRANSFERLIB::Factory* f = h_->GetTransferFactory();
  if (!f || !events || !out) return TRANSFERLIB::kFailure;
  {
    // Stored before the client is created, so that an event raised during creation already finds
    // its receiver.
    std::lock_guard<std::mutex> g(lock_);
    appEvents_ = events;
  }
  TRANSFERLIB::Client* c = nullptr;
  const std::uint32_t r = f->CreateClient(name, this, &c, statistics ? statistics : statistics_);
  if (r == 0 && c) {
    TRANSFERLIB::Client* old;
    {
      std::lock_guard<std::mutex> g(lock_);
      old = client_;
      // The link's own reference, besides the one the caller gets through out; ReleaseClient gives
      // it back.
      c->AddRef();
      client_ = c;
    }
    // Released outside the lock: lock_ is not recursive, so an event raised by the release would
    // otherwise block here.
    if (old) old->Release();
  }
  *out = c;
  return r;
}

std::uint32_t ManagementInstance::Link::CreateServer(const char* name, TRANSFERLIB::ServerEvents* events,
                                                     TRANSFERLIB::Server** out,
                                                     TRANSFERLIB::StatisticsEvents* statistics) {
  TRANSFERLIB::Factory* f = h_->GetTransferFactory();
  return f ? f->CreateServer(name, events, out, statistics) : TRANSFERLIB::kFailure;
}

void ManagementInstance::Link::OnRequest(TRANSFERLIB::Connection* c, std::uint64_t id, const char* data,
                                         std::uint32_t len, const char* recipient, const char* sender) {
  if (TRANSFERLIB::ClientEvents* e = AppEvents()) e->OnRequest(c, id, data, len, recipient, sender);
}

void ManagementInstance::Link::OnResponse(TRANSFERLIB::Connection* c, std::uint64_t id, const char* data,
                                          std::uint32_t len, const char* recipient, std::uint32_t result) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // With 7 in waitSeq_, answer 7 ends the wait and stops here, while answer 8 goes on to the
    // application side.
    if (waiting_ && id == waitSeq_) {
      // The answer (or the transfer layer's failure) of the trace list in flight.
      waiting_ = false;
      cv_.notify_all();
      return;
    }
  }
  if (TRANSFERLIB::ClientEvents* e = AppEvents()) e->OnResponse(c, id, data, len, recipient, result);
}

void ManagementInstance::Link::OnSimpleData(TRANSFERLIB::Connection* c, const char* data, std::uint32_t len,
                                            const char* recipient) {
  if (TRANSFERLIB::ClientEvents* e = AppEvents()) e->OnSimpleData(c, data, len, recipient);
}

void ManagementInstance::Link::OnStateChanged(TRANSFERLIB::Client* client, std::uint32_t newState,
                                              std::uint32_t oldState) {
  bool first = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    authorized_ = newState == TRANSFERLIB::Authorized;
    // True for the first Authorized only; after a loss and a reconnect connectedOnce_ is already
    // set.
    if (authorized_ && !connectedOnce_) first = connectedOnce_ = true;
  }
  if (TRANSFERLIB::ClientEvents* e = AppEvents()) e->OnStateChanged(client, newState, oldState);
  if (first && onConnected_) onConnected_();
}

bool ManagementInstance::Link::SendAndWait(const std::string& bytes) {
  std::unique_lock<std::mutex> g(lock_);
  if (aborted_ || !client_ || !authorized_) return false;
  std::uint64_t seq = 0;
  // Under the lock, so that an early answer finds the number entered.
  // Named as the store's: the answer then ends the transfer layer's watch.
  if (client_->SendRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size()), client_->GetPeerName(),
                           client_->GetName(), &seq) != 0)
    return false;
  waitSeq_ = seq;
  waiting_ = true;
  // The wait gives up lock_, which OnResponse needs to clear waiting_; the condition also covers
  // spurious wake-ups.
  cv_.wait(g, [&] { return !waiting_ || aborted_; });
  waiting_ = false;
  // Also reached after Abort, so true means sent, not answered.
  return true;
}

void ManagementInstance::Link::Abort() {
  std::lock_guard<std::mutex> g(lock_);
  // Stays set, so later SendAndWait calls return false at once.
  aborted_ = true;
  cv_.notify_all();
}

void ManagementInstance::Link::ReleaseClient() {
  TRANSFERLIB::Client* c;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Taken out under the lock, so a second call, such as the destructor's, finds null and
    // releases nothing.
    c = client_;
    client_ = nullptr;
  }
  if (c) c->Release();
}

TRANSFERLIB::ClientEvents* ManagementInstance::Link::AppEvents() {
  std::lock_guard<std::mutex> g(lock_);
  return appEvents_;
}

}  // namespace KVD
}  // namespace QVN
