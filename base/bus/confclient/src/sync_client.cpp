// The synchronous store client.
#include "sync_client.h"

#include "client.h"
#include "container.h"
#include "instance_info.h"
#include "ref_list.h"
#include "string_list.h"
#include "sync_trace_manager.h"
#include "trace_manager.h"
#include "value.h"

namespace QVN {
namespace MS {

// Turns the event-driven client into blocking calls. A request is sent through client_, its
// RequestHandler on the caller's stack is filed in pending_ under the request id, and the caller
// sleeps until Answer, called from the listener methods, finds that id. Connect waits differently,
// on flags that OnStateChanged sets under connect_lock_. It must come first, since it joins the
// listener set that brings the answers; Disconnect leaves the set and wakes the requests still
// filed.
std::uint32_t SyncClientImpl::AddRef() { return ContainedAddRef(this, container_); }
std::uint32_t SyncClientImpl::Release() { return ContainedRelease(this, container_); }

SyncClientImpl::SyncClientImpl(ContainerImpl* container) : container_(container), client_(container->client()) {}

std::uint32_t SyncClientImpl::Connect(const char* address, const char* user, const char* password) {
  // Joined before the connection starts, so that its state changes are not missed. The entry stays
  // after a failed Connect, until Disconnect or Leave.
  client_->Listeners().Insert(this);
  sync_trace_ = container_->sync_trace_manager();
  container_->trace_manager()->AnswerListeners().Insert(sync_trace_);
  {
    // The flags of an earlier attempt must be cleared before client_->Connect, whose state changes
    // may arrive at once. The lock is let go before that call because OnStateChanged takes it.
    std::lock_guard<std::mutex> g(connect_lock_);
    connect_waiting_ = true;
    connect_done_ = false;
    answered_ = false;
    authorized_ = false;
    failures_ = 0;
  }
  const std::uint32_t r = client_->Connect(address, user, password);
  std::unique_lock<std::mutex> g(connect_lock_);
  if (r != 0) {
    connect_waiting_ = false;
    return r;
  }
  connect_changed_.wait(g, [&] { return connect_done_; });
  connect_waiting_ = false;
  // A login answer gives 0 or 8; 7 means that the attempt ended without one.
  if (answered_) return authorized_ ? 0 : 8;
  return 7;
}

void SyncClientImpl::OnStateChanged(Client*, std::uint32_t newState, std::uint32_t oldState) {
  std::lock_guard<std::mutex> g(connect_lock_);
  // State changes outside Connect, or after its outcome is settled, are ignored, so the first
  // outcome stands.
  if (!connect_waiting_ || connect_done_) return;
  // The transfer client passes through Disconnected between two attempts.
  if (newState == StateDisconnected && oldState == StateReconnecting) return;
  switch (newState) {
    case StateAuthorized:
      authorized_ = true;
      answered_ = true;
      connect_done_ = true;
      break;
    case StateAuthorizationFailed:
      authorized_ = false;
      answered_ = true;
      connect_done_ = true;
      break;
    case StateConnectFailed:
      // The first failure leaves connect_done_ false, so the waiter wakes, checks and sleeps on;
      // the second ends Connect with 7.
      if (++failures_ >= 2) {
        failures_ = 0;
        connect_done_ = true;
      }
      break;
    case StateNotificationsFailed:
    case StateDisconnected:
      // Logged in but the store did not open its notification connection,
      // or the session ended before the login: no connection.
      connect_done_ = true;
      break;
    default:
      return;
  }
  connect_changed_.notify_all();
}

std::uint32_t SyncClientImpl::Disconnect() {
  client_->Disconnect();
  client_->Listeners().Erase(this);
  if (sync_trace_) {
    container_->trace_manager()->AnswerListeners().Erase(sync_trace_);
    sync_trace_->WakeAll();
  }
  std::unordered_map<std::uint64_t, RequestHandler*> taken;
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    // Swapped out under the lock, so a handler is woken either by Answer or here, never by both.
    taken.swap(pending_);
  }
  // Wake stores no result, so these callers return the handler's preset 6.
  for (auto& e : taken) e.second->Wake();
  return 0;
}

void SyncClientImpl::Leave() {
  client_->Listeners().Erase(this);
  if (sync_trace_) container_->trace_manager()->AnswerListeners().Erase(sync_trace_);
}

void SyncClientImpl::Answer(std::uint64_t id, std::uint32_t result, IBase* object, std::uint64_t time,
                            std::int32_t offset) {
  RequestHandler* h = nullptr;
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    auto it = pending_.find(id);
    // An id not filed here is ignored, such as one whose handler Disconnect has already taken.
    if (it == pending_.end()) return;
    h = it->second;
    pending_.erase(it);
  }
  h->OnAnswer(result, object, time, offset);
}

template <class Send>
std::uint32_t SyncClientImpl::Call(RequestHandler& handler, Send&& send) {
  {
    // The lock is held across send: an answer arriving at once on another thread waits in Answer
    // until the id is filed. Otherwise it would find nothing and be dropped, and the caller would
    // sleep forever. send must not deliver the answer on this same thread, as std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> g(pending_lock_);
    std::uint64_t id = 0;
    const std::uint32_t r = send(&id);
    if (r != 0) return r;
    pending_[id] = &handler;
  }
  handler.Wait();
  return handler.result();
}

