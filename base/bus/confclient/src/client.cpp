// The asynchronous store client: control connection, notification server,
// requests and their answers.
#include "client.h"

#include <cstring>

#include "address.h"
#include "container.h"
#include "instance_info.h"
#include "ref_list.h"
#include "string_list.h"
#include "trace.h"
#include "trace_filter.h"
#include "trace_manager.h"
#include "value.h"

namespace QVN {
namespace MS {

namespace TL = QVN::TRANSFERLIB;
namespace K = QVN::KVD;

namespace {
// Runs one logical connection to a store over two transfer sessions: the control session that
// carries requests out, and a session the store opens back to a small server here for change and
// trace notifications. Connect starts the login; once the transfer layer reports Authorized, the
// notification channel is opened, and connected_ becomes true only when the store has connected
// back. Each request sent is recorded in pending_ under its sequence number, and its answer or
// failure passes from OnControlResponse through Deliver to the listeners or the trace manager. A
// watch thread ends stalled trace queries and logs in again after a drop; Disconnect takes
// everything down and must come before the next Connect.
const char kOwnName[] = "MSLibrary";
// The name a session must give to be accepted by OnNotificationAuthorize; the comparison there is
// exact, including case.
const char kStoreName[] = "KVD";

// Transfer states 1 to 6 have the same numbers as ClientState and pass unchanged; anything else,
// such as 9, is reported as 0 (disconnected).
std::uint32_t MapState(std::uint32_t s) { return (s >= 1 && s <= 6) ? s : 0; }

// The cast holds only for packets derived from ResultPacket, so Deliver keeps server time and
// trace answers away from it. A missing packet counts as a failed request, 6.
int ResultOf(K::Packet* p) {
  return p ? static_cast<K::ResultPacket*>(p)->GetResult() : 6;
}
}  // namespace

std::uint32_t ClientImpl::AddRef() { return ContainedAddRef(this, container_); }
std::uint32_t ClientImpl::Release() { return ContainedRelease(this, container_); }

// Control connection events: forwards answers and state changes.
class ClientImpl::ClientEventsImpl : public TL::ClientEvents {
 public:
  explicit ClientEventsImpl(ClientImpl* owner) : owner_(owner) {}
  // Requests arriving on the control session are ignored without a response; the store's own
  // requests are taken on the notification server's session.
  void OnRequest(TL::Connection*, std::uint64_t, const char*, std::uint32_t, const char*, const char*) override {}
  void OnResponse(TL::Connection*, std::uint64_t id, const char* data, std::uint32_t len, const char*,
                  std::uint32_t result) override {
    owner_->OnControlResponse(id, data, len, result);
  }
  void OnSimpleData(TL::Connection*, const char*, std::uint32_t, const char*) override {}
  void OnStateChanged(TL::Client*, std::uint32_t newState, std::uint32_t oldState) override {
    owner_->OnControlState(newState, oldState);
  }

 private:
  // Plain pointer back to the ClientImpl that holds this object in control_events_.
  ClientImpl* owner_;
};

// Events of the store's session on the notification server.
class ClientImpl::ServerWorkerEventsImpl : public TL::ServerWorkerEvents {
 public:
  explicit ServerWorkerEventsImpl(ClientImpl* owner) : owner_(owner) {}
  void OnRequest(TL::Connection* c, std::uint64_t id, const char* data, std::uint32_t len, const char*,
                 const char* sender) override {
    owner_->OnNotificationRequest(c, id, data, len, sender);
  }
  void OnResponse(TL::Connection*, std::uint64_t, const char*, std::uint32_t, const char*, std::uint32_t) override {}
  void OnSimpleData(TL::Connection*, const char*, std::uint32_t, const char*) override {}
  // Returning false refuses the session. Only the peer name and the worker take part in the
  // decision; the other login data is not looked at.
  bool OnAuthorize(TL::ServerWorker* worker, const char*, const char*, const char* peer, std::uint32_t) override {
    return owner_->OnNotificationAuthorize(worker, peer);
  }

