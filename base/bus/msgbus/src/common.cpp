// Values, waiting callers, the session security context, the store watcher
// and the container.
#include <regex>

#include "internal.h"

namespace QVN {
namespace MB {

// ---- values ----

#define MB_GETTER(Fn, T, code, field)        \
  std::uint32_t ValueImpl::Fn(T* out) {      \
    if (type_ != code) return 5;             \
    if (out) *out = field;                   \
    return 0;                                \
  }
// Each getter answers for its own type alone and converts nothing: a value holding MB_INT32 gives
// 5 to GetInt64 and leaves out untouched. A null out with the right type returns 0, so a caller
// can test just the type.
MB_GETTER(GetInt32, std::int32_t, MB_INT32, i32_)
MB_GETTER(GetUInt32, std::uint32_t, MB_UINT32, u32_)
MB_GETTER(GetInt64, std::int64_t, MB_INT64, i64_)
MB_GETTER(GetUInt64, std::uint64_t, MB_UINT64, u64_)
MB_GETTER(GetFloat, float, MB_FLOAT, f_)
MB_GETTER(GetDouble, double, MB_DOUBLE, d_)
MB_GETTER(GetBoolean, bool, MB_BOOLEAN, b_)
MB_GETTER(GetTime, std::uint64_t, MB_TIME, t_)
#undef MB_GETTER

std::uint32_t ValueImpl::GetString(const char** out) {
  if (type_ != MB_STRING) return 5;
  // The pointer leads into the value's own string, so it lasts no longer than the value and its
  // current content.
  if (out) *out = s_.c_str();
  return 0;
}
std::uint32_t ValueImpl::GetPassword(const char** out) {
  if (type_ != MB_PASSWORD) return 5;
  if (out) *out = pw_.c_str();
  return 0;
}
std::uint32_t ValueImpl::GetBinary(const char** data, std::uint32_t* size) {
  if (type_ != MB_BINARY) return 5;
  if (data) *data = bin_.data();
  if (size) *size = static_cast<std::uint32_t>(bin_.size());
  return 0;
}

// A packet without a value, or with a type not listed here, returns false and leaves this value as
// it was.
bool ValueImpl::FromPacket(const KVD::ValuePacket& p) {
  if (!p.HasValue()) return false;
  switch (p.GetValueType()) {
    case KVD::VT_INT32: SetInt32(p.GetInt32()); return true;
    case KVD::VT_INT64: SetInt64(p.GetInt64()); return true;
    case KVD::VT_UINT32: SetUInt32(p.GetUInt32()); return true;
    case KVD::VT_UINT64: SetUInt64(p.GetUInt64()); return true;
    case KVD::VT_FLOAT: SetFloat(p.GetFloat()); return true;
    case KVD::VT_DOUBLE: SetDouble(p.GetDouble()); return true;
    case KVD::VT_STRING: SetString(p.GetString()); return true;
    case KVD::VT_BOOLEAN: SetBoolean(p.GetBoolean()); return true;
    case KVD::VT_TIME: SetTime(p.GetTime()); return true;
    case KVD::VT_BINARY: SetBinary(p.GetBinary()); return true;
    case KVD::VT_PASSWORD: SetPassword(p.GetPassword()); return true;
    default: return false;
  }
}

bool ValueImpl::ToPacket(KVD::ValuePacket& p) const {
  switch (type_) {
    case MB_INT32: p.SetInt32(i32_); return true;
    case MB_INT64: p.SetInt64(i64_); return true;
    case MB_UINT32: p.SetUInt32(u32_); return true;
    case MB_UINT64: p.SetUInt64(u64_); return true;
    case MB_FLOAT: p.SetFloat(f_); return true;
    case MB_DOUBLE: p.SetDouble(d_); return true;
    case MB_STRING: p.SetString(s_); return true;
    case MB_BOOLEAN: p.SetBoolean(b_); return true;
    case MB_TIME: p.SetTime(t_); return true;
    case MB_BINARY: p.SetBinary(bin_); return true;
    case MB_PASSWORD: p.SetPassword(pw_); return true;
    default: return false;
  }
}

// The whole name must match, and the slash is not in the set, so one name cannot span two path
// levels: cpu_0 passes, a/b and the empty string fail.
bool IsValidName(const char* name) {
  if (!name || !*name) return false;
  static const std::regex re(R"([\s\w\@\_\<\>\&\!\:\.\[\]\(\)\-]+)");
  return std::regex_match(name, re);
}

// ---- waiting callers ----

int PendingRequests::Call(const std::function<std::uint64_t()>& send, RequestHandler& handler) {
  {
    // The lock spans sending and registering: an answer that arrives at once on another thread
    // waits in Route until the handler is in the map. For the same reason send must not come back
    // into Route, Fail or FailAll on this thread.
    std::lock_guard<std::mutex> g(m_);
    const std::uint64_t seq = send();
    // Sequence 0 means there is no answer to wait for; the caller gets 6 without registering a
    // handler.
    if (seq == 0) return 6;
    map_[seq] = &handler;
  }
  // Waiting starts after the lock is gone, since Route needs it to find the handler.
  return handler.Wait();
}

// Finding and erasing happen under one lock, so of two racing answers or failures for a sequence
// only the first reaches the handler and the other gets false.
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
    // The swap empties the map in one step and lets the handlers run without the lock; a call
    // registered later is not failed by this round.
    all.swap(map_);
  }
  for (auto& e : all) e.second->OnResponse(nullptr);
}