template <class T, class Send>
std::uint32_t SyncClientImpl::CallObject(T** out, Send&& send) {
  RequestHandler handler;
  const std::uint32_t r = Call(handler, send);
  if (r == 0 && out && handler.object()) {
    // The cast is valid only if the listener method for this request passes a T to Answer.
    T* object = static_cast<T*>(handler.object());
    // This reference goes to the caller; Drop gives back the one OnAnswer took, also when the
    // result is an error.
    object->AddRef();
    *out = object;
  }
  handler.Drop();
  return r;
}

// Makes the whole body of a function whose answer is a code only. expr must use the name id, which
// is the lambda's parameter, to hand out the request id. No Drop is needed, as the matching
// listener methods pass no object.
#define CC_PLAIN(expr)                                                 \
  {                                                                    \
    RequestHandler handler;                                            \
    return Call(handler, [&](std::uint64_t* id) { return (expr); }); \
  }

std::uint32_t SyncClientImpl::GetInstancesList(InstanceInfoList** list) {
  return CallObject(list, [&](std::uint64_t* id) { return client_->GetInstancesList(id); });
}
std::uint32_t SyncClientImpl::GetGroupsList(const char* path, StringList** list) {
  return CallObject(list, [&](std::uint64_t* id) { return client_->GetGroupsList(path, id); });
}
std::uint32_t SyncClientImpl::GetVariablesList(const char* path, StringList** list) {
  return CallObject(list, [&](std::uint64_t* id) { return client_->GetVariablesList(path, id); });
}
std::uint32_t SyncClientImpl::GetValue(const char* path, Value** value) {
  return CallObject(value, [&](std::uint64_t* id) { return client_->GetValue(path, id); });
}
std::uint32_t SyncClientImpl::CreateGroup(const char* path) CC_PLAIN(client_->CreateGroup(path, id))
std::uint32_t SyncClientImpl::RemoveGroup(const char* path) CC_PLAIN(client_->RemoveGroup(path, id))
std::uint32_t SyncClientImpl::SharedRemoveGroup(const char* path) CC_PLAIN(client_->SharedRemoveGroup(path, id))
std::uint32_t SyncClientImpl::SetInt32Value(const char* path, std::int32_t v, std::uint32_t a)
    CC_PLAIN(client_->SetInt32Value(path, v, id, a))
std::uint32_t SyncClientImpl::SetInt64Value(const char* path, std::int64_t v, std::uint32_t a)
    CC_PLAIN(client_->SetInt64Value(path, v, id, a))
std::uint32_t SyncClientImpl::SetUInt32Value(const char* path, std::uint32_t v, std::uint32_t a)
    CC_PLAIN(client_->SetUInt32Value(path, v, id, a))
std::uint32_t SyncClientImpl::SetUInt64Value(const char* path, std::uint64_t v, std::uint32_t a)
    CC_PLAIN(client_->SetUInt64Value(path, v, id, a))
std::uint32_t SyncClientImpl::SetFloatValue(const char* path, float v, std::uint32_t a)
    CC_PLAIN(client_->SetFloatValue(path, v, id, a))
std::uint32_t SyncClientImpl::SetDoubleValue(const char* path, double v, std::uint32_t a)
    CC_PLAIN(client_->SetDoubleValue(path, v, id, a))
std::uint32_t SyncClientImpl::SetBooleanValue(const char* path, std::uint8_t v, std::uint32_t a)
    CC_PLAIN(client_->SetBooleanValue(path, v, id, a))
std::uint32_t SyncClientImpl::SetTimeValue(const char* path, std::uint64_t v, std::uint32_t a)
    CC_PLAIN(client_->SetTimeValue(path, v, id, a))
std::uint32_t SyncClientImpl::SetStringValue(const char* path, const char* v, std::uint32_t a)
    CC_PLAIN(client_->SetStringValue(path, v, id, a))
std::uint32_t SyncClientImpl::SetBinaryValue(const char* path, const void* d, std::uint32_t n, std::uint32_t a)
    CC_PLAIN(client_->SetBinaryValue(path, d, n, id, a))
std::uint32_t SyncClientImpl::SetPasswordValue(const char* path, const char* v, std::uint32_t a)
    CC_PLAIN(client_->SetPasswordValue(path, v, id, a))
std::uint32_t SyncClientImpl::SetAttributes(const char* path, std::uint32_t a)
    CC_PLAIN(client_->SetAttributes(path, a, id))
std::uint32_t SyncClientImpl::ResetStatisticsVariable(const char* path)
    CC_PLAIN(client_->ResetStatisticsVariable(path, id))
std::uint32_t SyncClientImpl::RemoveVariable(const char* path) CC_PLAIN(client_->RemoveVariable(path, id))
std::uint32_t SyncClientImpl::SetNotify(const char* path) CC_PLAIN(client_->SetNotify(path, id))
std::uint32_t SyncClientImpl::RemoveNotify(const char* path) CC_PLAIN(client_->RemoveNotify(path, id))
#undef CC_PLAIN

std::uint32_t SyncClientImpl::GetServerTime(std::uint64_t* time, std::int32_t* offset) {
  // Time and offset come back inside the handler, not as an object. Both pointers may be null, and
  // they are written only on result 0.
  RequestHandler handler;
  const std::uint32_t r = Call(handler, [&](std::uint64_t* id) { return client_->GetServerTime(id); });
  if (r == 0) {
    if (time) *time = handler.time();
    if (offset) *offset = handler.offset();
  }
  return r;
}

}  // namespace MS
}  // namespace QVN