 private:
  ClientImpl* owner_;
};

// Counts nothing: it exists to fill the statistics argument of CreateClient, CreateServer and
// SetEvents.
class ClientImpl::ConnectionStatistics : public TL::StatisticsEvents {
 public:
  void OnRequestReceived(TL::Connection*, std::uint32_t) override {}
  void OnRequestSent(TL::Connection*, std::uint32_t) override {}
  void OnResponseReceived(TL::Connection*, std::uint32_t) override {}
  void OnResponseSent(TL::Connection*, std::uint32_t) override {}
  void OnSimpleDataReceived(TL::Connection*, std::uint32_t) override {}
  void OnSimpleDataSent(TL::Connection*, std::uint32_t) override {}
};

ClientImpl::ClientImpl(ContainerImpl* container, TL::Factory* factory)
    : container_(container),
      factory_(factory),
      control_events_(new ClientEventsImpl(this)),
      worker_events_(new ServerWorkerEventsImpl(this)),
      statistics_(new ConnectionStatistics()) {
  // Waits of our own (the store's connect-back, the next part of a long
  // answer) end after the transfer layer's request time-out.
  const TL::Settings s = TL::Settings::FromEnvironment();
  // Widened to 64 bits before the multiplication, so that a large tick times a large tick count
  // does not overflow 32 bits.
  answer_timeout_ = std::chrono::milliseconds(static_cast<std::uint64_t>(s.tickMs) * s.requestTimeoutTicks);
  reconnect_delay_ = std::chrono::milliseconds(s.reconnectDelayMs);
}

// A std::thread that is still joinable when destroyed terminates the process, so the watch thread
// is joined here even when Disconnect was not called.
ClientImpl::~ClientImpl() { StopWatch(); }

// Does nothing while a watch thread exists. The flags are reset under the lock before the thread
// starts, so it cannot see a stop or a due login left from an earlier connection.
void ClientImpl::StartWatch() {
  std::lock_guard<std::mutex> g(watch_lock_);
  if (watch_thread_.joinable()) return;
  watch_stop_ = false;
  reconnect_due_ = false;
  watch_thread_ = std::thread([this] { WatchLoop(); });
}

void ClientImpl::StopWatch() {
  // The thread is moved out under the lock and joined after the lock is released: WatchLoop needs
  // watch_lock_ to wake and see the stop flag, so joining with the lock held would never end. The
  // move also leaves watch_thread_ empty, so a second call has nothing to join and StartWatch can
  // start anew.
  std::thread t;
  {
    std::lock_guard<std::mutex> g(watch_lock_);
    watch_stop_ = true;
    reconnect_due_ = false;
    t = std::move(watch_thread_);
  }
  watch_wake_.notify_all();
  if (t.joinable()) t.join();
}

std::uint32_t ClientImpl::Connect(const char* address, const char* user, const char* password) {
  bool expected = false;
  // One connection at a time: the exchange lets a single caller through, and others get 7. The
  // flag stays set after a failed start too, until Disconnect clears it.
  if (!connecting_.compare_exchange_strong(expected, true)) return 7;
  if (!address) return 7;
  {
    std::lock_guard<std::mutex> g(notify_lock_);
    // Clears what a previous Disconnect left behind; with aborting_ still set,
    // OpenNotificationChannel would give up at once.
    aborting_ = false;
    accepted_ = false;
  }
  TL::Client* control = nullptr;
  if (factory_->CreateClient(kOwnName, control_events_.get(), &control, statistics_.get()) != 0 || !control)
    return 7;
  TL::Server* server = nullptr;
  if (factory_->CreateServer(kOwnName, this, &server, statistics_.get()) != 0 || !server) {
    // The control client is stored although Connect fails, so that Disconnect finds it and gives
    // back its reference.
    std::lock_guard<std::mutex> g(server_ops_);
    control_ = control;
    return 7;
  }
  {
    // Both pointers are in place before the login starts, because the Authorized event needs them:
    // OpenNotificationChannel fails when either is null. The server is only created here; it
    // starts listening after the login.
    std::lock_guard<std::mutex> g(server_ops_);
    control_ = control;
    server_ = server;
  }
  trace_manager_ = container_->trace_manager();
  const std::string full = WithDefaultPort(address);
  {
    // Kept for the watch thread, which logs in again with the same address and credentials after a
    // drop. A null user or password becomes an empty string.
    std::lock_guard<std::mutex> g(watch_lock_);
    address_ = full;
    user_ = user ? user : "";
    password_ = password ? password : "";
  }
  StartWatch();
  if (control->Connect(full.c_str(), user_.c_str(), password_.c_str()) != 0) return 7;
  return 0;
}

std::uint32_t ClientImpl::Disconnect() {
  // First of all, so that no new login can be started by the watch thread while the sessions are
  // taken down.
  StopWatch();
  {
    // The exclusive lock waits for senders that still hold it shared and use control_; those that
    // come later find connected_ false and return 6.
    std::unique_lock<std::shared_mutex> g(connection_lock_);
    connected_ = false;
  }
  TL::ServerWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> g(notify_lock_);
    // Set together with taking the worker out, then signalled: a login still waiting for the
    // store's connect-back wakes and ends at once instead of running to its time-out, and
    // OnNotificationAuthorize accepts no further session.
    aborting_ = true;
    accepted_ = false;
    std::swap(worker, worker_);
  }
  notify_changed_.notify_all();
  if (worker) {
    // Events are detached before the reference is given back, so the worker no longer calls into
    // this object.
    worker->SetEvents(nullptr, nullptr);
    worker->Release();
  }
  TL::Client* control = nullptr;
  {
    std::lock_guard<std::mutex> g(server_ops_);
    if (server_) {
      server_->Stop();
      server_->Release();
      server_ = nullptr;
    }
    {
      // Taken only after Stop has returned: OnDisconnect and OnNotificationAuthorize need
      // notify_lock_ themselves, so it must not be held while the server closes its sessions.
      std::lock_guard<std::mutex> n(notify_lock_);
      listening_ = false;
    }
    control = control_;
  }
  if (control) {
    // Called without server_ops_, which the state handler needs for opening and closing the
    // notification channel. The pointer is cleared only afterwards; the local copy keeps the
    // reference for the Release below.
    control->Disconnect();
    std::lock_guard<std::mutex> g(server_ops_);
    control_ = nullptr;
  }
  std::unique_ptr<SecurityContextImpl> control_context, notify_context;
  {
    // Exclusive, because packets are built and read with these contexts under the shared lock.
    // Swapping them into locals lets their destructors run after the lock is gone.
    std::unique_lock<std::shared_mutex> g(connection_lock_);
    std::swap(control_context, control_context_);
    std::swap(notify_context, notify_context_);
  }
  // The contexts give back their references outside the locks.
  control_context.reset();
  notify_context.reset();
  if (control) static_cast<IBase*>(control)->Release();
  // Trace queries that already received a part are ended with a failure. Requests still without an
  // answer are left in pending_ for OnControlResponse.
  FailPartial(false);
  // Cleared last, so a new Connect cannot begin while the old sessions are still being taken down.
  connecting_ = false;
  return 0;
}

// ---- sending ----

std::uint32_t ClientImpl::SendBytes(int answer, const std::string& bytes, std::uint32_t refused,
                                    std::uint64_t* id) {
  // The caller holds connection_lock_ shared and has seen connected_ true; this keeps control_
  // valid here. The sequence number stays 0 when there are no bytes to send, and *id then receives
  // 0.
  std::uint64_t seq = 0;
  std::uint32_t result;
  if (bytes.empty()) {
    result = refused;
  } else {
    // Held across the send and the insertion: an answer can arrive on another thread before
    // SendRequest returns, and OnControlResponse must then wait until the entry exists, or it
    // would drop the answer as unknown.
    std::lock_guard<std::mutex> g(pending_lock_);
    const std::uint32_t r = control_->SendRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                                  control_->GetPeerName(), control_->GetName(), &seq);
    if (r == 0) {
      Pending p;
      p.answer = answer;
      // Starting time for FailPartial, which looks at it only once a first part has marked the
      // entry partial.
      p.touched = std::chrono::steady_clock::now();
      pending_[seq] = p;
      result = 0;
    } else {
      result = refused;
    }
  }
  if (id) *id = seq;
  return result;
}

