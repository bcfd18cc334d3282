// Result objects, the trace filter, the security context and the container.
#include <new>

#include "impl.h"

namespace QVN {
namespace MS {

// Builds the objects handed to users of the store client: results copied out of packets, the trace
// filter, and the container that ties clients and trace managers together. A user starts at
// CreateContainer, asks GetInterface for one of five contained objects, and registers listeners
// through the connection points. The container creates its parts in order of dependency and gives
// them up in OnFinalRelease, once the session is closed.
InstanceInfoImpl::InstanceInfoImpl(const std::string& instance, const std::string& application,
                                   std::uint32_t major, std::uint32_t minor, std::uint32_t revision,
                                   std::uint32_t build)
    : instance_(instance),
      application_(application),
      major_(major),
      minor_(minor),
      revision_(revision),
      build_(build) {
  two_ = std::to_string(major) + "." + std::to_string(minor);
  three_ = two_ + "." + std::to_string(revision);
  full_ = three_ + "." + std::to_string(build);
}

// Copies the one payload that the packet's type names; the attributes are taken even when the
// packet has no value.
ValueImpl::ValueImpl(const KVD::ValuePacket& v) {
  attributes_ = v.GetAttributes();
  if (!v.HasValue()) return;
  const int t = v.GetValueType();
  switch (t) {
    case KVD::VT_INT32: int32_ = v.GetInt32(); break;
    case KVD::VT_INT64: int64_ = v.GetInt64(); break;
    case KVD::VT_UINT32: uint32_ = v.GetUInt32(); break;
    case KVD::VT_UINT64: uint64_ = v.GetUInt64(); break;
    case KVD::VT_FLOAT: float_ = v.GetFloat(); break;
    case KVD::VT_DOUBLE: double_ = v.GetDouble(); break;
    case KVD::VT_STRING: string_ = v.GetString(); break;
    case KVD::VT_BOOLEAN: boolean_ = v.GetBoolean() ? 1 : 0; break;
    case KVD::VT_TIME: time_ = v.GetTime(); break;
    case KVD::VT_BINARY: binary_ = v.GetBinary(); break;
    case KVD::VT_PASSWORD: password_ = v.GetPassword(); break;
    default: return;
  }
  // Set last, so type_ names a type only when its payload has been copied; an unknown type returns
  // before this.
  type_ = t;
}

// Returns 5 when the value has another type and leaves the out pointer alone; nothing is converted
// to text. The pointer belongs to this object.
std::uint32_t ValueImpl::GetString(const char** v) {
  if (type_ != KVD::VT_STRING) return 5;
  if (v) *v = string_.c_str();
  return 0;
}

std::uint32_t ValueImpl::GetBinary(const char** data, std::uint32_t* length) {
  if (type_ != KVD::VT_BINARY) return 5;
  if (data) *data = binary_.data();
  if (length) *length = static_cast<std::uint32_t>(binary_.size());
  return 0;
}

std::uint32_t ValueImpl::GetPassword(const char** v) {
  if (type_ != KVD::VT_PASSWORD) return 5;
  if (v) *v = password_.c_str();
  return 0;
}

TraceListImpl* MakeTraceList(const KVD::TraceListPacket& packet) {
  auto* list = new TraceListImpl();
  std::vector<KVD::TraceContainer> records;
  packet.GetTraces(records);
  for (const auto& r : records) {
    // Add takes over the new record's reference, so there is no Release here.
    list->Add(new TraceImpl(r.GetTime(), r.GetLevel(), r.GetInstanceName(), r.GetMessage()));
  }
  return list;
}

// lock_ covers packet_ in the setters and in Serialize, so one thread can change the filter while
// another serializes it.
void TraceFilterImpl::SetTimeFrom(std::uint64_t t) {
  std::lock_guard<std::mutex> g(lock_);
  packet_.SetTimeFrom(t);
}
void TraceFilterImpl::SetTimeTo(std::uint64_t t) {
  std::lock_guard<std::mutex> g(lock_);
  packet_.SetTimeTo(t);
}
void TraceFilterImpl::AddLogLevel(std::int32_t level) {
  std::lock_guard<std::mutex> g(lock_);
  packet_.AddLevel(level);  // a level outside -128..127 selects nothing the store keeps
}
void TraceFilterImpl::AddInstanceName(const char* name) {
  if (!name) return;
  std::lock_guard<std::mutex> g(lock_);
  packet_.AddInstanceName(name);
}
void TraceFilterImpl::AddIncludedText(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> g(lock_);
  packet_.AddIncludedText(text);
}
void TraceFilterImpl::AddExcludedText(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> g(lock_);
  packet_.AddExcludedText(text);
}
std::string TraceFilterImpl::Serialize() {
  std::lock_guard<std::mutex> g(lock_);
  if (!packet_.Write()) return std::string();
  return packet_.GetBuffer();
}

TraceFilter* TraceManagerImpl::CreateFilter() { return new (std::nothrow) TraceFilterImpl(); }

// "store" becomes "store:2056", while "store:1000" already has a colon and stays as it is.
std::string WithDefaultPort(const std::string& address) {
  if (address.find(':') != std::string::npos) return address;
  return address + ":2056";
}

std::string HostOf(const std::string& address) {
  if (!address.empty() && address[0] == '[') {
    const auto end = address.find(']');
    // For "[::1]:2056" the closing bracket is at 4, so substr(1, 3) gives "::1"; without a closing
    // bracket the whole text is returned.
    return end == std::string::npos ? address : address.substr(1, end - 1);
  }
  // "store:2056" gives "store"; an address without a colon comes back whole.
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

// ---- container ----

ContainerImpl::ContainerImpl() {
  factory_ = GetQVNTLFactory();
  // CreateContainer turns this exception into a null result.
  if (!factory_) throw std::bad_alloc();
  client_ = new ClientImpl(this, factory_);
  trace_manager_ = new TraceManagerImpl(this, client_);
  connection_points_ = new ConnectionPointContainerImpl(this, client_, trace_manager_);
  // The SyncClientImpl constructor reads container->client(), so client_ must be set by now.
  sync_client_ = new SyncClientImpl(this);
  sync_trace_manager_ = new SyncTraceManagerImpl(this, trace_manager_);
}

void ContainerImpl::OnFinalRelease() {
  // A user that let go without Disconnect must not leave a session running
  // into freed objects.
  sync_client_->Leave();
  // The synchronous client has left its listener sets by now, so state changes caused by this
  // Disconnect do not reach it.
  if (client_->Connecting()) client_->Disconnect();
  sync_client_->ReleaseOwn();
  connection_points_->ReleaseOwn();
  sync_trace_manager_->ReleaseOwn();
  trace_manager_->ReleaseOwn();
  client_->ReleaseOwn();
  factory_->Release();
}

std::uint32_t ContainerImpl::GetInterface(const GUID& id, IBase** out) {
  if (!out) return 1;
  IBase* object = nullptr;
  if (id == IID_Client)
    object = client_;
  else if (id == IID_ConnectionPointContainer)
    object = connection_points_;
  else if (id == IID_TraceManager)
    object = trace_manager_;
  else if (id == IID_SyncClient)
    object = sync_client_;
  else if (id == IID_SyncTraceManager)
    object = sync_trace_manager_;
  else
    return 4;
  // This reference is the caller's to release; with codes 1 and 4 *out stays untouched.
  object->AddRef();
  *out = object;
  return 0;
}

// The id alone decides the cast. The listener must have been a pointer to exactly that interface
// before it became void*, because a static_cast from void* does not adjust the address inside a
// derived object.
std::uint32_t ConnectionPointContainerImpl::Change(const GUID& id, void* listener, bool add) {
  if (!listener) return 1;
  if (id == IID_ClientEventsListener) {
    auto* l = static_cast<ClientEventsListener*>(listener);
    add ? client_->Listeners().Insert(l) : client_->Listeners().Erase(l);
  } else if (id == IID_NotificationsEventsListener) {
    auto* l = static_cast<NotificationsEventsListener*>(listener);
    add ? client_->NotificationListeners().Insert(l) : client_->NotificationListeners().Erase(l);
  } else if (id == IID_TraceManagerEventsListener) {
    auto* l = static_cast<TraceManagerEventsListener*>(listener);
    add ? traces_->AnswerListeners().Insert(l) : traces_->AnswerListeners().Erase(l);
  } else if (id == IID_TraceEventsListener) {
    auto* l = static_cast<TraceEventsListener*>(listener);
    add ? traces_->TraceListeners().Insert(l) : traces_->TraceListeners().Erase(l);
  } else {
    return 4;
  }
  return 0;
}

std::uint32_t ConnectionPointContainerImpl::Advise(const GUID& id, void* listener) {
  return Change(id, listener, true);
}
std::uint32_t ConnectionPointContainerImpl::Unadvise(const GUID& id, void* listener) {
  return Change(id, listener, false);
}

}  // namespace MS
}  // namespace QVN

// Exported under its plain C name, so a program can look it up at run time; null means that memory
// ran out or that no factory was available.
extern "C" __attribute__((visibility("default"))) QVN::MS::Container* CreateContainer() {
  try {
    return new QVN::MS::ContainerImpl();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
