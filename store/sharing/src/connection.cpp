// One connection of the store to another store host.
#include <functional>
#include <memory>
#include <vector>

#include "kvdsharing/sharing.h"

namespace QVN {
namespace KVD {

// Carries reads, changes and removals of shared variables to one remote host and brings its
// answers back to the handlers that asked. Connect must come first; after that each request goes
// through Request, which files its handler under the id the client gives out. Answer looks that id
// up when the reply arrives and calls the handler, while DropAnswers ends the handlers still
// waiting when the session goes. lifeLock_ keeps the client alive during a request, and tableLock_
// guards the table and is released before handlers run.
std::uint32_t ReadCurrentValue(Variable& v, SharedValue& out) {
  out = SharedValue();
  out.type = v.GetValueType();
  std::uint32_t r = RC_TYPE_MISMATCH;
  switch (out.type) {
    // Narrow types widen into a shared slot: signed numbers and booleans use i, unsigned numbers
    // and times u, floating point d, text and bytes s. SetValue reads the same slots back by type.
    case VT_INT32: { std::int32_t x = 0; r = v.GetInt32(x); out.i = x; break; }
    case VT_INT64: { std::int64_t x = 0; r = v.GetInt64(x); out.i = x; break; }
    case VT_UINT32: { std::uint32_t x = 0; r = v.GetUInt32(x); out.u = x; break; }
    case VT_UINT64: { std::uint64_t x = 0; r = v.GetUInt64(x); out.u = x; break; }
    case VT_FLOAT: { float x = 0; r = v.GetFloat(x); out.d = x; break; }
    case VT_DOUBLE: { double x = 0; r = v.GetDouble(x); out.d = x; break; }
    case VT_BOOLEAN: { std::uint8_t x = 0; r = v.GetBoolean(x); out.i = x; break; }
    case VT_TIME: { std::uint64_t x = 0; r = v.GetTime(x); out.u = x; break; }
    case VT_STRING: r = v.GetString(out.s); break;
    case VT_BINARY: r = v.GetBinary(out.s); break;
    case VT_PASSWORD: r = v.GetPassword(out.s); break;
    default: break;
  }
  return r;
}

// The getters for previous values return no result code, so a failure here comes from the
// password's decryption or from a type outside the list.
std::uint32_t ReadPreviousValue(Variable& v, const PasswordKeyMaterial& key, SharedValue& out) {
  out = SharedValue();
  out.type = v.GetValueType();
  switch (out.type) {
    case VT_INT32: out.i = v.GetPreviousInt32(); break;
    case VT_INT64: out.i = v.GetPreviousInt64(); break;
    case VT_UINT32: out.u = v.GetPreviousUInt32(); break;
    case VT_UINT64: out.u = v.GetPreviousUInt64(); break;
    case VT_FLOAT: out.d = v.GetPreviousFloat(); break;
    case VT_DOUBLE: out.d = v.GetPreviousDouble(); break;
    case VT_BOOLEAN: out.i = v.GetPreviousBoolean(); break;
    case VT_TIME: out.u = v.GetPreviousTime(); break;
    case VT_STRING: out.s = v.GetPreviousString(); break;
    case VT_BINARY: out.s = v.GetPreviousBinary(); break;
    // The previous value is kept as the stored record: send its plain text.
    case VT_PASSWORD: return DecryptPassword(key, v.GetPreviousPassword(), out.s);
    default: return RC_TYPE_MISMATCH;
  }
  return RC_OK;
}

MSConnection::MSConnection(std::chrono::milliseconds pause) : pause_(pause) {}

MSConnection::~MSConnection() { Close(); }

std::uint32_t MSConnection::Connect(MSOnConnectHandler* handler, const std::string& hostName,
                                    const std::string& address, const std::string& user,
                                    const std::string& password) {
  std::lock_guard<std::mutex> life(lifeLock_);
  // A Connect that fails part way leaves what it obtained in the members. Close releases it, and
  // until then a further Connect is refused.
  if (container_ || client_) return RC_INVALID_OPERATION;
  if (!handler) return RC_INVALID_PARAMETER;
  hostName_ = hostName;
  address_ = address;
  password_ = password;
  handler_ = handler;
  container_ = CreateContainer();
  if (!container_) return RC_INITIALIZATION_ERROR;
  IBase* p = nullptr;
  if (container_->GetInterface(MS::IID_Client, &p) != 0 || !p) return RC_INITIALIZATION_ERROR;
  client_ = static_cast<MS::Client*>(p);
  p = nullptr;
  if (container_->GetInterface(MS::IID_ConnectionPointContainer, &p) != 0 || !p) return RC_INITIALIZATION_ERROR;
  points_ = static_cast<MS::ConnectionPointContainer*>(p);
  // The listener is registered before the login starts, because the login's outcome arrives
  // through OnStateChanged and not through the return value below.
  if (points_->Advise(MS::IID_ClientEventsListener, static_cast<MS::ClientEventsListener*>(this)) != 0)
    return RC_INITIALIZATION_ERROR;
  {
    std::lock_guard<std::mutex> g(pauseLock_);
    // A flag left over from an earlier Close would end the pause after a failed attempt at once.
    closing_ = false;
  }
  state_ = 0;
  return client_->Connect(address.c_str(), user.c_str(), password.c_str());
}

void MSConnection::Close() {
  std::lock_guard<std::mutex> life(lifeLock_);
  {
    std::lock_guard<std::mutex> g(pauseLock_);
    // Set under pauseLock_, so a thread about to wait in OnStateChanged either sees the flag or
    // gets the notification.
    closing_ = true;
  }
  pauseCond_.notify_all();
  if (points_) {
    points_->Unadvise(MS::IID_ClientEventsListener, static_cast<MS::ClientEventsListener*>(this));
    points_->Release();
    points_ = nullptr;
  }
  if (client_) {
    client_->Disconnect();
    client_->Release();
    client_ = nullptr;
  }
  if (container_) {
    container_->Release();
    container_ = nullptr;
  }
  // A disconnect event that still comes in now finds false and reports nothing to handler_.
  connected_ = false;
  state_ = 0;
  // No new handler can be filed meanwhile: Request needs lifeLock_, and afterwards finds client_
  // null.
  DropAnswers();
  std::lock_guard<std::mutex> g(keepAliveLock_);
  // A dropped keep-alive answer does not clear the flag, so it is cleared here; otherwise the next
  // session would be judged by the old question's time.
  asking_ = false;
}

void MSConnection::DropAnswers() {
  std::map<std::uint64_t, std::shared_ptr<MSConnectionHandler>> left;
  {
    std::lock_guard<std::mutex> g(tableLock_);
    // Emptying the table under the lock and calling afterwards lets a handler take other locks,
    // and a late Answer no longer finds these handlers.
    left.swap(table_);
    early_.clear();
  }
  for (auto& e : left) e.second->OnResponse(this, RC_INVALID_OPERATION, true);
}

void MSConnection::OnStateChanged(MS::Client*, std::uint32_t newState, std::uint32_t) {
  switch (newState) {
    case MS::StateDisconnected:
      // The exchange lets only a session that was authorized report its end, and only once.
      if (connected_.exchange(false)) {
        DropAnswers();
        if (handler_) handler_->OnDisconnect(this, 0);
      }
      break;
    case MS::StateAuthorized:
      connected_ = true;
      if (handler_) handler_->OnConnect(this, 0);
      break;
    case MS::StateAuthorizationFailed:
      connected_ = false;
      if (handler_) handler_->OnConnect(this, RC_ACCESS_DENIED);
      break;
    case MS::StateConnectFailed: {
      // Hold the client's thread for the pause; Close ends it at once.
      std::unique_lock<std::mutex> g(pauseLock_);
      // The predicate is tested before waiting and after each wake-up, so a stray wake-up does not
      // shorten the pause.
      pauseCond_.wait_for(g, pause_, [this] { return closing_; });
      break;
    }
    default:
      break;
  }
  state_ = newState;
  if (stateObserver_) stateObserver_(this, newState);
}

// The reply can arrive on another thread before the handler is filed. If send yields id 7 and
// Answer(7) runs first, the result waits in early_[7] and is delivered from here. When the result
// is not RC_OK the handler is not called, so the caller must count that request itself.
template <class Send>
std::uint32_t MSConnection::Request(std::shared_ptr<MSConnectionHandler> handler, Send send) {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (!client_) return RC_INVALID_OPERATION;
  {
    std::lock_guard<std::mutex> g(tableLock_);
    // Raised before sending, since Answer keeps an unknown id only while this is above zero.
    ++sending_;
  }
  std::uint64_t id = 0;
  std::uint32_t r = send(client_, &id);
  bool answered = false;
  Early early;
  {
    std::lock_guard<std::mutex> g(tableLock_);
    if (r == RC_OK && handler) {
      auto it = early_.find(id);
      if (it != early_.end()) {
        answered = true;
        early = it->second;
        early_.erase(it);
      } else {
        table_[id] = handler;
      }
    }
    // What remains in early_ after the last sender has no handler to go to.
    if (--sending_ == 0) early_.clear();
  }
  if (answered) {
    // The value goes before the response, as in Answer: a handler such as HostIdHandler uses the
    // stored value in OnResponse. lifeLock_ is still held, so the handler must not call Request or
    // Close on this connection from this thread.
    if (early.hasU64) handler->OnUInt64(early.u64);
    handler->OnResponse(this, early.result, false);
  }
  return r;
}

void MSConnection::Answer(std::uint64_t id, std::uint32_t result, const std::uint64_t* u64) {
  std::shared_ptr<MSConnectionHandler> h;
  {
    std::lock_guard<std::mutex> g(tableLock_);
    auto it = table_.find(id);
    if (it == table_.end()) {
      if (sending_ > 0) {
        Early& e = early_[id];
        e.result = result;
        e.hasU64 = u64 != nullptr;
        // The number is copied because the pointer refers to a local of OnGetValue.
        e.u64 = u64 ? *u64 : 0;
      }
      return;
    }
    h = it->second;
    // Taken out before the call, so that DropAnswers cannot answer it a second time; h keeps the
    // handler alive.
    table_.erase(it);
  }
  if (u64) h->OnUInt64(*u64);
  h->OnResponse(this, result, false);
}

void MSConnection::OnGetValue(MS::Client*, std::uint64_t id, std::uint32_t result, MS::Value* value) {
  std::uint64_t u = 0;
  // A successful read without a usable number still gives RC_OK, but OnUInt64 is then not called.
  const bool has = result == RC_OK && value && value->GetUInt64(&u) == 0;
  Answer(id, result, has ? &u : nullptr);
}

std::uint32_t MSConnection::GetValue(std::shared_ptr<MSConnectionHandler> handler, const std::string& path) {
  // Capturing by reference is enough, as Request runs the lambda before it returns.
  return Request(handler, [&](MS::Client* c, std::uint64_t* id) { return c->GetValue(path.c_str(), id); });
}

std::uint32_t MSConnection::SetValue(std::shared_ptr<MSConnectionHandler> handler, const std::string& path,
                                     const SharedValue& v, const SharedSetOrder* order) {
  const std::uint32_t a = ATTR_SHARED;
  const char* p = path.c_str();
  if (order) {
    const std::uint64_t o[3] = {order->order.time, order->order.host, order->order.count};
    const std::uint64_t b[3] = {order->base.time, order->base.host, order->base.count};
    return Request(handler, [&](MS::Client* c, std::uint64_t* id) -> std::uint32_t {
      // All slots travel together and the type tells which one counts; the length goes along, so
      // zero bytes in s survive.
      return c->SetOrderedValue(p, v.type, v.i, v.u, v.d, v.s.data(), static_cast<std::uint32_t>(v.s.size()), o,
                                order->undo, b, id, a);
    });
  }
  return Request(handler, [&](MS::Client* c, std::uint64_t* id) -> std::uint32_t {
    switch (v.type) {
      // The casts undo the widening: an int32 of -5 is held as a 64-bit -5 and goes out as -5.
      case VT_INT32: return c->SetInt32Value(p, static_cast<std::int32_t>(v.i), id, a);
      case VT_INT64: return c->SetInt64Value(p, v.i, id, a);
      case VT_UINT32: return c->SetUInt32Value(p, static_cast<std::uint32_t>(v.u), id, a);
      case VT_UINT64: return c->SetUInt64Value(p, v.u, id, a);
      case VT_FLOAT: return c->SetFloatValue(p, static_cast<float>(v.d), id, a);
      case VT_DOUBLE: return c->SetDoubleValue(p, v.d, id, a);
      case VT_BOOLEAN: return c->SetBooleanValue(p, static_cast<std::uint8_t>(v.i != 0), id, a);
      case VT_TIME: return c->SetTimeValue(p, v.u, id, a);
      case VT_STRING: return c->SetStringValue(p, v.s.c_str(), id, a);
      case VT_BINARY:
        return c->SetBinaryValue(p, v.s.data(), static_cast<std::uint32_t>(v.s.size()), id, a);
      case VT_PASSWORD: return c->SetPasswordValue(p, v.s.c_str(), id, a);
      // Nothing is sent for another type, and Request returns this code without calling the
      // handler.
      default: return RC_TYPE_MISMATCH;
    }
  });
}

namespace {

// The answer to a keep-alive question clears it, whatever the host answered.
class KeepAliveAnswer : public MSConnectionHandler {
 public:
  explicit KeepAliveAnswer(std::function<void()> answered) : answered_(std::move(answered)) {}
  void OnResponse(MSConnection*, std::uint32_t, bool dropped) override {
    // A dropped request says nothing about the host being alive, so it does not count as an
    // answer.
    if (!dropped) answered_();
  }