// The shared lock is held from the check of connected_ to the end of the send, so Disconnect
// cannot let go of the control client in between. When not connected, *id is left untouched. A
// packet that cannot be written gives the caller's refused code: 1 for ordinary requests, 6 for
// trace subscriptions.
std::uint32_t ClientImpl::Send(int answer, K::Packet& packet, std::uint32_t refused, std::uint64_t* id) {
  std::shared_lock<std::shared_mutex> g(connection_lock_);
  if (!connected_) return 6;
  if (!packet.Write()) return refused;
  return SendBytes(answer, packet.GetBuffer(), refused, id);
}

std::uint32_t ClientImpl::SendPath(int answer, K::PathPacket& packet, const char* path, std::uint32_t refused,
                                   std::uint64_t* id) {
  // Tested before the connection, so a null path gives 1 even while disconnected.
  if (!path) return 1;
  packet.SetPath(path);
  return Send(answer, packet, refused, id);
}

template <class Fill>
std::uint32_t ClientImpl::SendValue(const char* path, std::uint32_t attributes, std::uint64_t* id, Fill&& fill) {
  if (!path) return 1;
  // Taken before the packet is built, since the packet uses control_context_, which a new login
  // replaces under the exclusive lock. SendBytes is called directly rather than Send, because Send
  // would lock the same shared_mutex a second time on this thread.
  std::shared_lock<std::shared_mutex> g(connection_lock_);
  if (!connected_) return 6;
  K::SetValueRequestPacket packet(control_context_.get(), path, attributes);
  fill(packet);
  if (!packet.Write()) return 6;
  return SendBytes(K::SET_VALUE_RESPONSE, packet.GetBuffer(), 6, id);
}

std::uint32_t ClientImpl::GetInstancesList(std::uint64_t* id) {
  K::GetInstanceInfoListRequestPacket p;
  return Send(K::GET_INSTANCE_INFO_LIST_RESPONSE, p, 1, id);
}
std::uint32_t ClientImpl::GetGroupsList(const char* path, std::uint64_t* id) {
  K::GetGroupsListRequestPacket p;
  return SendPath(K::GET_GROUPS_LIST_RESPONSE, p, path, 1, id);
}
std::uint32_t ClientImpl::CreateGroup(const char* path, std::uint64_t* id) {
  K::CreateGroupRequestPacket p;
  return SendPath(K::CREATE_GROUP_RESPONSE, p, path, 1, id);
}
std::uint32_t ClientImpl::RemoveGroup(const char* path, std::uint64_t* id) {
  K::RemoveGroupRequestPacket p;
  return SendPath(K::REMOVE_GROUP_RESPONSE, p, path, 1, id);
}
std::uint32_t ClientImpl::SharedRemoveGroup(const char* path, std::uint64_t* id) {
  K::SharedRemoveGroupRequestPacket p;
  return SendPath(K::SHARED_REMOVE_GROUP_RESPONSE, p, path, 1, id);
}
std::uint32_t ClientImpl::GetVariablesList(const char* path, std::uint64_t* id) {
  K::GetVariablesListRequestPacket p;
  return SendPath(K::GET_VARIABLES_LIST_RESPONSE, p, path, 1, id);
}
std::uint32_t ClientImpl::GetValue(const char* path, std::uint64_t* id) {
  K::GetValueRequestPacket p;
  return SendPath(K::GET_VALUE_RESPONSE, p, path, 1, id);
}
std::uint32_t ClientImpl::SetInt32Value(const char* path, std::int32_t v, std::uint64_t* id, std::uint32_t a) {
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) { p.SetInt32(v); });
}
std::uint32_t ClientImpl::SetInt64Value(const char* path, std::int64_t v, std::uint64_t* id, std::uint32_t a) {
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) { p.SetInt64(v); });
}
std::uint32_t ClientImpl::SetUInt32Value(const char* path, std::uint32_t v, std::uint64_t* id, std::uint32_t a) {
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) { p.SetUInt32(v); });
}
std::uint32_t ClientImpl::SetUInt64Value(const char* path, std::uint64_t v, std::uint64_t* id, std::uint32_t a) {
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) { p.SetUInt64(v); });
}
std::uint32_t ClientImpl::SetFloatValue(const char* path, float v, std::uint64_t* id, std::uint32_t a) {
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) { p.SetFloat(v); });
}
std::uint32_t ClientImpl::SetDoubleValue(const char* path, double v, std::uint64_t* id, std::uint32_t a) {
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) { p.SetDouble(v); });
}
std::uint32_t ClientImpl::SetBooleanValue(const char* path, std::uint8_t v, std::uint64_t* id, std::uint32_t a) {
  // Any non-zero byte is sent as true, so 2 and 1 give the same value.
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) { p.SetBoolean(v != 0); });
}
std::uint32_t ClientImpl::SetTimeValue(const char* path, std::uint64_t v, std::uint64_t* id, std::uint32_t a) {
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) { p.SetTime(v); });
}
std::uint32_t ClientImpl::SetStringValue(const char* path, const char* v, std::uint64_t* id, std::uint32_t a) {
  // Tested ahead of SendValue, so a null value gives 1 whether or not the client is connected.
  if (!v) return 1;
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) { p.SetString(v); });
}
std::uint32_t ClientImpl::SetBinaryValue(const char* path, const void* data, std::uint32_t length,
                                         std::uint64_t* id, std::uint32_t a) {
  // An empty block is refused here with 1, unlike in SetOrderedValue, which takes length 0.
  if (!data || length == 0) return 1;
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) { p.SetBinary(data, length); });
}
std::uint32_t ClientImpl::SetPasswordValue(const char* path, const char* v, std::uint64_t* id, std::uint32_t a) {
  if (!v) return 1;
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) { p.SetPassword(v); });
}
std::uint32_t ClientImpl::SetOrderedValue(const char* path, std::int32_t type, std::int64_t i, std::uint64_t u,
                                          double d, const void* data, std::uint32_t length,
                                          const std::uint64_t order[3], bool undo, const std::uint64_t base[3],
                                          std::uint64_t* id, std::uint32_t a) {
  // base is needed only with undo set and may otherwise be null; data may be null when length is
  // 0. A null path is caught later by SendValue.
  if (!order || (undo && !base) || (length > 0 && !data)) return 1;
  // Checked before anything is sent, so the switch below always finds a case for the type.
  if (type < K::VT_INT32 || type > K::VT_PASSWORD) return 5;
  K::SharedSetOrder o;
  o.order = K::ChangeOrder{order[0], order[1], order[2]};
  o.undo = undo;
  if (undo) o.base = K::ChangeOrder{base[0], base[1], base[2]};
  // Copied with its full length, so zero bytes inside a Binary value survive; null data gives an
  // empty string.
  const std::string text = data ? std::string(static_cast<const char*>(data), length) : std::string();
  return SendValue(path, a, id, [&](K::SetValueRequestPacket& p) {
    switch (type) {
      // The wide arguments are narrowed to the type named by the code: as UInt32, a u of
      // 4294967297 is sent as 1.
      case K::VT_INT32: p.SetInt32(static_cast<std::int32_t>(i)); break;
      case K::VT_INT64: p.SetInt64(i); break;
      case K::VT_UINT32: p.SetUInt32(static_cast<std::uint32_t>(u)); break;
      case K::VT_UINT64: p.SetUInt64(u); break;
      case K::VT_FLOAT: p.SetFloat(static_cast<float>(d)); break;
      case K::VT_DOUBLE: p.SetDouble(d); break;
      case K::VT_BOOLEAN: p.SetBoolean(i != 0); break;
      case K::VT_TIME: p.SetTime(u); break;
      // Text ends at its first zero byte: the four bytes a, b, 0, c are sent as "ab". Without a
      // zero byte, find returns npos and the whole text is kept.
      case K::VT_STRING: p.SetString(text.substr(0, text.find('\0'))); break;
      case K::VT_BINARY: p.SetBinary(text); break;
      case K::VT_PASSWORD: p.SetPassword(text.substr(0, text.find('\0'))); break;
      default: break;
    }
    p.SetOrder(o);
  });
}