// ---- store watcher ----

std::uint32_t KVDWatcherImpl::AddHandler(KVDWatcherHandler* handler) {
  if (!handler) return 1;
  std::lock_guard<std::mutex> g(m_);
  handlers_.insert(handler);
  return 0;
}

std::uint32_t KVDWatcherImpl::RemoveHandler(KVDWatcherHandler* handler) {
  if (!handler) return 1;
  std::lock_guard<std::mutex> g(m_);
  handlers_.erase(handler);
  return 0;
}

// Handlers run with m_ held, so once RemoveHandler returns no notification is still using that
// handler. In exchange a handler must not add or remove handlers from inside its callback, as the
// mutex is not recursive.
void KVDWatcherImpl::NotifyDown() {
  std::lock_guard<std::mutex> g(m_);
  for (auto* h : handlers_) h->OnKVDDie();
}

void KVDWatcherImpl::NotifyAlive() {
  std::lock_guard<std::mutex> g(m_);
  for (auto* h : handlers_) h->OnKVDAlive();
}

// ---- container ----

ContainerImpl::ContainerImpl() {
  factory_ = GetQVNTLFactory();
  instance_ = new InstanceImpl(factory_);
  keepalive_ = new KeepAliveManagerImpl(instance_);
  database_ = new DataBaseManagerImpl(instance_);
  trace_ = new TraceManagerImpl(instance_);
  watcher_ = new KVDWatcherImpl();
  instance_->SetServices(keepalive_, database_, trace_, watcher_);
}

ContainerImpl::~ContainerImpl() {
  // The instance keeps its own references to what it needs while registered.
  if (instance_) instance_->SetServices(nullptr, nullptr, nullptr, nullptr);
  if (watcher_) watcher_->Release();
  if (trace_) trace_->Release();
  if (database_) database_->Release();
  if (keepalive_) keepalive_->Release();
  if (instance_) instance_->Release();
  if (factory_) factory_->Release();
}

// Returns 1 for a null out and 4 for an unknown id, leaving out unset in both cases. On success
// the caller owns one reference.
std::uint32_t ContainerImpl::GetInterface(const GUID& iid, IBase** out) {
  if (!out) return 1;
  IBase* obj = nullptr;
  if (iid == IID_Instance) obj = static_cast<Instance*>(instance_);
  else if (iid == IID_KeepAliveManager) obj = static_cast<KeepAliveManager*>(keepalive_);
  else if (iid == IID_DataBaseManager) obj = static_cast<DataBaseManager*>(database_);
  else if (iid == IID_TraceManager) obj = static_cast<TraceManager*>(trace_);
  else if (iid == IID_KVDWatcher) obj = static_cast<KVDWatcher*>(watcher_);
  if (!obj) return 4;
  obj->AddRef();
  *out = obj;
  return 0;
}

}  // namespace MB
}  // namespace QVN

extern "C" __attribute__((visibility("default"))) QVN::MB::Container* CreateMBContainer() {
  try {
    return new QVN::MB::ContainerImpl();
  } catch (...) {
    return nullptr;
  }
}