 private:
  std::function<void()> answered_;
};

}  // namespace

// At most one question is open at a time. With calls every 10 s and a limit of 20 s, a question
// asked at 0 is not late at 10 or 20, since 20 > 20 is false, but is late at 30.
bool MSConnection::KeepAliveLate(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> g(keepAliveLock_);
    if (asking_) return now - askedAt_ > limit;
    asking_ = true;
    askedAt_ = now;
  }
  // keepAliveLock_ is free by now, because an early reply runs the handler inside Request and
  // takes that lock. The weak pointer keeps the connection from owning itself through its own
  // table.
  std::weak_ptr<MSConnection> weak = weak_from_this();
  auto handler = std::make_shared<KeepAliveAnswer>([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> g(self->keepAliveLock_);
      self->asking_ = false;
    }
  });
  if (Request(handler, [](MS::Client* c, std::uint64_t* id) { return c->GetServerTime(id); }) != RC_OK) {
    // not sent (the session is going): nothing waits for an answer
    std::lock_guard<std::mutex> g(keepAliveLock_);
    asking_ = false;
  }
  return false;
}

std::uint32_t MSConnection::RemoveVariable(std::shared_ptr<MSConnectionHandler> handler, const std::string& path,
                                           const ChangeOrder* order) {
  if (order) {
    // The fields go in the same sequence as in SetValue: time, host, count.
    const std::uint64_t o[3] = {order->time, order->host, order->count};
    return Request(handler,
                   [&](MS::Client* c, std::uint64_t* id) { return c->RemoveOrderedVariable(path.c_str(), o, id); });
  }
  return Request(handler, [&](MS::Client* c, std::uint64_t* id) { return c->RemoveVariable(path.c_str(), id); });
}

// No order travels with a group's removal; SharingManager records one for each shared variable
// below the group on its own side.
std::uint32_t MSConnection::SharedRemoveGroup(std::shared_ptr<MSConnectionHandler> handler, const std::string& path) {
  return Request(handler,
                 [&](MS::Client* c, std::uint64_t* id) { return c->SharedRemoveGroup(path.c_str(), id); });
}

}  // namespace KVD
}  // namespace QVN