std::uint32_t ClientImpl::SetAttributes(const char* path, std::uint32_t attributes, std::uint64_t* id) {
  if (!path) return 1;
  // The path goes in through the constructor, so SendPath is not used and the null test is made
  // above.
  K::SetAttributesRequestPacket p(path, attributes);
  return Send(K::SET_ATTRIBUTES_RESPONSE, p, 1, id);
}
std::uint32_t ClientImpl::ResetStatisticsVariable(const char* path, std::uint64_t* id) {
  K::ResetStatisticsVariableRequestPacket p;
  return SendPath(K::RESET_STATISTICS_VARIABLE_RESPONSE, p, path, 1, id);
}
std::uint32_t ClientImpl::RemoveVariable(const char* path, std::uint64_t* id) {
  K::RemoveVariableRequestPacket p;
  return SendPath(K::REMOVE_VARIABLE_RESPONSE, p, path, 1, id);
}
std::uint32_t ClientImpl::RemoveOrderedVariable(const char* path, const std::uint64_t order[3], std::uint64_t* id) {
  if (!order) return 1;
  K::RemoveVariableRequestPacket p;
  p.SetOrder(K::ChangeOrder{order[0], order[1], order[2]});
  // Registered as an ordinary removal, so the answer reaches listeners through OnRemoveVariable.
  return SendPath(K::REMOVE_VARIABLE_RESPONSE, p, path, 1, id);
}
std::uint32_t ClientImpl::SetNotify(const char* path, std::uint64_t* id) {
  K::NotificationsSubscribeRequestPacket p;
  return SendPath(K::NOTIFICATIONS_SUBSCRIBE_RESPONSE, p, path, 1, id);
}
std::uint32_t ClientImpl::RemoveNotify(const char* path, std::uint64_t* id) {
  K::NotificationsUnsubscribeRequestPacket p;
  return SendPath(K::NOTIFICATIONS_UNSUBSCRIBE_RESPONSE, p, path, 1, id);
}
std::uint32_t ClientImpl::GetServerTime(std::uint64_t* id) {
  K::GetServerTimeRequestPacket p;
  return Send(K::GET_SERVER_TIME_RESPONSE, p, 1, id);
}
std::uint32_t ClientImpl::SendSetTraceNotify(std::uint64_t* id) {
  K::SetTraceNotifyRequestPacket p;
  const std::uint32_t r = Send(K::SET_TRACE_NOTIFY_RESPONSE, p, 6, id);
  // Remembered only when the request was sent; OnControlState then subscribes again after each new
  // login.
  if (r == 0) trace_notify_ = true;
  return r;
}
std::uint32_t ClientImpl::SendRemoveTraceNotify(std::uint64_t* id) {
  // Cleared before sending and whatever the send returns, so a removal refused with 6 still keeps
  // the next login from subscribing again.
  trace_notify_ = false;
  K::RemoveTraceNotifyRequestPacket p;
  return Send(K::REMOVE_TRACE_NOTIFY_RESPONSE, p, 6, id);
}
std::uint32_t ClientImpl::GetTrace(TraceFilter* filter, std::uint64_t* id) {
  // Gives null both for a null filter and for an implementation other than TraceFilterImpl, which
  // is the only one that can be serialized here.
  auto* impl = dynamic_cast<TraceFilterImpl*>(filter);
  if (!impl) return 1;
  std::shared_lock<std::shared_mutex> g(connection_lock_);
  if (!connected_) return 6;
  // An empty serialization is treated by SendBytes as a refused send, giving 6. The shared lock is
  // already held, as SendBytes requires.
  return SendBytes(K::GET_TRACE_RESPONSE, impl->Serialize(), 6, id);
}

// ---- answers ----

void ClientImpl::OnControlResponse(std::uint64_t id, const char* data, std::uint32_t len, std::uint32_t result) {
  int answer = -1;
  K::Packet* packet = nullptr;
  if (result == 0) {
    {
      // The context may be replaced by a new login, so it is used under the lock. This lock is
      // released before pending_lock_ is taken, as the two are not needed together.
      std::shared_lock<std::shared_mutex> g(connection_lock_);
      packet = K::CreatePacket(data, len, control_context_.get());
    }
    std::lock_guard<std::mutex> g(pending_lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      // An answer after its failure was reported, or to no request of ours.
      if (packet) packet->Release();
      return;
    }
    // From here a null packet, whether unreadable or of the wrong kind, still completes the
    // request: Deliver reports it as 6.
    answer = it->second.answer;
    if (packet && packet->GetType() != answer) {
      // An answer of the wrong kind fails the request.
      packet->Release();
      packet = nullptr;
    }
    // The type has been matched above, which makes the cast to the trace answer valid. A last
    // part, or any other answer, removes the entry.
    if (packet && answer == K::GET_TRACE_RESPONSE && !static_cast<K::GetTraceResponsePacket*>(packet)->GetLast()) {
      // More parts follow; the watch ends the query if they stop coming.
      it->second.partial = true;
      it->second.touched = std::chrono::steady_clock::now();
    } else {
      pending_.erase(it);
    }
  } else {
    // The transfer layer reports a failure: the entry goes, even when parts of a trace answer were
    // delivered before, and Deliver gets no packet.
    std::lock_guard<std::mutex> g(pending_lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    answer = it->second.answer;
    pending_.erase(it);
  }
  // No lock is held here, so a listener may send its next request from within the callback;
  // SendBytes would otherwise wait for pending_lock_ on the same thread.
  Deliver(answer, id, packet);
  if (packet) packet->Release();
}

// Turns an answer, or a null p for a failure, into the callback that belongs to the request's
// kind. The packet is borrowed; the caller releases it. Result objects are created for failures
// too, so listeners receive an empty list or value rather than null, and are released once all
// listeners have been called.
void ClientImpl::Deliver(int answer, std::uint64_t id, K::Packet* p) {
  // Server time and trace answers are not ResultPackets: for them the presence of a packet means
  // 0. All others carry the store's own code, and no packet at all means 6.
  const std::uint32_t result = static_cast<std::uint32_t>(
      (p && answer != K::GET_SERVER_TIME_RESPONSE && answer != K::GET_TRACE_RESPONSE) ? ResultOf(p)
      : p                                                                               ? 0
                                                                                        : 6);
  switch (answer) {
    case K::GET_INSTANCE_INFO_LIST_RESPONSE: {
      auto* list = new InstanceInfoListImpl();
      if (p && result == 0) {
        std::vector<K::InstanceInfo> infos;
        static_cast<K::GetInstanceInfoListResponsePacket*>(p)->GetInstanceInfos(infos);
        for (const auto& i : infos) {
          list->Add(new InstanceInfoImpl(i.GetInstanceName(), i.GetApplicationName(),
                                         static_cast<std::uint32_t>(i.GetVersionMajor()),
                                         static_cast<std::uint32_t>(i.GetVersionMinor()),
                                         static_cast<std::uint32_t>(i.GetVersionRevision()), i.GetVersionBuild()));
        }
      }
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnInstancesList(this, id, result, list); });
      list->Release();
      break;
    }
    case K::GET_GROUPS_LIST_RESPONSE:
    case K::GET_VARIABLES_LIST_RESPONSE: {
      auto* list = new StringListImpl();
      if (p && result == 0) {
        std::vector<std::string> names;
        // Both answers share the NamesPacket base, so one branch reads the names and only the
        // callback differs.
        static_cast<K::NamesPacket*>(p)->GetNames(names);
        for (const auto& n : names) list->Add(n);
      }
      if (answer == K::GET_GROUPS_LIST_RESPONSE)
        listeners_.ForEach([&](ClientEventsListener* l) { l->OnGroupsList(this, id, result, list); });
      else
        listeners_.ForEach([&](ClientEventsListener* l) { l->OnVariablesList(this, id, result, list); });
      list->Release();
      break;
    }
    case K::GET_VALUE_RESPONSE: {
      ValueImpl* value = (p && result == 0) ? new ValueImpl(*static_cast<K::GetValueResponsePacket*>(p))
                                            : new ValueImpl();
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnGetValue(this, id, result, value); });
      value->Release();
      break;
    }
    case K::GET_SERVER_TIME_RESPONSE: {
      auto* t = static_cast<K::GetServerTimeResponsePacket*>(p);
      // A failed request reports time 0 and offset 0 along with result 6.
      const std::uint64_t time = t ? t->GetTime() : 0;
      const std::int32_t offset = t ? t->GetOffset() : 0;
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnGetServerTime(this, id, result, time, offset); });
      break;
    }
    case K::SET_VALUE_RESPONSE:
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnSetValue(this, id, result); });
      break;
    case K::CREATE_GROUP_RESPONSE:
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnCreateGroup(this, id, result); });
      break;
    case K::REMOVE_GROUP_RESPONSE:
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnRemoveGroup(this, id, result); });
      break;
    case K::SHARED_REMOVE_GROUP_RESPONSE:
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnSharedRemoveGroup(this, id, result); });
      break;
    case K::SET_ATTRIBUTES_RESPONSE:
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnSetAttributes(this, id, result); });
      break;
    case K::RESET_STATISTICS_VARIABLE_RESPONSE:
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnResetStatisticsVariable(this, id, result); });
      break;
    case K::REMOVE_VARIABLE_RESPONSE:
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnRemoveVariable(this, id, result); });
      break;
    case K::NOTIFICATIONS_SUBSCRIBE_RESPONSE:
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnSetNotify(this, id, result); });
      break;
    case K::NOTIFICATIONS_UNSUBSCRIBE_RESPONSE:
      listeners_.ForEach([&](ClientEventsListener* l) { l->OnRemoveNotify(this, id, result); });
      break;
    case K::SET_TRACE_NOTIFY_RESPONSE:
      // Trace answers bypass listeners_ and go to the trace manager, which has its own callbacks.
      container_->trace_manager()->OnSetNotifyAnswer(id, result);
      break;
    case K::REMOVE_TRACE_NOTIFY_RESPONSE:
      container_->trace_manager()->OnRemoveNotifyAnswer(id, result);
      break;
    case K::GET_TRACE_RESPONSE: {
      TraceListImpl* list;
      // Stays true without a packet, so a failed query is reported as finished. With packets, a
      // part of three records followed by an empty last part gives (0, not last) and then (2,
      // last).
      bool last = true;
      std::uint32_t r = 6;
      if (p) {
        auto* t = static_cast<K::GetTraceResponsePacket*>(p);
        list = MakeTraceList(*t);
        last = t->GetLast();
        r = list->GetCount() ? 0 : 2;
      } else {
        list = new TraceListImpl();
      }
      container_->trace_manager()->OnTraceAnswer(id, r, list, last);
      list->Release();
      break;
    }
    default:
      break;
  }
}

// Ends trace queries that received some parts but not the last: all of them when the session is
// gone, or with onlyExpired those whose latest part is at least answer_timeout_ old. With 60 s and
// a part at second 10, the query expires from second 70 on.
void ClientImpl::FailPartial(bool onlyExpired) {
  std::vector<std::uint64_t> ids;
  {
    // Read before the lock is taken: a part that arrives in between has a later time, its age
    // comes out negative, and the query is not expired.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(pending_lock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.partial && (!onlyExpired || now - it->second.touched >= answer_timeout_)) {
        ids.push_back(it->first);
        // Removed under the lock, so a part that comes later finds no entry and is dropped by
        // OnControlResponse; the query cannot finish twice.
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock, since the callbacks may send new requests.
  for (auto id : ids) Deliver(K::GET_TRACE_RESPONSE, id, nullptr);
}

// Runs from Connect to Disconnect: ends multi-part answers whose next part
// does not come, and logs in again when the store dropped the session.
void ClientImpl::WatchLoop() {
  // Ten checks per time-out, but never more often than every 10 ms: 60 s gives a wake every 6 s,
  // and 50 ms gives 10 ms instead of 5. A due login starts at the first wake after its time.
  const auto step = std::max(std::chrono::milliseconds(10), answer_timeout_ / 10);
  std::unique_lock<std::mutex> g(watch_lock_);
  while (!watch_stop_) {
    watch_wake_.wait_for(g, step);
    // The stop is tested again after the wait, so that no login is started once StopWatch has been
    // called during it.
    if (watch_stop_) break;
    const bool reconnect = reconnect_due_ && std::chrono::steady_clock::now() >= reconnect_at_;
    // Cleared before the attempt, so one drop causes one login from this thread.
    if (reconnect) reconnect_due_ = false;
    // Copied while the lock is held, because the lock is released for the calls below: they reach
    // listeners and the transfer client, whose state events take watch_lock_ in OnControlState.
    const std::string address = address_, user = user_, password = password_;
    g.unlock();
    FailPartial(true);
    if (reconnect) {
      // Disconnect stops this thread before it lets go of the control client.
      TL::Client* control;
      {
        std::lock_guard<std::mutex> ops(server_ops_);
        control = control_;
      }
      if (control) {
        // Closes what remains of the old session before the same client object connects again.
        // connected_ is already false by then, so the resulting state event schedules no further
        // login.
        control->Disconnect();
        // A failed attempt is retried by the transfer client itself.
        control->Connect(address.c_str(), user.c_str(), password.c_str());
      }
    }
    g.lock();
  }
}

// ---- control connection state ----

void ClientImpl::OnControlState(std::uint32_t newState, std::uint32_t oldState) {
  // The reported state can differ from the transfer state: an authorized control session without
  // its notification channel is reported as StateNotificationsFailed, and requests keep returning
  // 6.
  std::uint32_t reported = MapState(newState);
  const std::uint32_t old = MapState(oldState);
  if (newState == TL::Authorized) {
    if (!OpenNotificationChannel()) {
      reported = StateNotificationsFailed;
    } else if (trace_notify_) {
      // The subscription of the session before: asked for again (its answer has no waiter).
      std::uint64_t id = 0;
      K::SetTraceNotifyRequestPacket p;
      Send(K::SET_TRACE_NOTIFY_RESPONSE, p, 6, &id);
    }
  } else {
    // The session has gone (or never came): requests fail at once instead of
    // waiting on a dead connection, and the notification server stops
    // listening until the next login.
    bool was;
    {
      std::unique_lock<std::shared_mutex> g(connection_lock_);
      // Only the first event after a working session finds true here. The intermediate states of a
      // login, such as Connecting and Handshaked, find false and skip the clean-up.
      was = connected_;
      connected_ = false;
    }
    if (was) {
      CloseNotificationChannel();
      FailPartial(false);
      // A new login is planned only for a session that worked and was then dropped. Disconnect
      // sets aborting_, so a drop it causes itself is not answered with a reconnect.
      if (newState == TL::Disconnected) {
        bool aborting;
        {
          std::lock_guard<std::mutex> g(notify_lock_);
          aborting = aborting_;
        }
        if (!aborting) {
          std::lock_guard<std::mutex> g(watch_lock_);
          // Checked under watch_lock_, so nothing is scheduled on a watch thread that has been
          // told to stop.
          if (!watch_stop_) {
            reconnect_due_ = true;
            reconnect_at_ = std::chrono::steady_clock::now() + reconnect_delay_;
          }
        }
      }
    }
  }
  // Comes last, so connected_ already matches the reported state: on StateAuthorized a listener
  // can send requests from within the callback.
  listeners_.ForEach([&](ClientEventsListener* l) { l->OnStateChanged(this, reported, old); });
}

bool ClientImpl::OpenNotificationChannel() {
  TL::ServerWorker* oldWorker = nullptr;
  std::string local;
  {
    std::lock_guard<std::mutex> ops(server_ops_);
    if (!server_ || !control_) return false;
    {
      std::lock_guard<std::mutex> g(notify_lock_);
      if (aborting_) return false;
      // Reset for each login, so that a fresh connect-back is awaited; store_host_ is set in the
      // same step because OnNotificationAuthorize compares against it.
      accepted_ = false;
      std::swap(oldWorker, worker_);
      store_host_ = HostOf(control_->GetRemoteAddress());
    }
    if (oldWorker) {
      // Done after notify_lock_ is released; the old worker must raise no events for the new
      // login.
      oldWorker->SetEvents(nullptr, nullptr);
      oldWorker->Release();
    }
    local = control_->GetLocalAddress();
    // A session from before a reconnect is closed and the server listens on
    // the new connection's own address.
    server_->Stop();
    const std::uint32_t r = server_->Start(local.c_str());
    std::lock_guard<std::mutex> g(notify_lock_);
    listening_ = (r == 0);
    if (r != 0) return false;
  }
  // This thread is the control session's own, so a break of that session
  // cannot reach us as an event while we wait: look at the session itself
  // between short waits (Decrypt answers 1 at once when it has no transport).
  bool accepted = false;
  {
    // The deadline bounds the whole wait, while each slice bounds the time to the next look at the
    // control session. 60 s / 20 is 3 s, cut to 50 ms; a time-out of 200 ms gives 10 ms, and 40 ms
    // is raised from 2 to 5 ms.
    const auto deadline = std::chrono::steady_clock::now() + answer_timeout_;
    const auto slice = std::max(std::chrono::milliseconds(5), std::min(std::chrono::milliseconds(50), answer_timeout_ / 20));
    std::unique_lock<std::mutex> g(notify_lock_);
    while (!accepted_ && !aborting_ && std::chrono::steady_clock::now() < deadline) {
      notify_changed_.wait_for(g, slice, [&] { return accepted_ || aborting_; });
      if (accepted_ || aborting_) break;
      // server_ops_ comes before notify_lock_ wherever both are held, so notify_lock_ is given up
      // before the session is looked at. Taking them the other way round could deadlock with
      // Disconnect.
      g.unlock();
      bool gone;
      {
        std::lock_guard<std::mutex> ops(server_ops_);
        gone = !control_ || control_->Decrypt(nullptr, 0, nullptr) == TL::kNotConnected;
      }
      g.lock();
      if (gone) break;
    }
    // Read under the lock after the loop, so a connect-back that came during the last look still
    // counts, and a Disconnect overrides it.
    accepted = accepted_ && !aborting_;
  }
  if (!accepted) {
    CloseNotificationChannel();
    return false;
  }
  // The contexts of an earlier channel give back their references outside the locks.
  std::unique_ptr<SecurityContextImpl> old_control, old_notify;
  {
    // All three are held to change the state in one step, in the order server_ops_,
    // connection_lock_, notify_lock_. Code that nests any of them must keep this order.
    std::lock_guard<std::mutex> ops(server_ops_);
    std::unique_lock<std::shared_mutex> g(connection_lock_);
    std::lock_guard<std::mutex> n(notify_lock_);
    // Checked again, because between the end of the wait and these locks Disconnect may have run
    // or the store's session may have closed and cleared worker_.
    if (aborting_ || !worker_ || !control_) return false;
    // Both contexts are made before either member changes, so an exception from the second leaves
    // the old pair in place.
    std::unique_ptr<SecurityContextImpl> control_context(new SecurityContextImpl(control_));
    std::unique_ptr<SecurityContextImpl> notify_context(new SecurityContextImpl(worker_));
    old_control = std::move(control_context_);
    old_notify = std::move(notify_context_);
    control_context_ = std::move(control_context);
    notify_context_ = std::move(notify_context);
    // Set last and under the exclusive lock: a sender that sees it true also sees the contexts of
    // this login.
    connected_ = true;
  }
  return true;
}

// Also used when a login gets no connect-back. It can be called with nothing open: a null worker
// or server is skipped. The server object itself is kept, to be started again at the next login.
void ClientImpl::CloseNotificationChannel() {
  TL::ServerWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> g(notify_lock_);
    // Whoever swaps the pointer out owns the reference, so it is given back once even when
    // Disconnect or OnDisconnect runs at the same time.
    std::swap(worker, worker_);
    accepted_ = false;
  }
  if (worker) {
    worker->SetEvents(nullptr, nullptr);
    worker->Release();
  }
  std::lock_guard<std::mutex> ops(server_ops_);
  if (server_) server_->Stop();
  std::lock_guard<std::mutex> g(notify_lock_);
  listening_ = false;
}

// ---- notification server ----

void ClientImpl::OnConnect(TL::Server*, TL::ServerWorker* worker) {
  // Every session gets the login check; only the store's passes it.
  worker->SetEvents(worker_events_.get(), statistics_.get());
}

void ClientImpl::OnDisconnect(TL::Server*, TL::ServerWorker* worker, std::uint32_t) {
  TL::ServerWorker* gone = nullptr;
  {
    std::lock_guard<std::mutex> g(notify_lock_);
    // Only the accepted session holds a reference of ours; the end of any other session, such as a
    // refused one, changes nothing. accepted_ stays set, so no second session is taken before the
    // next login.
    if (worker_ == worker) std::swap(gone, worker_);
  }
  if (gone) gone->Release();
}

bool ClientImpl::OnNotificationAuthorize(TL::ServerWorker* worker, const char* peer) {
  // Accepted: one session, while we wait for it, named as the store names its
  // sessions, and coming from the host we logged in to.
  if (!peer || std::strcmp(peer, kStoreName) != 0) return false;
  // The store connects back from another port than the one we reached, so only the hosts are
  // compared: "host1:40112" gives "host1".
  const std::string from = HostOf(worker->GetRemoteAddress());
  std::lock_guard<std::mutex> g(notify_lock_);
  if (aborting_ || accepted_ || !listening_ || from != store_host_) return false;
  // The reference is taken under the same lock that publishes worker_, so whoever takes the
  // pointer out finds a reference to release.
  worker->AddRef();
  worker_ = worker;
  accepted_ = true;
  // Wakes OpenNotificationChannel, which waits on the control session's thread while this runs on
  // the notification server's side.
  notify_changed_.notify_all();
  return true;
}

void ClientImpl::OnNotificationRequest(TL::Connection* connection, std::uint64_t id, const char* data,
                                       std::uint32_t len, const char* sender) {
  const char* requester = sender ? sender : "";
  K::Packet* packet;
  {
    std::shared_lock<std::shared_mutex> g(connection_lock_);
    // The store protects a Password value with the session it sends on.
    packet = K::CreatePacket(data, len, notify_context_.get());
  }
  // An unreadable request gets no response and reaches no listener.
  if (!packet) return;
  // Gives the packet back on every way out, including an exception from a listener. References
  // such as path point into the packet and stay valid until then.
  struct Releaser {
    K::Packet* p;
    ~Releaser() { p->Release(); }
  } releaser{packet};
  if (packet->GetType() == K::ON_CHANGE_NOTIFICATION_REQUEST) {
    auto* e = static_cast<K::OnChangeNotificationRequestPacket*>(packet);
    if (e->GetEntityType() == K::ENTITY_VARIABLE) {
      // A removed variable has no value to pass on, so an empty one is created. The path reported
      // is the subscribed one, whereas groups below use the changed path.
      ValueImpl* value = e->GetEventCode() != K::EVENT_REMOVED ? new ValueImpl(*e) : new ValueImpl();
      const std::string& path = e->GetSubscribedPath();
      notification_listeners_.ForEach(
          [&](NotificationsEventsListener* l) { l->OnVariableChanged(this, path.c_str(), value); });
      value->Release();
    } else {
      const std::string& path = e->GetChangedPath();
      std::string parent, name;
      if (path.size() >= 2) {
        // Starts at the last but one character to pass over the closing slash. "/a/b/" has length
        // 5, the search from 3 finds index 2, so the parent is "/a/" and the name is the one
        // character "b". For "/a/" the parent is "/". A path without an earlier slash leaves both
        // empty.
        const auto slash = path.rfind('/', path.size() - 2);
        if (slash != std::string::npos) {
          parent = path.substr(0, slash + 1);
          name = path.substr(slash + 1, path.size() - slash - 2);
        }
      }
      if (e->GetEventCode() == K::EVENT_CREATED)
        notification_listeners_.ForEach(
            [&](NotificationsEventsListener* l) { l->OnGroupCreated(this, parent.c_str(), name.c_str()); });
      else if (e->GetEventCode() == K::EVENT_REMOVED)
        notification_listeners_.ForEach(
            [&](NotificationsEventsListener* l) { l->OnGroupRemoved(this, parent.c_str(), name.c_str()); });
    }
    // Sent after the listeners have returned, so a slow listener delays the answer to the store.
    // What the listeners did has no influence on it.
    K::OnChangeNotificationResponsePacket answer;
    if (answer.Write())
      connection->SendResponse(id, answer.GetBuffer().data(), static_cast<std::uint32_t>(answer.GetBuffer().size()),
                               requester, 0);
  } else if (packet->GetType() == K::ON_TRACE_NOTIFICATION_REQUEST) {
    TraceListImpl* list = MakeTraceList(*static_cast<K::TraceListPacket*>(packet));
    // Trace records go to the trace manager's listeners. The list is lent for the call and
    // released right after, then the store gets its answer as for a change.
    container_->trace_manager()->OnTraceNotification(list);
    list->Release();
    K::OnTraceNotificationResponsePacket answer;
    if (answer.Write())
      connection->SendResponse(id, answer.GetBuffer().data(), static_cast<std::uint32_t>(answer.GetBuffer().size()),
                               requester, 0);
  }
}

}  // namespace MS
}  // namespace QVN
